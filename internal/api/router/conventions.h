// Conventions shared by every admin API endpoint: identifier and time forms, the JSON envelopes,
// `:id` parsing, and request bodies with required members.
//
// Stateless functions; safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/time/time.h"
#include "internal/store/model/object_id.h"
#include "pkg/errors/errors.h"

namespace sc::router {

inline constexpr char kJSONContentType[] = "application/json; charset=utf-8";

// The 24 lower-case hexadecimal digits of the id; the empty string for the all-zero id.
std::string ObjectIDToString(const model::ObjectID& id);

// Where a time in an answer comes from, which decides how it is written: a time read back from
// the database is written in UTC ("Z"); a time that this process set while serving the request
// (the times of a record just created, an update time just stamped, a token's expiry) carries
// the server's local offset, as a fresh clock reading would. The origin is known from what the
// request did, never guessed by comparing a time with the clock: a stored time may well lie
// after the request's start (another writer, another machine's clock).
enum class TimeOrigin { kStored, kSetNow };

// How the times of one request's answer are written.
struct TimeForm {
  absl::TimeZone local = absl::LocalTimeZone();
  // An id that this process minted as the request began; none outside a request. A record
  // whose id this process minted after it was created while serving the request (inserted, or
  // created by a store as the default on a first read), so every time it holds was set now.
  std::optional<model::ObjectID> request_mark;

  const absl::TimeZone& ZoneFor(TimeOrigin origin) const;
  // The origin of the times of the record with id `id`: kSetNow when the record was created
  // during the request, else `otherwise` (kSetNow for a time that the request just stamped).
  TimeOrigin OriginOf(const model::ObjectID& id, TimeOrigin otherwise = TimeOrigin::kStored) const;
};

// Whether `id` was minted by this process after `mark` (both by model::ObjectID::New).
bool MintedAfter(const model::ObjectID& mark, const model::ObjectID& id);

// RFC 3339 to whole seconds ("2024-05-01T08:30:00Z", "2024-05-01T10:30:00+02:00"); the empty
// string for an absent time, so that a member omitted when empty is left out.
std::string FormatTime(const std::optional<absl::Time>& t, const TimeForm& form,
                       TimeOrigin origin = TimeOrigin::kStored);
// A creation or update time: always written, in the same form.
std::string FormatRequiredTime(absl::Time t, const TimeForm& form,
                               TimeOrigin origin = TimeOrigin::kStored);

// "<field> must be valid JSON".
Error ErrInvalidJSON(std::string_view field);

// Job names by the 24-digit hexadecimal form of the job's id.
using JobNameMap = absl::flat_hash_map<std::string, std::string>;

// The job's name when the map holds a non-empty one, else the id's 24 hexadecimal digits (24
// zeros for the all-zero id).
std::string JobDisplayName(const JobNameMap& job_name_map, const model::ObjectID& job_id);

int64_t Min(int64_t a, int64_t b);

// The error of a malformed path id.
extern const Error kErrInvalidID;  // "invalid id"

// A path segment as an ObjectID: exactly 24 hexadecimal digits, either case.
Result<model::ObjectID> ParseID(std::string_view segment);

// One member marked required, and whether the decoded request filled it (a non-empty string, or
// a raw JSON member present in the body).
struct RequiredMember {
  std::string_view name;  // the record's member name, e.g. "HandlerKey"
  bool filled;
};

// Ok when every required member is filled; otherwise one line per unfilled member,
//   Key: '<record>.<member>' Error:Field validation for '<member>' failed on the 'required' tag
// joined by line feeds without a final one.
Error CheckRequired(std::string_view record, const std::vector<RequiredMember>& members);

// {"error":"<text>"}
std::string ErrorBody(std::string_view text);
// {"success":true}
std::string SuccessBody();

}  // namespace sc::router
