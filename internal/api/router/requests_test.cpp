/*
 * Pins down the record decoding from JSON bodies, down to the exact error text. Most tests walk a
 * table: a body goes through the Decode overload that the record's type selects, and the returned
 * message, the filled members or both are compared with the expected ones. Successful decodes are
 * expected to give an empty message, so an empty expectation stands for success. The cases share
 * no state, as each decodes into a record of its own.
 */
#include "internal/api/router/requests.h"

#include <gtest/gtest.h>

#include <functional>

#include "pkg/errors/testing.h"

namespace sc::router {
namespace {

// Builds the message for one missing member: Line("loginRequest", "Account") gives "Key:
// 'loginRequest.Account' Error:Field validation for 'Account' failed on the 'required' tag". The
// member is spelled with a capital here, unlike the JSON name that type errors carry
// (upsertJobRequest.defaultParams).
std::string Line(std::string_view record, std::string_view member) {
  return "Key: '" + std::string(record) + "." + std::string(member) +
         "' Error:Field validation for '" + std::string(member) + "' failed on the 'required' tag";
}

TEST(RequestsTest, UpsertJob) {
  struct Case {
    std::string name;
    std::string body;
    std::string want_err;  // empty: decodes
  };
  // Several missing members give one message, joined by "\n" with none at the end, in the order
  // name, handler key, schedule type. The comparison is exact, so a changed order of the checks
  // fails here.
  const Case cases[] = {
      {"complete",
       R"({"name":"n","handlerKey":"sample-handler","enabled":true,"scheduleType":"cron","scheduleValue":"* * * * *","defaultParams":"{\"a\":1}"})",
       ""},
      {"empty body", "", "EOF"},
      {"blank body", " \n", "EOF"},
      {"empty object: one line per required member", "{}",
       Line("upsertJobRequest", "Name") + "\n" + Line("upsertJobRequest", "HandlerKey") + "\n" +
           Line("upsertJobRequest", "ScheduleType")},
      {"missing scheduleType", R"({"name":"n","handlerKey":"k"})",
       Line("upsertJobRequest", "ScheduleType")},
      {"an empty string counts as missing", R"({"name":"","handlerKey":"k","scheduleType":"x"})",
       Line("upsertJobRequest", "Name")},
      {"null counts as missing", R"({"name":null,"handlerKey":"k","scheduleType":"x"})",
       Line("upsertJobRequest", "Name")},
      {"the JSON null body leaves everything empty", "null",
       Line("upsertJobRequest", "Name") + "\n" + Line("upsertJobRequest", "HandlerKey") + "\n" +
           Line("upsertJobRequest", "ScheduleType")},
      {"defaultParams as an object is a type error",
       R"({"name":"n","handlerKey":"k","scheduleType":"x","defaultParams":{"a":1}})",
       "json: cannot unmarshal object into Go struct field upsertJobRequest.defaultParams of type "
       "string"},
      {"enabled as a string is a type error",
       R"({"name":"n","handlerKey":"k","scheduleType":"x","enabled":"yes"})",
       "json: cannot unmarshal string into Go struct field upsertJobRequest.enabled of type bool"},
      {"malformed JSON", R"({"name":"n",)", "unexpected end of JSON input"},
      {"text after the object", R"({"name":"n","handlerKey":"k","scheduleType":"x"} {})",
       "invalid character '{' after top-level value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each case: a name left over from an earlier body would hide that the
    // member is missing in this one.
    UpsertJobRequest r;
    Error err = Decode(c.body, r);
    EXPECT_EQ(err.message(), c.want_err);
  }
}

TEST(RequestsTest, MembersMatchExactlyFirstThenWithoutCase) {
  UpsertJobRequest r;
  // The unknown member holds an array, so a whole nested value has to be skipped, not just a
  // scalar.
  ASSERT_OK(Decode(R"({"NAME":"upper","HandlerKEY":"k","scheduletype":"cron","unknown":[1]})", r));
  EXPECT_EQ(r.name, "upper");
  EXPECT_EQ(r.handler_key, "k");
  EXPECT_EQ(r.schedule_type, "cron");
  EXPECT_FALSE(r.enabled);

  UpsertJobRequest exact;
  // Both spellings fill the same member, so name holds "exact" first and "other" after the second
  // one.
  ASSERT_OK(
      Decode(R"({"name":"exact","NAME":"other","handlerKey":"k","scheduleType":"x"})", exact));
  EXPECT_EQ(exact.name, "other") << "later members win, as the decoder fills fields in order";
}

TEST(RequestsTest, RunJobKeepsTheRawParams) {
  struct Case {
    std::string body;
    std::string want_params;
    bool empty = false;  // the body held no JSON
    bool want_async = false;
  };
  // Whitespace inside the params value is kept and that around it dropped. An explicit null gives
  // the four characters "null", which keeps it apart from an absent member, whose text is empty.
  const Case cases[] = {
      {"", "", true},
      {"{}", ""},
      {R"({"params": { "b" : 2 } })", R"({ "b" : 2 })"},
      {R"({"params":null})", "null"},
      {R"({"params":[1, 2]})", "[1, 2]"},
      {R"({"PARAMS":"x"})", R"("x")"},
      {R"({"async":true,"params":{}})", "{}", false, true},
      {R"({"Async":false})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    RunJobRequest r;
    Error err = Decode(c.body, r);
    EXPECT_EQ(IsEmptyBody(err), c.empty);
    // With an empty body the error is expected, but the checks below still run: the record must
    // keep its defaults.
    if (!c.empty) {
      EXPECT_OK(err) << err.message();
    }
    EXPECT_EQ(r.params, c.want_params);
    EXPECT_EQ(r.async, c.want_async);
  }
  RunJobRequest bad;
  // A truncated body is an error but not an empty one; IsEmptyBody has to tell them apart, or a
  // broken request would pass for one without parameters.
  Error err = Decode("[", bad);
  EXPECT_FALSE(err.ok());
  EXPECT_FALSE(IsEmptyBody(err));
  RunJobRequest not_bool;
  EXPECT_EQ(Decode(R"({"async":"yes"})", not_bool).message(),
            "json: cannot unmarshal string into Go struct field runJobRequest.async of type bool");
}

TEST(RequestsTest, GlobalConfigNeedsThePresentMember) {
  struct Case {
    std::string body;
    std::string want_err;
    std::string want_config;
  };
  // Required means present here, whatever the value: null passes and is kept as text, whereas a
  // null name in an upsertJobRequest counts as missing.
  const Case cases[] = {
      {"{}", Line("updateGlobalConfigRequest", "Config"), ""},
      {R"({"config":null})", "", "null"},
      {R"({"config": {"a" :  1} })", "", R"({"a" :  1})"},
      {R"({"config":"text"})", "", R"("text")"},
      {"", "EOF", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    UpdateGlobalConfigRequest r;
    EXPECT_EQ(Decode(c.body, r).message(), c.want_err);
    EXPECT_EQ(r.config, c.want_config);
  }
}

TEST(RequestsTest, RequiredMembersOfEveryRecord) {
  struct Case {
    std::string name;
    // Each record is a different type, so the lambda hides it and lets one table cover many
    // overloads. The body is the lambda's choice and is not "{}" in every case.
    std::function<Error()> decode_empty_object;
    std::string want;
  };
  const Case cases[] = {
      {"login",
       [] {
         LoginRequest r;
         return Decode("{}", r);
       },
       Line("loginRequest", "Account") + "\n" + Line("loginRequest", "Password")},
      {"login with an empty password",
       [] {
         LoginRequest r;
         return Decode(R"({"account":"admin","password":""})", r);
       },
       Line("loginRequest", "Password")},
      {"profile",
       [] {
         UpdateProfileRequest r;
         return Decode("{}", r);
       },
       Line("updateProfileRequest", "Account") + "\n" + Line("updateProfileRequest", "Nickname")},
      {"profile password",
       [] {
         ChangeProfilePasswordRequest r;
         return Decode("{}", r);
       },
       Line("changeProfilePasswordRequest", "OldPassword") + "\n" +
           Line("changeProfilePasswordRequest", "NewPassword")},
      {"admin user",
       [] {
         UpsertAdminUserRequest r;
         return Decode("{}", r);
       },
       Line("upsertAdminUserRequest", "Account") + "\n" +
           Line("upsertAdminUserRequest", "Nickname")},
      {"admin user password",
       [] {
         // The old password is absent as well, yet only the new one is reported: decoding alone
         // does not demand it.
         ChangeAdminPasswordRequest r;
         return Decode("{}", r);
       },
       Line("changeAdminPasswordRequest", "NewPassword")},
      {"system config without valueType",
       [] {
         UpsertSystemConfigRequest r;
         // Key and title are given, which leaves a single line to expect.
         return Decode(R"({"key":"k","title":"t"})", r);
       },
       Line("upsertSystemConfigRequest", "ValueType")},
      {"toggles need nothing",
       [] {
         ToggleJobRequest r;
         return Decode("{}", r);
       },
       ""},
      {"toggles still need a body",
       [] {
         ToggleSystemConfigRequest r;
         // No member is required, so the error comes from the missing JSON itself.
         return Decode("", r);
       },
       "EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.decode_empty_object().message(), c.want);
  }
}

TEST(RequestsTest, OptionalMembersDefaultToEmpty) {
  UpsertSystemConfigRequest s;
  ASSERT_OK(Decode(R"({"key":"k","title":"t","valueType":"string"})", s));
  EXPECT_EQ(s.value, "");
  EXPECT_EQ(s.description, "");
  EXPECT_FALSE(s.enabled);

  UpsertAdminUserRequest u;
  // Absent status and role stay empty without an error, so code that uses the record must handle
  // empty values.
  ASSERT_OK(Decode(R"({"account":"a","nickname":"n","password":"p"})", u));
  EXPECT_EQ(u.status, "");
  EXPECT_EQ(u.role, "");
  EXPECT_EQ(u.password, "p");
}

}  // namespace
}  // namespace sc::router
