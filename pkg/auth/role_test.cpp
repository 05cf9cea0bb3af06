/*
 * Checks that the three stored texts convert in both directions, that near misses such as another
 * letter case or a trailing space read as an unknown viewer, and that a role covers itself but not
 * a higher one.
 */
#include "pkg/auth/role.h"

#include <gtest/gtest.h>

#include <string>

namespace sc::auth {
namespace {

TEST(RoleTest, StoredTexts) {
  struct Case {
    std::string text;
    Role want;
    bool known;
  };
  const Case cases[] = {
      {"super_admin", Role::kSuperAdmin, true},
      {"operator", Role::kOperator, true},
      {"viewer", Role::kViewer, true},
      // Anything else can change nothing.
      {"", Role::kViewer, false},
      {"Super_Admin", Role::kViewer, false},
      {"admin", Role::kViewer, false},
      {"super_admin ", Role::kViewer, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts as the opposite of the expected value, so a call that never wrote the flag would
    // fail.
    bool known = !c.known;
    EXPECT_EQ(RoleFromText(c.text, &known), c.want);
    EXPECT_EQ(known, c.known);
    if (c.known) {
      EXPECT_EQ(RoleName(c.want), c.text);
    }
  }
}

TEST(RoleTest, Order) {
  EXPECT_TRUE(Allows(Role::kSuperAdmin, Role::kOperator));
  EXPECT_TRUE(Allows(Role::kOperator, Role::kOperator));
  EXPECT_FALSE(Allows(Role::kViewer, Role::kOperator));
  EXPECT_FALSE(Allows(Role::kOperator, Role::kSuperAdmin));
}

}  // namespace
}  // namespace sc::auth
