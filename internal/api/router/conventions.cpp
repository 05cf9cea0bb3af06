/*
 * Turns ids, times, errors and result envelopes into the exact text the endpoints answer with, and
 * parses path ids back. A time passes from FormatTime to FormatRequiredTime, and ZoneFor picks its
 * zone from the origin the caller gives. OriginOf supplies that origin by comparing a record's id
 * with the request's mark through MintedAfter, so no clock is read here.
 */
#include "internal/api/router/conventions.h"

#include <algorithm>
#include <array>

#include "absl/strings/str_format.h"
#include "pkg/json/json.h"
#include "pkg/timeutil/timeutil.h"

namespace sc::router {

std::string ObjectIDToString(const model::ObjectID& id) {
  if (id.IsZero()) return "";
  return id.Hex();
}

// Returns a reference: for kSetNow it points into this TimeForm and must not outlive it, while the
// UTC zone is a static that lasts for the process.
const absl::TimeZone& TimeForm::ZoneFor(TimeOrigin origin) const {
  static const absl::TimeZone kUTC = absl::UTCTimeZone();
  return origin == TimeOrigin::kSetNow ? local : kUTC;
}

TimeOrigin TimeForm::OriginOf(const model::ObjectID& id, TimeOrigin otherwise) const {
  // A record created during the request overrides `otherwise`; without a mark the caller's choice
  // stands.
  if (request_mark && MintedAfter(*request_mark, id)) return TimeOrigin::kSetNow;
  return otherwise;
}

bool MintedAfter(const model::ObjectID& mark, const model::ObjectID& id) {
  // An ObjectID is a 4-byte timestamp, a 5-byte value random per process and a 3-byte counter
  // that the process steps for every id it mints. Same process: the middle five bytes agree;
  // later: the counter is ahead by less than half its range (it wraps).
  const auto& a = mark.bytes();
  const auto& b = id.bytes();
  if (!std::equal(a.begin() + 4, a.begin() + 9, b.begin() + 4)) return false;
  auto counter = [](const std::array<uint8_t, 12>& x) {
    return uint32_t{x[9]} << 16 | uint32_t{x[10]} << 8 | uint32_t{x[11]};
  };
  // The mask keeps the difference within 24 bits across a wrap: from mark 0xFFFFFE to id 0x000001
  // it is 3, so later; the other way round it is 0xFFFFFD, so not. Zero means the mark itself.
  const uint32_t ahead = (counter(b) - counter(a)) & 0xFFFFFFU;
  return ahead != 0 && ahead < 0x800000U;
}

std::string FormatTime(const std::optional<absl::Time>& t, const TimeForm& form,
                       TimeOrigin origin) {
  if (!t.has_value()) return "";
  return FormatRequiredTime(*t, form, origin);
}

std::string FormatRequiredTime(absl::Time t, const TimeForm& form, TimeOrigin origin) {
  return timeutil::FormatRFC3339(t, form.ZoneFor(origin));
}

Error ErrInvalidJSON(std::string_view field) {
  return Error::Format("%s must be valid JSON", field);
}

std::string JobDisplayName(const JobNameMap& job_name_map, const model::ObjectID& job_id) {
  std::string hex = job_id.Hex();
  auto it = job_name_map.find(hex);
  if (it != job_name_map.end() && !it->second.empty()) return it->second;
  return hex;
}

int64_t Min(int64_t a, int64_t b) { return a < b ? a : b; }

const Error kErrInvalidID = Error::New("invalid id");

Result<model::ObjectID> ParseID(std::string_view segment) {
  std::optional<model::ObjectID> id = model::ObjectID::FromHex(segment);
  if (!id.has_value()) return kErrInvalidID;
  return *id;
}

Error CheckRequired(std::string_view record, const std::vector<RequiredMember>& members) {
  std::string text;
  for (const RequiredMember& m : members) {
    if (m.filled) continue;
    // The separator goes before every line but the first, which leaves no final line feed.
    if (!text.empty()) text += '\n';
    text += absl::StrFormat("Key: '%s.%s' Error:Field validation for '%s' failed on the '%s' tag",
                            record, m.name, m.name, "required");
  }
  if (text.empty()) return Error();
  return Error::New(std::move(text));
}

std::string ErrorBody(std::string_view text) {
  std::string out = "{\"error\":";
  json::AppendQuoted(&out, text);
  out += '}';
  return out;
}

std::string SuccessBody() { return "{\"success\":true}"; }

}  // namespace sc::router
