/*
 * Fills the closing fields of an execution record from the run's error and its flushed log.
 */
#include "internal/jobdef/outcome.h"

namespace sc::jobdef {

void RecordOutcome(model::JobExecution& exec, model::TriggerKind trigger, absl::Time finish,
                   const Error& run_err, const LogCollector::Flushed& flushed) {
  exec.finished_at = finish;
  // Without a start time the duration is 0. Otherwise the fraction is cut off: a run of 1.9996 s
  // is recorded as 1999 ms.
  exec.duration_ms = exec.started_at ? absl::ToInt64Milliseconds(finish - *exec.started_at) : 0;
  exec.log_file = flushed.log_file;
  if (run_err) {
    exec.status = model::Word(model::RunStatus::kFailed);
    exec.error_message = run_err.message();
    exec.result_summary = model::RunSummary(trigger, /*succeeded=*/false);
    // Collected log lines win over the error text, which error_message holds in either case.
    exec.log_text = flushed.log_text.empty() ? run_err.message() : flushed.log_text;
  } else {
    exec.status = model::Word(model::RunStatus::kSuccess);
    exec.result_summary = model::RunSummary(trigger, /*succeeded=*/true);
    exec.log_text = flushed.log_text.empty() ? "handler executed successfully" : flushed.log_text;
  }
}

}  // namespace sc::jobdef
