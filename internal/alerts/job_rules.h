// A job's own alert rules: the optional job member `alerts`, a JSON object
//
//   {"onFailure": true, "onRecovery": false, "missedAfter": "5m", "longerThan": "1h",
//    "longerThanUsual": 3, "successWithin": "26h"}
//
// whose members each override the global default (ALERTS_ON_FAILURE, ALERTS_ON_RECOVERY,
// ALERTS_LONGER_THAN, ALERTS_LONGER_THAN_USUAL, ALERTS_SUCCESS_WITHIN); a member left out, and a
// job without `alerts`, keeps it. `missedAfter` (duration text) asks the api to raise
// `missed_run` when the job's due time passed that long ago without a run starting; absent:
// never. `longerThan` (duration text) raises `long_running` for a run still going that long
// after its start; `longerThanUsual` (a number of at least 1) for one going that many times the
// median duration of the job's recent successful runs. `successWithin` (duration text) raises
// `no_success` when no run succeeded within that window. "0" (or 0) turns a global default off
// for the job. Pure functions; safe for concurrent use.
#pragma once

#include <optional>
#include <string>

#include "absl/time/time.h"
#include "internal/alerts/rules.h"
#include "pkg/errors/errors.h"

namespace sc::alerts {

// The rules the api watches the records by; none set: nothing watched.
struct WatchRules {
  std::optional<absl::Duration> longer_than;
  std::optional<double> longer_than_usual;
  std::optional<absl::Duration> success_within;
};

struct JobRules {
  OutcomeRules outcome;
  std::optional<absl::Duration> missed_after;
  WatchRules watch;
};

// The rules of a job whose `alerts` text is `text` ("" or "null": none of its own) under the
// global `defaults` and `watch_defaults`; an error ("alerts: ...") for text that is not such an
// object.
[[nodiscard]] Result<JobRules> ParseJobRules(const std::string& text, const OutcomeRules& defaults,
                                             const WatchRules& watch_defaults = {});

}  // namespace sc::alerts
