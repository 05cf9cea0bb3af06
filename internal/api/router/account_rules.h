// What an account record set through the api must hold: a status and a role the system knows,
// an account name no other account has, a password long enough. Shared by the profile's and the
// admin users' endpoints.
#pragma once

#include <optional>
#include <string_view>

#include "internal/api/router/deps.h"
#include "internal/api/router/endpoint.h"
#include "internal/store/model/object_id.h"

namespace sc::router {

// 400 `invalid status "<s>": must be active or disabled` unless `status` is empty, "active" or
// "disabled"; 400 `invalid role "<r>": must be super_admin, operator or viewer` unless `role` is
// empty or one of them.
std::optional<Answer> RefusedStatusOrRole(std::string_view status, std::string_view role);

// 409 `account "<a>" is taken` (for a name given or changed) when the profile (unless
// `self_is_profile`) or an admin user other than `self` has the account name; a store's failure
// answers 500.
std::optional<Answer> RefusedAccountName(const RouterDeps& deps, const Call& call,
                                         std::string_view account,
                                         const std::optional<model::ObjectID>& self,
                                         bool self_is_profile);

// 400 `password must be at least <n> characters` for a password (counted in characters, not
// bytes) shorter than MIN_PASSWORD_LENGTH.
std::optional<Answer> RefusedPassword(const RouterDeps& deps, std::string_view password);

}  // namespace sc::router
