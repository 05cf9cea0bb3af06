#include "pkg/timeutil/timeutil.h"

namespace sc::timeutil {
namespace {

std::string Format(absl::Time t, const absl::TimeZone& zone, const char* base) {
  // absl's %Ez writes "+00:00"; RFC 3339 as we write it uses "Z" whenever the offset is zero.
  absl::TimeZone::CivilInfo info = zone.At(t);
  std::string out = absl::FormatTime(base, t, zone);
  if (info.offset == 0) {
    out += 'Z';
  } else {
    out += absl::FormatTime("%Ez", t, zone);
  }
  return out;
}

}  // namespace

std::string FormatRFC3339(absl::Time t, const absl::TimeZone& zone) {
  return Format(t, zone, "%Y-%m-%dT%H:%M:%S");
}

std::string FormatRFC3339Millis(absl::Time t, const absl::TimeZone& zone) {
  return Format(t, zone, "%Y-%m-%dT%H:%M:%E3S");
}

absl::Time TruncateToMillis(absl::Time t) { return absl::FromUnixMillis(absl::ToUnixMillis(t)); }

}  // namespace sc::timeutil
