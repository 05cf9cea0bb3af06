#include "internal/api/router/conventions.h"

#include "absl/strings/str_format.h"
#include "pkg/json/json.h"
#include "pkg/timeutil/timeutil.h"

namespace sc::router {

std::string objectIDToString(const model::ObjectID& id) {
  if (id.IsZero()) return "";
  return id.Hex();
}

const absl::TimeZone& TimeForm::ZoneFor(absl::Time t) const {
  static const absl::TimeZone kUTC = absl::UTCTimeZone();
  return t >= freshSince ? local : kUTC;
}

std::string formatTime(const std::optional<absl::Time>& t, const TimeForm& form) {
  if (!t.has_value()) return "";
  return formatRequiredTime(*t, form);
}

std::string formatRequiredTime(absl::Time t, const TimeForm& form) {
  return timeutil::FormatRFC3339(t, form.ZoneFor(t));
}

Error errInvalidJSON(std::string_view field) {
  return Error::Format("%s must be valid JSON", field);
}

std::string jobDisplayName(const JobNameMap& jobNameMap, const model::ObjectID& jobID) {
  std::string hex = jobID.Hex();
  auto it = jobNameMap.find(hex);
  if (it != jobNameMap.end() && !it->second.empty()) return it->second;
  return hex;
}

int64_t min(int64_t a, int64_t b) { return a < b ? a : b; }

const Error kErrInvalidID = Error::New("invalid id");

Result<model::ObjectID> parseID(std::string_view segment) {
  std::optional<model::ObjectID> id = model::ObjectID::FromHex(segment);
  if (!id.has_value()) return kErrInvalidID;
  return *id;
}

Error checkRequired(std::string_view record, const std::vector<RequiredMember>& members) {
  std::string text;
  for (const RequiredMember& m : members) {
    if (m.filled) continue;
    if (!text.empty()) text += '\n';
    text += absl::StrFormat("Key: '%s.%s' Error:Field validation for '%s' failed on the '%s' tag",
                            record, m.name, m.name, "required");
  }
  if (text.empty()) return Error();
  return Error::New(std::move(text));
}

std::string errorBody(std::string_view text) {
  std::string out = "{\"error\":";
  json::AppendQuoted(&out, text);
  out += '}';
  return out;
}

std::string successBody() { return "{\"success\":true}"; }

}  // namespace sc::router
