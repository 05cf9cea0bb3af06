// The smallest built-in handler: writes one line, touches no data. Stateless.
#pragma once

#include "internal/jobdef/handler.h"

namespace sc::jobdef {

class SampleHandler final : public Handler {
 public:
  std::string Description() const override {
    return "Writes a sample startup log for scheduler plumbing.";
  }
  std::string Key() const override { return "sample-handler"; }
  std::string Name() const override { return "Sample Handler"; }
  Error Run(const Context& ctx, Runtime runtime, ExecuteRequest request) const override;
};

}  // namespace sc::jobdef
