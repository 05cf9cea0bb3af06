// The outcome of a finished run, written into its execution record the same way for manual and
// scheduled runs.
#pragma once

#include "absl/time/time.h"
#include "internal/jobdef/handler.h"
#include "internal/store/model/job_execution.h"
#include "internal/store/model/words.h"

namespace sc::jobdef {

// Sets the finish time, the duration (whole milliseconds since `StartedAt`, rounded toward
// zero), the log file and text, the status, the error message and the summary
// (`model::RunSummary`) of `exec`. A run without log lines keeps "handler executed successfully" or
// its error text as log.
void RecordOutcome(model::JobExecution& exec, model::TriggerKind trigger, absl::Time finish,
                   const Error& run_err, const LogCollector::Flushed& flushed);

}  // namespace sc::jobdef
