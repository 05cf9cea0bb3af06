// Glue between the account stores and the API's access guard (pkg/auth/access_guard.h): token
// subjects for the two kinds of account, and an `auth::AccountLoader` that reads an account's
// current state through any stores with the profile store's `Get` and the admin user store's
// `GetByID` (the concrete stores, or a consumer's narrow interfaces and fakes).
//
// The loader holds shared pointers to the stores and is safe for concurrent use when they are.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "internal/store/model/admin_profile.h"
#include "internal/store/model/admin_user.h"
#include "internal/store/model/object_id.h"
#include "pkg/auth/access_guard.h"
#include "pkg/auth/role.h"
#include "pkg/auth/token.h"

namespace sc::router {

inline auth::Subject ProfileSubject(const model::AdminProfile& profile) {
  return {auth::AccountKind::kProfile, profile.id.Hex()};
}
inline auth::Subject UserSubject(const model::AdminUser& user) {
  return {auth::AccountKind::kAdminUser, user.id.Hex()};
}

// The profile subject is active while the current profile (`Get`, which may create the default
// one) has the subject's id, and is a super admin; an admin user is active while a user with
// that id exists and is not disabled, with the role its stored text names (any other text: a
// viewer).
template <typename ProfileStore, typename UserStore>
auth::AccountLoader NewAccountLoader(std::shared_ptr<ProfileStore> profiles,
                                     std::shared_ptr<UserStore> users) {
  return [profiles = std::move(profiles), users = std::move(users)](
             const Context& ctx,
             const auth::Subject& subject) -> Result<std::optional<auth::AccountState>> {
    using State = std::optional<auth::AccountState>;
    if (subject.kind == auth::AccountKind::kProfile) {
      auto profile = profiles->Get(ctx);
      if (!profile.ok()) return profile.error();
      if (profile->id.Hex() != subject.id) return State();
      return State(auth::AccountState{true, profile->password_hash, profile->token_generation,
                                      profile->account, auth::Role::kSuperAdmin});
    }
    auto id = model::ObjectID::FromHex(subject.id);
    if (!id) return State();
    auto user = users->GetByID(ctx, *id);
    if (!user.ok()) return user.error();
    if (!user->has_value()) return State();
    const model::AdminUser& u = **user;
    return State(auth::AccountState{!u.Disabled(), u.password_hash, u.token_generation, u.account,
                                    auth::RoleFromText(u.role)});
  };
}

}  // namespace sc::router
