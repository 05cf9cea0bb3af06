// A job's own alert rules: the optional job member `alerts`, a JSON object
//
//   {"onFailure": true, "onRecovery": false, "missedAfter": "5m"}
//
// whose members each override the global default (ALERTS_ON_FAILURE, ALERTS_ON_RECOVERY); a
// member left out, and a job without `alerts`, keeps it. `missedAfter` (duration text) asks the
// api to raise `missed_run` when the job's due time passed that long ago without a run starting;
// absent: never. Pure functions; safe for concurrent use.
#pragma once

#include <optional>
#include <string>

#include "absl/time/time.h"
#include "internal/alerts/rules.h"
#include "pkg/errors/errors.h"

namespace sc::alerts {

struct JobRules {
  OutcomeRules outcome;
  std::optional<absl::Duration> missed_after;
};

// The rules of a job whose `alerts` text is `text` ("" or "null": none of its own) under the
// global `defaults`; an error ("alerts: ...") for text that is not such an object.
[[nodiscard]] Result<JobRules> ParseJobRules(const std::string& text, const OutcomeRules& defaults);

}  // namespace sc::alerts
