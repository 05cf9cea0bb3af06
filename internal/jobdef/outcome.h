// The outcome of a finished run, written into its execution record the same way for manual and
// scheduled runs.
#pragma once

#include <string_view>

#include "absl/time/time.h"
#include "internal/jobdef/handler.h"
#include "internal/store/model/job_execution.h"

namespace sc::jobdef {

// Sets the finish time, the duration (whole milliseconds since `StartedAt`, rounded toward
// zero), the log file and text, the status, the error message and the summary
// ("<trigger> execution succeeded" / "<trigger> execution failed") of `exec`. A run without
// log lines keeps "handler executed successfully" or its error text as log.
void RecordOutcome(model::JobExecution& exec, std::string_view trigger, absl::Time finish,
                   const Error& runErr, const LogCollector::Flushed& flushed);

}  // namespace sc::jobdef
