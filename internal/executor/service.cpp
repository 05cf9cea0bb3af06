/*
 * Looks up a handler by key and runs it on the calling thread with the shared runtime.
 */
#include "internal/executor/service.h"

namespace sc::executor {

Error Service::Execute(const Context& ctx, const std::string& handler_key,
                       jobdef::ExecuteRequest request) const {
  std::shared_ptr<const jobdef::Handler> handler = registry_->Get(handler_key);
  if (!handler) return Error::Format("handler %s not found", handler_key);
  // The request is this call's own copy, so a caller that passed no collector does not get this
  // one back.
  if (!request.log_collector) request.log_collector = jobdef::NewLogCollector();
  return handler->Run(ctx, runtime_, std::move(request));
}

std::shared_ptr<const Service> NewService(std::shared_ptr<const jobdef::Registry> registry,
                                          jobdef::Runtime runtime) {
  return std::make_shared<const Service>(std::move(registry), std::move(runtime));
}

}  // namespace sc::executor
