// Runs one handler by key. Read-only after construction: any number of `Execute` calls may run
// at once on different threads.
#pragma once

#include <memory>
#include <string>

#include "internal/jobdef/handler.h"
#include "internal/jobdef/registry.h"

namespace sc::executor {

class Service {
 public:
  Service(std::shared_ptr<const jobdef::Registry> registry, jobdef::Runtime runtime)
      : registry_(std::move(registry)), runtime_(std::move(runtime)) {}

  // Fails with "handler <key> not found" when no handler has the key; otherwise runs it with the
  // caller's context unchanged and returns its error unchanged. A request without a collector
  // gets a fresh one. Exceptions escaping the handler are not caught here: the runners contain
  // them.
  Error Execute(const Context& ctx, const std::string& handler_key,
                jobdef::ExecuteRequest request) const;

  const jobdef::Runtime& runtime() const { return runtime_; }
  const std::shared_ptr<const jobdef::Registry>& registry() const { return registry_; }

 private:
  std::shared_ptr<const jobdef::Registry> registry_;
  const jobdef::Runtime runtime_;
};

std::shared_ptr<const Service> NewService(std::shared_ptr<const jobdef::Registry> registry,
                                          jobdef::Runtime runtime);

}  // namespace sc::executor
