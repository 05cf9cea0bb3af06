/*
 * Pins the JSON text of four stored record types byte for byte, and the rule that decides whether
 * an admin user is disabled. The first test fills one record of each type, serialises them all
 * into a table and compares each text with a literal. The second runs a table of status texts
 * through `Disabled`.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/store/model/admin_profile.h"
#include "internal/store/model/admin_user.h"
#include "internal/store/model/global_config.h"
#include "internal/store/model/system_config.h"

namespace sc::model {
namespace {

// This is 08:30:00.123 UTC on 1 May 2024; the expected texts end in 08:30:00Z, which shows that
// the fraction is dropped.
const absl::Time kCreated = absl::FromUnixSeconds(1714552200) + absl::Milliseconds(123);
const absl::Time kUpdated = absl::FromUnixSeconds(1714555800);

TEST(AccountRecordsJSONTest, ExactBytesWithoutThePasswordHash) {
  // Given with upper-case digits, while the expected texts have lower-case ones.
  ObjectID id = *ObjectID::FromHex("65A1B2C3D4E5F60718293A4B");

  AdminProfile profile;
  profile.ID = id;
  profile.Account = "admin";
  profile.Nickname = "调度管理员";
  profile.Avatar = "<img>";
  profile.Remark = "a \"b\"";
  profile.PasswordHash = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA";
  profile.CreatedAt = kCreated;
  profile.UpdatedAt = kUpdated;

  AdminUser user;
  user.ID = id;
  user.Account = "ops";
  user.Nickname = "Ops";
  user.Status = "disabled";
  user.Role = "super_admin";
  user.PasswordHash = "7598dc4e407470a7be156db37a75b3647824ed5b0a98b1ad37ec1610fc405642";
  user.CreatedAt = kCreated;
  user.UpdatedAt = kUpdated;

  // The ID and Description are left unset, to show that both still appear, as empty strings.
  SystemConfig sys;
  sys.Key = "k";
  sys.Title = "t";
  sys.Value = "1";
  sys.ValueType = "number";
  sys.Enabled = true;
  sys.CreatedAt = kCreated;
  sys.UpdatedAt = kUpdated;

  // The quotes inside Config must come out escaped, since the settings are written as a string and
  // not as a nested object.
  GlobalConfig global;
  global.ID = id;
  global.Key = "scheduler";
  global.Config = "{\"a\": 1}";
  global.UpdatedBy = "admin";
  global.UpdatedAt = kUpdated;

  struct Case {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"profile", ToJSON(profile),
       R"({"id":"65a1b2c3d4e5f60718293a4b","account":"admin","nickname":"调度管理员",)"
       R"("avatar":"\u003cimg\u003e","remark":"a \"b\"","createdAt":"2024-05-01T08:30:00Z",)"
       R"("updatedAt":"2024-05-01T09:30:00Z"})"},
      {"user", ToJSON(user),
       R"({"id":"65a1b2c3d4e5f60718293a4b","account":"ops","nickname":"Ops","status":"disabled",)"
       R"("role":"super_admin","remark":"","createdAt":"2024-05-01T08:30:00Z",)"
       R"("updatedAt":"2024-05-01T09:30:00Z"})"},
      {"system config without id", ToJSON(sys),
       R"({"id":"","key":"k","title":"t","value":"1","valueType":"number","description":"",)"
       R"("enabled":true,"createdAt":"2024-05-01T08:30:00Z","updatedAt":"2024-05-01T09:30:00Z"})"},
      {"global config", ToJSON(global),
       R"({"id":"65a1b2c3d4e5f60718293a4b","key":"scheduler","config":"{\"a\": 1}",)"
       R"("updatedBy":"admin","updatedAt":"2024-05-01T09:30:00Z"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
    // Leaving out the first letter catches both "Password" and "password". The user's hash does
    // not contain "argon2", so for that record the exact comparison is what shows the value is
    // absent.
    EXPECT_EQ(c.got.find("assword"), std::string::npos);
    EXPECT_EQ(c.got.find("argon2"), std::string::npos);
  }
}

// Case and trailing spaces count, and an empty status leaves the account enabled.
TEST(AdminUserTest, OnlyTheExactWordDisables) {
  struct Case {
    std::string status;
    bool disabled;
  } cases[] = {{"disabled", true},
               {"Disabled", false},
               {"", false},
               {"active", false},
               {"disabled ", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    AdminUser u;
    u.Status = c.status;
    EXPECT_EQ(u.Disabled(), c.disabled);
  }
}

}  // namespace
}  // namespace sc::model
