// A further admin console account, one document of `admin_users`. A plain value.
//
// The password hash stays on the server: `ToJSON` leaves it out, and the API answers with
// records of its own built from the other members.
#pragma once

#include <cstdint>
#include <string>

#include "absl/time/time.h"
#include "internal/store/model/object_id.h"

namespace sc::model {

inline constexpr char kAdminUserActive[] = "active";
inline constexpr char kAdminUserDisabled[] = "disabled";
inline constexpr char kAdminUserDefaultRole[] = "super_admin";

struct AdminUser {
  ObjectID id;          // zero until stored
  std::string account;  // login name, compared exactly; not unique
  std::string nickname;
  // "active" (or empty, as an update without one stores it) or "disabled"; the API refuses any
  // other text, and one stored by other means ("Disabled", "locked") keeps the account out.
  std::string status;
  // "super_admin" by default, "operator" or "viewer"; any other text is stored as given and reads
  // as "viewer" (pkg/auth/role.h)
  std::string role;
  std::string remark;
  std::string password_hash;  // see pkg/auth/password.h; never serialised
  // Moved on to end every token issued before (sign-out, disable, password change); absent is 0.
  // Never serialised.
  int64_t token_generation = 0;
  absl::Time created_at = absl::UnixEpoch();  // the epoch stands for "not set"
  absl::Time updated_at = absl::UnixEpoch();

  // Only "active" and the empty status let the account in: a status the system does not know
  // is read the safe way.
  bool Disabled() const { return !status.empty() && status != kAdminUserActive; }
};

// {"id","account","nickname","status","role","remark","createdAt","updatedAt"} in that order,
// formed as for AdminProfile.
std::string ToJSON(const AdminUser& user);

}  // namespace sc::model
