// Time formats shared by the logger, the HTTP API and the job packages.
#pragma once

#include <string>

#include "absl/time/time.h"

namespace sc::timeutil {

// RFC 3339 to whole seconds in `zone`: "2024-05-01T08:30:00Z" in UTC, otherwise with the
// numeric offset ("2024-05-01T10:30:00+02:00").
std::string FormatRFC3339(absl::Time t, const absl::TimeZone& zone = absl::LocalTimeZone());
// RFC 3339 with milliseconds, as the logger writes it ("2024-05-01T10:30:00.123+02:00").
std::string FormatRFC3339Millis(absl::Time t, const absl::TimeZone& zone = absl::LocalTimeZone());
// Truncates to whole milliseconds towards the past, the precision MongoDB stores.
absl::Time TruncateToMillis(absl::Time t);

}  // namespace sc::timeutil
