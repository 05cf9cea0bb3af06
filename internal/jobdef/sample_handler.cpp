/*
 * Writes the same three identifiers to the run's log collector and, when there is one, to the
 * runtime's logger.
 */
#include "internal/jobdef/sample_handler.h"

namespace sc::jobdef {

Error SampleHandler::Run(const Context&, Runtime runtime, ExecuteRequest request) const {
  Appendf(request.log_collector, "sample handler executed: jobID=%s executionID=%s triggerType=%s",
          request.job_id, request.execution_id, request.trigger_type);
  // Without a logger the run still succeeds, with just the collector's line.
  if (runtime.logger) {
    runtime.logger->Info("sample handler executed", {{"jobID", request.job_id},
                                                     {"executionID", request.execution_id},
                                                     {"triggerType", request.trigger_type}});
  }
  return Error();
}

}  // namespace sc::jobdef
