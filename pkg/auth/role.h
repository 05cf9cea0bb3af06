// The roles of the admin accounts and what each may do, from least to most: a viewer reads, an
// operator also manages and runs jobs, a super admin also manages the accounts and the settings.
//
// Roles are stored as text on the admin users. A text that names none of them reads as a viewer,
// the role that can change nothing: a typing error or a role of a later version must never give
// an account more than it was meant to have. The profile account is always a super admin.
#pragma once

#include <string_view>

namespace sc::auth {

// Ordered: each role may do what the ones before it may.
enum class Role { kViewer = 0, kOperator = 1, kSuperAdmin = 2 };

inline constexpr std::string_view kRoleViewer = "viewer";
inline constexpr std::string_view kRoleOperator = "operator";
inline constexpr std::string_view kRoleSuperAdmin = "super_admin";

// The role a stored text names; kViewer for any other text, `known` (when given) says which.
Role RoleFromText(std::string_view text, bool* known = nullptr);

// The stored text of `role`.
std::string_view RoleName(Role role);

// Whether `role` may do what `least` may.
inline bool Allows(Role role, Role least) { return role >= least; }

}  // namespace sc::auth
