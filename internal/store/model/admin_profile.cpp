/*
 * Turns an admin profile into its JSON text with one chain of writer calls, formatting both times
 * in UTC whatever the zone of the host.
 */
#include "internal/store/model/admin_profile.h"

#include "pkg/json/encode.h"
#include "pkg/timeutil/timeutil.h"

namespace sc::model {

std::string ToJSON(const AdminProfile& profile) {
  const absl::TimeZone utc = absl::UTCTimeZone();
  json::Writer w;
  // Members appear in the order of these calls, which the tests compare byte for byte. The
  // password hash and token generation must stay out of the chain.
  w.BeginObject()
      .Key("id")
      .String(profile.id.IsZero() ? "" : profile.id.Hex())
      .Key("account")
      .String(profile.account)
      .Key("nickname")
      .String(profile.nickname)
      .Key("avatar")
      .String(profile.avatar)
      .Key("remark")
      .String(profile.remark)
      .Key("createdAt")
      .String(timeutil::FormatRFC3339(profile.created_at, utc))
      .Key("updatedAt")
      .String(timeutil::FormatRFC3339(profile.updated_at, utc))
      .EndObject();
  return w.text();
}

}  // namespace sc::model
