/*
 * Writes an admin profile as one JSON object through a streaming writer, with both times in UTC.
 */
#include "internal/store/model/admin_profile.h"

#include "pkg/json/encode.h"
#include "pkg/timeutil/timeutil.h"

namespace sc::model {

std::string ToJSON(const AdminProfile& profile) {
  const absl::TimeZone utc = absl::UTCTimeZone();
  json::Writer w;
  // Call order sets the member order, which the exact-bytes test depends on. A zero ID becomes an
  // empty string instead of 24 zeros.
  w.BeginObject()
      .Key("id")
      .String(profile.ID.IsZero() ? "" : profile.ID.Hex())
      .Key("account")
      .String(profile.Account)
      .Key("nickname")
      .String(profile.Nickname)
      .Key("avatar")
      .String(profile.Avatar)
      .Key("remark")
      .String(profile.Remark)
      .Key("createdAt")
      .String(timeutil::FormatRFC3339(profile.CreatedAt, utc))
      .Key("updatedAt")
      .String(timeutil::FormatRFC3339(profile.UpdatedAt, utc))
      .EndObject();
  return w.text();
}

}  // namespace sc::model
