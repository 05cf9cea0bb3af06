// How the worker reads a job's schedule and which due times follow from it, as pure functions:
// the worker registers its jobs through them, and the api previews a schedule with the same
// rules before it is saved.
//
// Stateless; safe for concurrent use.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "pkg/cron/schedule.h"
#include "pkg/errors/errors.h"

namespace sc::scheduler {

// The shortest interval a job runs at.
inline constexpr absl::Duration kMinInterval = absl::Seconds(1);

// An interval schedule's value as the worker reads it.
struct IntervalValue {
  absl::Duration every;
  // The text asked for a positive interval below kMinInterval, which runs at kMinInterval.
  bool raised = false;
};

// Reads Go duration text ("90s", "1h30m"); a positive value below kMinInterval becomes
// kMinInterval. Zero and negative values are read as written (the scheduler refuses them). Fails
// with the duration parser's text.
[[nodiscard]] Result<IntervalValue> ReadInterval(std::string_view text);

// The first `count` due times strictly after `now` of a job of schedule type `type` with the
// value `value`, as a worker outside a cluster registers it: an interval is first due one
// interval after registration, then every interval; a cron expression (or "@every") at its
// activations, in the zone it names or else `cron_zone` (none: the process's local zone). A
// manual schedule has none. Fails with "invalid scheduleType: must be manual, interval or cron",
// or with "invalid scheduleValue: " and the reason the worker would refuse the value for.
[[nodiscard]] Result<std::vector<absl::Time>> NextDueTimes(
    std::string_view type, std::string_view value, absl::Time now, int count,
    const std::optional<absl::TimeZone>& cron_zone = std::nullopt);

// A due time and how a change of the clock bears on it.
struct DueTime {
  absl::Time at;
  // Only cron expressions read in a zone with changes of its clock have others than kNone.
  cron::ClockChange change = cron::ClockChange::kNone;
};

// NextDueTimes with each due time's relation to the zone's clock changes, for the preview.
[[nodiscard]] Result<std::vector<DueTime>> NextDueTimesMarked(
    std::string_view type, std::string_view value, absl::Time now, int count,
    const std::optional<absl::TimeZone>& cron_zone = std::nullopt);

// The JSON word of a clock change: "repeated", "afterSkipped"; empty for none.
[[nodiscard]] std::string_view ClockChangeWord(cron::ClockChange change);

}  // namespace sc::scheduler
