/*
 * Completes one run's record in place, and whether `run_err` is set decides which status, summary
 * and fallback log text it gets.
 */
#include "internal/jobdef/outcome.h"

namespace sc::jobdef {

void RecordOutcome(model::JobExecution& exec, model::TriggerKind trigger, absl::Time finish,
                   const Error& run_err, const LogCollector::Flushed& flushed) {
  exec.FinishedAt = finish;
  // A record without a start time gets 0, as there is nothing to subtract from; a start 1.9996 s
  // before `finish` gives 1999.
  exec.DurationMs = exec.StartedAt ? absl::ToInt64Milliseconds(finish - *exec.StartedAt) : 0;
  exec.LogFile = flushed.logFile;
  if (run_err) {
    exec.Status = model::Word(model::RunStatus::kFailed);
    exec.ErrorMessage = run_err.message();
    exec.ResultSummary = model::RunSummary(trigger, /*succeeded=*/false);
    exec.LogText = flushed.logText.empty() ? run_err.message() : flushed.logText;
  } else {
    exec.Status = model::Word(model::RunStatus::kSuccess);
    exec.ResultSummary = model::RunSummary(trigger, /*succeeded=*/true);
    exec.LogText = flushed.logText.empty() ? "handler executed successfully" : flushed.logText;
  }
}

}  // namespace sc::jobdef
