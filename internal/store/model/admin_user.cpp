/*
 * Builds the JSON text of an admin user in one pass over its members, leaving out the password
 * hash and the token generation.
 */
#include "internal/store/model/admin_user.h"

#include "pkg/json/encode.h"
#include "pkg/timeutil/timeutil.h"

namespace sc::model {

std::string ToJSON(const AdminUser& user) {
  const absl::TimeZone utc = absl::UTCTimeZone();
  json::Writer w;
  // The status and role go out as stored, so an empty or unknown status is not replaced by the
  // "active" or "disabled" that Disabled() would make of it.
  w.BeginObject()
      .Key("id")
      .String(user.id.IsZero() ? "" : user.id.Hex())
      .Key("account")
      .String(user.account)
      .Key("nickname")
      .String(user.nickname)
      .Key("status")
      .String(user.status)
      .Key("role")
      .String(user.role)
      .Key("remark")
      .String(user.remark)
      .Key("createdAt")
      .String(timeutil::FormatRFC3339(user.created_at, utc))
      .Key("updatedAt")
      .String(timeutil::FormatRFC3339(user.updated_at, utc))
      .EndObject();
  return w.text();
}

}  // namespace sc::model
