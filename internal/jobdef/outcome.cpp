#include "internal/jobdef/outcome.h"

#include <string>

namespace sc::jobdef {

void RecordOutcome(model::JobExecution& exec, std::string_view trigger, absl::Time finish,
                   const Error& runErr, const LogCollector::Flushed& flushed) {
  exec.FinishedAt = finish;
  exec.DurationMs = exec.StartedAt ? absl::ToInt64Milliseconds(finish - *exec.StartedAt) : 0;
  exec.LogFile = flushed.logFile;
  if (runErr) {
    exec.Status = "failed";
    exec.ErrorMessage = runErr.message();
    exec.ResultSummary = std::string(trigger) + " execution failed";
    exec.LogText = flushed.logText.empty() ? runErr.message() : flushed.logText;
  } else {
    exec.Status = "success";
    exec.ResultSummary = std::string(trigger) + " execution succeeded";
    exec.LogText = flushed.logText.empty() ? "handler executed successfully" : flushed.logText;
  }
}

}  // namespace sc::jobdef
