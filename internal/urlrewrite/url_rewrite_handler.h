// The `url-rewrite` job handler: decodes the run's parameters, writes each progress line to the
// execution's log and to the process logger, and runs the URL rewrite job over the business
// database. Stateless; one value serves concurrent runs.
#pragma once

#include <string>
#include <vector>

#include "internal/jobdef/handler.h"

namespace sc::urlrewrite {

class URLRewriteHandler final : public jobdef::Handler {
 public:
  std::string Description() const override {
    return "Batch-rewrite URL prefixes in MongoDB (user avatars, message media, favorites). "
           "Supports dry-run, apply, rollback, and cache invalidation.";
  }
  std::string Key() const override { return "url-rewrite"; }
  std::string Name() const override { return "URL Rewrite"; }
  const std::vector<jobdef::ParamSpec>& Parameters() const override;
  Error Run(const Context& ctx, jobdef::Runtime runtime,
            jobdef::ExecuteRequest request) const override;
};

}  // namespace sc::urlrewrite
