/*
 * Checks the JSON form of four account and settings records byte for byte, and which status texts
 * keep an admin user out. The first test fills one record of each type and compares its text with
 * the expected one, so a change in member order, escaping or time format fails it. The second sets
 * one status at a time on a fresh user.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/store/model/admin_profile.h"
#include "internal/store/model/admin_user.h"
#include "internal/store/model/global_config.h"
#include "internal/store/model/system_config.h"

namespace sc::model {
namespace {

// The 123 milliseconds must vanish in the output: 1714552200 is 2024-05-01T08:30:00Z, and the
// expected texts carry no fraction.
const absl::Time kCreated = absl::FromUnixSeconds(1714552200) + absl::Milliseconds(123);
const absl::Time kUpdated = absl::FromUnixSeconds(1714555800);

TEST(AccountRecordsJSONTest, ExactBytesWithoutThePasswordHash) {
  // The digits go in as upper case and are expected back in lower case.
  ObjectID id = *ObjectID::FromHex("65A1B2C3D4E5F60718293A4B");

  AdminProfile profile;
  profile.id = id;
  profile.account = "admin";
  profile.nickname = "调度管理员";
  profile.avatar = "<img>";
  profile.remark = "a \"b\"";
  profile.password_hash = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA";
  profile.created_at = kCreated;
  profile.updated_at = kUpdated;

  AdminUser user;
  user.id = id;
  user.account = "ops";
  user.nickname = "Ops";
  user.status = "disabled";
  user.role = "super_admin";
  user.password_hash = "7598dc4e407470a7be156db37a75b3647824ed5b0a98b1ad37ec1610fc405642";
  user.created_at = kCreated;
  user.updated_at = kUpdated;

  // The id stays unset, which must come out as an empty string and not as 24 zeros; the unset
  // description is written empty too, not left out.
  SystemConfig sys;
  sys.key = "k";
  sys.title = "t";
  sys.value = "1";
  sys.value_type = "number";
  sys.enabled = true;
  sys.created_at = kCreated;
  sys.updated_at = kUpdated;

  GlobalConfig global;
  global.id = id;
  global.key = "scheduler";
  // JSON inside JSON: expected back as a string with its quotes escaped, not as a nested object.
  global.config = "{\"a\": 1}";
  global.updated_by = "admin";
  global.updated_at = kUpdated;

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
    // Leaving out the first letter lets the search find both "password" and "Password".
    EXPECT_EQ(c.got.find("assword"), std::string::npos);
    EXPECT_EQ(c.got.find("argon2"), std::string::npos);
  }
}

// Only "active" and the empty status (an update without one stores it) let an account in; any
// other text, which the API no longer takes, keeps it out.
TEST(AdminUserTest, OnlyActiveLetsIn) {
  struct Case {
    std::string status;
    bool disabled;
  } cases[] = {{"disabled", true},  {"Disabled", true}, {"", false},        {"active", false},
               {"disabled ", true}, {"locked", true},   {"inactive", true}, {"Active", true}};
  // The whole text counts, case and spaces included: "Active" is disabled although "active" is
  // not.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    AdminUser u;
    u.status = c.status;
    EXPECT_EQ(u.Disabled(), c.disabled);
  }
}

}  // namespace
}  // namespace sc::model
