// The alerts a run's outcome raises: a failed run (a timeout and a stop told apart by the kind)
// and a job's recovery (its first success after a failure). Pure functions.
#pragma once

#include <optional>
#include <string>

#include "absl/time/time.h"
#include "internal/store/model/alert.h"
#include "internal/store/model/job_config.h"
#include "internal/store/model/job_execution.h"

namespace sc::alerts {

// Which outcomes raise alerts (ALERTS_ON_FAILURE, ALERTS_ON_RECOVERY).
struct OutcomeRules {
  bool on_failure = true;
  bool on_recovery = true;
};

// The kind of alert a failed run raises, from its error: "run timed out after ..." is a
// timeout, "run stopped..." a stop, anything else a failure.
std::string FailureKind(const std::string& error_message);

// The outbox key of an event: "<execution id>:<kind>", with "run_failed" for every kind of
// failure (timed out, stopped, failed): one run raises one failure alert.
std::string EventKey(const model::JobExecution& exec, const std::string& kind);

// The alert that `exec` (its outcome set) of `job` raises under `rules`, created at `now`;
// `previous_status` is the job's last status before this run ("failed" makes a success a
// recovery). None when the outcome raises nothing.
std::optional<model::AlertEntry> OutcomeAlert(const OutcomeRules& rules,
                                              const model::JobExecution& exec,
                                              const model::JobConfig& job,
                                              const std::string& previous_status, absl::Time now);

}  // namespace sc::alerts
