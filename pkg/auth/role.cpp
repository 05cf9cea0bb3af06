/*
 * Maps stored role text to a role and back by exact, case-sensitive comparison; text that matches
 * no name keeps the initial viewer role, and only the optional flag tells it from a stored
 * "viewer".
 */
#include "pkg/auth/role.h"

namespace sc::auth {

Role RoleFromText(std::string_view text, bool* known) {
  Role role = Role::kViewer;
  bool named = true;
  if (text == kRoleSuperAdmin) {
    role = Role::kSuperAdmin;
  } else if (text == kRoleOperator) {
    role = Role::kOperator;
  } else if (text != kRoleViewer) {
    named = false;
  }
  if (known != nullptr) *known = named;
  return role;
}

std::string_view RoleName(Role role) {
  switch (role) {
    case Role::kSuperAdmin:
      return kRoleSuperAdmin;
    case Role::kOperator:
      return kRoleOperator;
    case Role::kViewer:
      break;
  }
  return kRoleViewer;
}

}  // namespace sc::auth
