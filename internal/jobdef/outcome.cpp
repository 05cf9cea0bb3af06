#include "internal/jobdef/outcome.h"

namespace sc::jobdef {

void RecordOutcome(model::JobExecution& exec, model::TriggerKind trigger, absl::Time finish,
                   const Error& runErr, const LogCollector::Flushed& flushed) {
  exec.FinishedAt = finish;
  exec.DurationMs = exec.StartedAt ? absl::ToInt64Milliseconds(finish - *exec.StartedAt) : 0;
  exec.LogFile = flushed.logFile;
  if (runErr) {
    exec.Status = model::Word(model::RunStatus::kFailed);
    exec.ErrorMessage = runErr.message();
    exec.ResultSummary = model::RunSummary(trigger, /*succeeded=*/false);
    exec.LogText = flushed.logText.empty() ? runErr.message() : flushed.logText;
  } else {
    exec.Status = model::Word(model::RunStatus::kSuccess);
    exec.ResultSummary = model::RunSummary(trigger, /*succeeded=*/true);
    exec.LogText = flushed.logText.empty() ? "handler executed successfully" : flushed.logText;
  }
}

}  // namespace sc::jobdef
