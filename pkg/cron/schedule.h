// Cron schedules: five-field expressions, descriptors and fixed "@every" delays.
//
// Syntax accepted by `ParseSchedule`:
//   - Five fields separated by blanks: minute (0-59), hour (0-23), day of month (1-31), month
//     (1-12 or jan-dec) and day of week (0-6 or sun-sat, 0 being Sunday). Names are three
//     letters in any letter case. Each field is a comma-separated list of items; an item is "*",
//     "?" (the same as "*"), a value, or a range "a-b", each optionally followed by "/step";
//     "a/step" means "a-<max>/step". There is no seconds field: six fields are refused.
//   - Day of month and day of week: when both are restricted, a day matches if either matches;
//     when one of them is "*" or "?" (with no step other than 1), only the other one counts.
//   - Descriptors: @yearly and @annually (0 0 1 1 *), @monthly (0 0 1 * *), @weekly (0 0 * * 0),
//     @daily and @midnight (0 0 * * *), @hourly (0 * * * *).
//   - "@every <duration>" with a duration in Go's form (see pkg/timeutil/duration.h): fires
//     every that long, counted from whole seconds. Delays are truncated to whole seconds and
//     those below one second become one second; zero and negative delays are refused.
//   - A leading "TZ=<zone> " or "CRON_TZ=<zone> " with an IANA zone name (or "Local") evaluates
//     the rest in that zone; without it (and for "Local") the default zone applies: the one
//     the caller gives, else the process's local zone (absl::LocalTimeZone(), which honours TZ)
//     at parse time. Zone names are limited to the characters of IANA names, so that a name can
//     never point the zone loader at another file.
// Expressions that can never match a day (such as "0 0 30 2 *") are refused.
//
// Daylight-saving time: times are matched as wall-clock times of the zone. A wall time that a
// spring-forward transition skips does not fire that day (a job at 02:30 does not run on the day
// the clock jumps from 02:00 to 03:00, and "*/15 * * * *" resumes at 03:00). A wall time that a
// fall-back transition repeats fires at its first occurrence, and, when the hour field is "*"
// (or "?"), at its second one too: "55 * * * *" fires every real hour through the night the
// clock goes back, while "30 1 * * *" fires once in the repeated hour.
//
// A parsed Schedule is immutable and safe to use from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "absl/time/time.h"
#include "pkg/errors/errors.h"

namespace sc::cron {

// How a change of the zone's clock bears on an activation (see ChangeAt).
enum class ClockChange {
  kNone,
  // Its wall time comes twice that day: the clock goes back over it.
  kRepeated,
  // The clock jumped forward since the previous activation, over wall times the schedule
  // matches: those activations do not happen, and this one is the first after the gap.
  kAfterSkipped,
};

class Schedule {
 public:
  virtual ~Schedule() = default;

  // The first activation strictly after `after`: for cron fields a whole minute, for "@every"
  // a whole second plus the delay. absl::InfiniteFuture() when nothing matches within ten years
  // (possible only with daylight-saving oddities) or when `after` is not finite.
  [[nodiscard]] virtual absl::Time Next(absl::Time after) const = 0;

  // How a change of the clock bears on the activation `at`, which follows the activation (or
  // the moment) `prev`. Always kNone for "@every", which counts real time.
  [[nodiscard]] virtual ClockChange ChangeAt(absl::Time /*prev*/, absl::Time /*at*/) const {
    return ClockChange::kNone;
  }

  // For "@every": its delay, whole seconds of at least one. None for calendar schedules.
  [[nodiscard]] virtual std::optional<absl::Duration> FixedDelay() const { return std::nullopt; }
};

// Parses a schedule of the syntax above. Error texts name the problem and the offending part,
// e.g. `expected exactly 5 fields, found 6: [0 0 * * * *]` or
// `invalid month field "13": 13 is above the maximum 12`.
[[nodiscard]] Result<std::shared_ptr<const Schedule>> ParseSchedule(std::string_view text);
// As above, with `default_zone` for the expressions that name no zone or name "Local".
[[nodiscard]] Result<std::shared_ptr<const Schedule>> ParseSchedule(std::string_view text,
                                                                    absl::TimeZone default_zone);

// The zone of an IANA name as a "TZ=" prefix loads it ("Local": the process's local zone). A name
// with characters that IANA names never have is refused before the loader sees it. Fails with
// `unknown time zone "<name>"`.
[[nodiscard]] Result<absl::TimeZone> LoadZone(std::string_view name);

}  // namespace sc::cron
