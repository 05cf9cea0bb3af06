#include "internal/api/router/conventions.h"

#include <gtest/gtest.h>

#include "absl/time/civil_time.h"

namespace sc::router {
namespace {

model::ObjectID ID(std::string_view hex) { return *model::ObjectID::FromHex(hex); }

TEST(ConventionsTest, ParseID) {
  struct Case {
    std::string segment;
    bool ok;
  };
  const Case cases[] = {
      {"65f0c0ffee0123456789abcd", true},
      {"65F0C0FFEE0123456789ABCD", true},
      {"65f0C0ffEE0123456789aBcD", true},
      {"000000000000000000000000", true},
      {"65f0c0ffee0123456789abc", false},    // 23 digits
      {"65f0c0ffee0123456789abcde", false},  // 25 digits
      {"65f0c0ffee0123456789abcg", false},
      {"65f0c0ffee0123456789abc ", false},
      {" 65f0c0ffee0123456789abc", false},
      {"0x65f0c0ffee0123456789ab", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.segment);
    auto id = parseID(c.segment);
    EXPECT_EQ(id.ok(), c.ok);
    if (c.ok) {
      std::string lower = c.segment;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_EQ(id->Hex(), lower);
    } else {
      EXPECT_EQ(id.error().message(), "invalid id");
      EXPECT_TRUE(Is(id.error(), kErrInvalidID));
    }
  }
}

TEST(ConventionsTest, IdentifierForm) {
  EXPECT_EQ(objectIDToString(model::ObjectID()), "");
  EXPECT_EQ(objectIDToString(ID("65F0C0FFEE0123456789ABCD")), "65f0c0ffee0123456789abcd");
}

TEST(ConventionsTest, TimeForms) {
  const absl::TimeZone shanghai = absl::FixedTimeZone(8 * 3600);
  const absl::TimeZone newYork = absl::FixedTimeZone(-(4 * 3600 + 30 * 60));
  const absl::Time request = absl::FromUnixMillis(1714550400123);  // 2024-05-01T08:00:00.123Z
  struct Case {
    std::string name;
    std::optional<absl::Time> t;
    absl::TimeZone local;
    std::string want;
  };
  const Case cases[] = {
      {"absent", std::nullopt, shanghai, ""},
      {"stored before the request is UTC", request - absl::Seconds(1), shanghai,
       "2024-05-01T07:59:59Z"},
      {"set during the request has the local offset", request, shanghai,
       "2024-05-01T16:00:00+08:00"},
      {"fractions are cut, not rounded", request + absl::Milliseconds(999), shanghai,
       "2024-05-01T16:00:01+08:00"},
      {"negative offsets with minutes", request + absl::Seconds(5), newYork,
       "2024-05-01T03:30:05-04:30"},
      {"a local zone without offset writes Z", request, absl::UTCTimeZone(),
       "2024-05-01T08:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimeForm form{request, c.local};
    EXPECT_EQ(formatTime(c.t, form), c.want);
    if (c.t) {
      EXPECT_EQ(formatRequiredTime(*c.t, form), c.want);
    }
  }
  // A required time is written even when it is the zero value of the records.
  EXPECT_EQ(formatRequiredTime(absl::UnixEpoch(), TimeForm{}), "1970-01-01T00:00:00Z");
}

TEST(ConventionsTest, InvalidJSONText) {
  EXPECT_EQ(errInvalidJSON("params").message(), "params must be valid JSON");
  EXPECT_EQ(errInvalidJSON("defaultParams").message(), "defaultParams must be valid JSON");
}

TEST(ConventionsTest, JobDisplayName) {
  const model::ObjectID named = ID("65f0c0ffee0123456789abcd");
  const model::ObjectID unnamed = ID("65f0c0ffee0123456789abce");
  const model::ObjectID gone = ID("65f0c0ffee0123456789abcf");
  JobNameMap names{{named.Hex(), "nightly"}, {unnamed.Hex(), ""}};
  struct Case {
    model::ObjectID id;
    std::string want;
  };
  const Case cases[] = {
      {named, "nightly"},
      {unnamed, "65f0c0ffee0123456789abce"},
      {gone, "65f0c0ffee0123456789abcf"},
      {model::ObjectID(), "000000000000000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(jobDisplayName(names, c.id), c.want);
  }
}

TEST(ConventionsTest, Min) {
  EXPECT_EQ(min(3, 5), 3);
  EXPECT_EQ(min(5, 3), 3);
  EXPECT_EQ(min(-1, 0), -1);
}

TEST(ConventionsTest, RequiredMembers) {
  struct Case {
    std::string name;
    std::vector<RequiredMember> members;
    std::string want;  // empty: ok
  };
  const Case cases[] = {
      {"all filled", {{"Name", true}, {"HandlerKey", true}}, ""},
      {"one missing",
       {{"Name", true}, {"HandlerKey", false}},
       "Key: 'upsertJobRequest.HandlerKey' Error:Field validation for 'HandlerKey' failed on the "
       "'required' tag"},
      {"lines in member order, no final line feed",
       {{"Name", false}, {"HandlerKey", true}, {"ScheduleType", false}},
       "Key: 'upsertJobRequest.Name' Error:Field validation for 'Name' failed on the 'required' "
       "tag\nKey: 'upsertJobRequest.ScheduleType' Error:Field validation for 'ScheduleType' "
       "failed on the 'required' tag"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = checkRequired("upsertJobRequest", c.members);
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(err.ok(), c.want.empty());
  }
}

TEST(ConventionsTest, Envelopes) {
  EXPECT_EQ(successBody(), R"({"success":true})");
  EXPECT_EQ(errorBody("job not found"), R"({"error":"job not found"})");
  // Texts reach the envelope escaped as every JSON answer escapes them.
  EXPECT_EQ(errorBody("a \"b\"\n<c> & d"), R"({"error":"a \"b\"\n\u003cc\u003e \u0026 d"})");
}

}  // namespace
}  // namespace sc::router
