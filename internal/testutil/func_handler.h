// A job handler whose run is a test's function, for tests of what runs handlers (the scheduler,
// the router's manual runs). Safe for concurrent use when the function is.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "internal/jobdef/handler.h"

namespace sc::testutil {

class FuncHandler final : public jobdef::Handler {
 public:
  using Fn = std::function<Error(const Context&, const jobdef::ExecuteRequest&)>;
  FuncHandler(std::string key, Fn fn) : key_(std::move(key)), fn_(std::move(fn)) {}
  std::string Description() const override { return "does " + key_; }
  std::string Key() const override { return key_; }
  std::string Name() const override { return "Handler " + key_; }
  Error Run(const Context& ctx, jobdef::Runtime, jobdef::ExecuteRequest request) const override {
    return fn_(ctx, request);
  }

 private:
  std::string key_;
  Fn fn_;
};

}  // namespace sc::testutil
