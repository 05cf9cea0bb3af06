// The admin console's own account, one document of `admin_profiles`. A plain value.
//
// The password hash stays on the server: `ToJSON` leaves it out, and the API answers with
// records of its own built from the other members.
#pragma once

#include <cstdint>
#include <string>

#include "absl/time/time.h"
#include "internal/store/model/object_id.h"

namespace sc::model {

struct AdminProfile {
  ObjectID id;          // zero until stored
  std::string account;  // login name, compared exactly
  std::string nickname;
  std::string avatar;
  std::string remark;
  std::string password_hash;  // see pkg/auth/password.h; never serialised
  // Moved on to end every token issued before (sign-out, password change); absent is 0. Never
  // serialised.
  int64_t token_generation = 0;
  absl::Time created_at = absl::UnixEpoch();  // the epoch stands for "not set"
  absl::Time updated_at = absl::UnixEpoch();
};

// {"id","account","nickname","avatar","remark","createdAt","updatedAt"} in that order, the id as
// 24 hexadecimal digits (empty for the zero id), the times as RFC 3339 to whole seconds in UTC.
std::string ToJSON(const AdminProfile& profile);

}  // namespace sc::model
