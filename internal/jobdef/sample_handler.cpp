/*
 * Reports the request's three identifying fields twice, once to the run's own log collector and
 * once to the process logger, and then always succeeds.
 */
#include "internal/jobdef/sample_handler.h"

namespace sc::jobdef {

Error SampleHandler::Run(const Context&, Runtime runtime, ExecuteRequest request) const {
  Appendf(request.LogCollector, "sample handler executed: jobID=%s executionID=%s triggerType=%s",
          request.JobID, request.ExecutionID, request.TriggerType);
  // The logger is optional: without one the run still succeeds and keeps its collected line.
  if (runtime.Logger) {
    runtime.Logger->Info("sample handler executed", {{"jobID", request.JobID},
                                                     {"executionID", request.ExecutionID},
                                                     {"triggerType", request.TriggerType}});
  }
  return Error();
}

}  // namespace sc::jobdef
