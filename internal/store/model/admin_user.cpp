/*
 * Writes an admin user as one JSON object, member by member, leaving out the password hash.
 */
#include "internal/store/model/admin_user.h"

#include "pkg/json/encode.h"
#include "pkg/timeutil/timeutil.h"

namespace sc::model {

// A new field of AdminUser stays out of the text until it is added here by hand. Status is written
// as stored, even if it is neither known word.
std::string ToJSON(const AdminUser& user) {
  const absl::TimeZone utc = absl::UTCTimeZone();
  json::Writer w;
  w.BeginObject()
      .Key("id")
      .String(user.ID.IsZero() ? "" : user.ID.Hex())
      .Key("account")
      .String(user.Account)
      .Key("nickname")
      .String(user.Nickname)
      .Key("status")
      .String(user.Status)
      .Key("role")
      .String(user.Role)
      .Key("remark")
      .String(user.Remark)
      .Key("createdAt")
      .String(timeutil::FormatRFC3339(user.CreatedAt, utc))
      .Key("updatedAt")
      .String(timeutil::FormatRFC3339(user.UpdatedAt, utc))
      .EndObject();
  return w.text();
}

}  // namespace sc::model
