// The `s3-migrate` job handler: decodes the run's parameters, writes each progress line to the
// execution's log and to the process logger, and runs the S3 migration over the business
// database. Stateless; one value serves concurrent runs.
#pragma once

#include <string>
#include <vector>

#include "internal/jobdef/handler.h"

namespace sc::s3migrate {

class S3MigrateHandler final : public jobdef::Handler {
 public:
  std::string Description() const override {
    return "Migrate objects between S3-compatible storage engines (MinIO, AWS S3, etc.). "
           "Streams files via presigned URLs and updates MongoDB engine records.";
  }
  std::string Key() const override { return "s3-migrate"; }
  std::string Name() const override { return "S3 Migrate"; }
  // Fails with "parse params: %w" (nothing logged) or "s3-migrate failed: %w" (also logged);
  // per-record failures do not fail the run.
  const std::vector<jobdef::ParamSpec>& Parameters() const override;
  Error Run(const Context& ctx, jobdef::Runtime runtime,
            jobdef::ExecuteRequest request) const override;
};

}  // namespace sc::s3migrate
