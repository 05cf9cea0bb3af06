/*
 * Checks account input before it is stored, each function returning the error answer to send or
 * nothing when the value passes. Bad input gives a 400, a name in use a 409 and a failed store
 * read a 500, so a caller can return the first answer it gets.
 */
#include "internal/api/router/account_rules.h"

#include <string>

#include "absl/strings/str_format.h"
#include "internal/store/model/admin_user.h"
#include "pkg/auth/role.h"

namespace sc::router {

std::optional<Answer> RefusedStatusOrRole(std::string_view status, std::string_view role) {
  // An empty status or role passes both checks, so a caller can hand over a field that was not
  // given.
  if (!status.empty() && status != model::kAdminUserActive && status != model::kAdminUserDisabled) {
    return ErrorAnswer(
        400, absl::StrFormat("invalid status \"%s\": must be active or disabled", status));
  }
  // RoleFromText returns a role for unknown text too, so only `known` tells whether the text was
  // recognised.
  bool known = false;
  (void)auth::RoleFromText(role, &known);
  if (!role.empty() && !known) {
    return ErrorAnswer(
        400, absl::StrFormat("invalid role \"%s\": must be super_admin, operator or viewer", role));
  }
  return std::nullopt;
}

// Looks for the name in the profile and then among the stored users. An account being renamed must
// be left out of its own check, through `self` for a user or `self_is_profile` for the profile, or
// keeping its name would be refused as taken.
std::optional<Answer> RefusedAccountName(const RouterDeps& deps, const Call& call,
                                         std::string_view account,
                                         const std::optional<model::ObjectID>& self,
                                         bool self_is_profile) {
  const Answer taken = ErrorAnswer(409, absl::StrFormat("account \"%s\" is taken", account));
  if (!self_is_profile) {
    auto profile = deps.profile_store->Get(call.ctx);
    if (!profile.ok()) return ErrorAnswer(500, profile.error());
    if (profile->account == account) return taken;
  }
  // As stored: a check must not create the default user of an empty collection.
  auto users = deps.admin_user_store->ListStored(call.ctx);
  if (!users.ok()) return ErrorAnswer(500, users.error());
  for (const model::AdminUser& u : *users) {
    if (u.account == account && (!self || u.id != *self)) return taken;
  }
  return std::nullopt;
}

std::optional<Answer> RefusedPassword(const RouterDeps& deps, std::string_view password) {
  size_t characters = 0;
  // Counts UTF-8 characters, not bytes, by skipping continuation bytes (binary 10xxxxxx): "é" is
  // the bytes C3 A9 and counts once.
  for (unsigned char c : password) characters += (c & 0xC0) != 0x80;
  if (characters >= deps.min_password_length) return std::nullopt;
  return ErrorAnswer(
      400, absl::StrFormat("password must be at least %d characters", deps.min_password_length));
}

}  // namespace sc::router
