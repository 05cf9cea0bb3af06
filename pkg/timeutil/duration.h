// Durations written the way Go writes them.
//
// `ParseDuration` reads text such as "90s", "1h30m", "-1.5h" or "0" with the rules and error
// texts of Go's time.ParseDuration; `FormatDuration` writes a duration the way Go's
// Duration.String does ("1m30s", "500ms", "0s"). Both are pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "pkg/errors/errors.h"

namespace sc::timeutil {

// Parses a signed sequence of decimal numbers, each with an optional fraction and a unit
// ("ns", "us", "µs" in either the micro sign U+00B5 or the Greek mu U+03BC, "ms", "s", "m",
// "h"), written together: "300ms", "-1.5h", "2h45m". A number without a unit is refused except
// a bare "0". The range is that of a signed 64-bit count of nanoseconds (about 292 years);
// larger values are refused. Errors read like Go's: `time: invalid duration "abc"`,
// `time: missing unit in duration "1"`, `time: unknown unit "d" in duration "1d"`.
[[nodiscard]] Result<absl::Duration> ParseDuration(std::string_view text);

// The text of `d` in Go's form: hours, minutes and seconds with a decimal fraction
// ("72h3m0.5s", "1m0s"), or one smaller unit below a second ("1.5ms", "2µs", "10ns"), and "0s"
// for zero. Durations beyond the 64-bit nanosecond range (infinite ones included) print as that
// range's nearest bound. Argument-dependent lookup also finds absl::FormatDuration for an
// absl::Duration argument, so call this one qualified: `timeutil::FormatDuration(d)`.
[[nodiscard]] std::string FormatDuration(absl::Duration d);

}  // namespace sc::timeutil
