/*
 * Pins the exact texts and decisions of the shared conventions: which path ids parse, which zone
 * and offset a time is written with, how an id shows that its record was created during the
 * request, and the wording of errors and envelopes. Most tests walk a table of cases and put the
 * case into the failure trace. Expected texts are compared whole, so a change in wording, order or
 * escaping fails here.
 */
#include "internal/api/router/conventions.h"

#include <gtest/gtest.h>

#include "absl/time/civil_time.h"

namespace sc::router {
namespace {

// Dereferences the parse result unchecked, so pass only literals of 24 hexadecimal digits.
model::ObjectID ID(std::string_view hex) { return *model::ObjectID::FromHex(hex); }

TEST(ConventionsTest, ParseID) {
  struct Case {
    std::string segment;
    bool ok;
  };
  // The accepted rows differ in letter case or are all zeros: the zero id is well formed here,
  // although ObjectIDToString writes it as an empty string. The rejected rows of 24 characters
  // show that a right length is not enough, since a letter past f, a space or a 0x prefix still
  // fails.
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
    auto id = ParseID(c.segment);
    EXPECT_EQ(id.ok(), c.ok);
    if (c.ok) {
      std::string lower = c.segment;
      // The cast to unsigned char matters because tolower is undefined for negative values other
      // than EOF.
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_EQ(id->Hex(), lower);
    } else {
      EXPECT_EQ(id.error().message(), "invalid id");
      // Checks the error against the shared constant as well as by its text, so callers can
      // recognise it with Is.
      EXPECT_TRUE(Is(id.error(), kErrInvalidID));
    }
  }
}

TEST(ConventionsTest, IdentifierForm) {
  EXPECT_EQ(ObjectIDToString(model::ObjectID()), "");
  EXPECT_EQ(ObjectIDToString(ID("65F0C0FFEE0123456789ABCD")), "65f0c0ffee0123456789abcd");
}

TEST(ConventionsTest, TimeForms) {
  const absl::TimeZone shanghai = absl::FixedTimeZone(8 * 3600);
  // Four and a half hours west, 16200 seconds: the half hour checks that the minutes of a negative
  // offset are written too.
  const absl::TimeZone new_york = absl::FixedTimeZone(-(4 * 3600 + 30 * 60));
  const absl::Time t = absl::FromUnixMillis(1714550400123);  // 2024-05-01T08:00:00.123Z
  struct Case {
    std::string name;
    std::optional<absl::Time> t;
    TimeOrigin origin;
    absl::TimeZone local;
    std::string want;
  };
  // In the row on fractions, 876 ms are added to a time already 123 ms past the second, giving
  // 08:00:00.999, which rounding would turn into 08:00:01. In the row with a negative offset,
  // 08:00:05 UTC less 4:30 is 03:30:05. The rows far ahead and a day back show that the origin
  // alone picks the zone, not the distance from the present.
  const Case cases[] = {
      {"absent", std::nullopt, TimeOrigin::kSetNow, shanghai, ""},
      {"stored is UTC", t, TimeOrigin::kStored, shanghai, "2024-05-01T08:00:00Z"},
      {"stored far in the future is still UTC", t + absl::Hours(24 * 365), TimeOrigin::kStored,
       shanghai, "2025-05-01T08:00:00Z"},
      {"set now has the local offset", t, TimeOrigin::kSetNow, shanghai,
       "2024-05-01T16:00:00+08:00"},
      {"set now in the past keeps the local offset", t - absl::Hours(24), TimeOrigin::kSetNow,
       shanghai, "2024-04-30T16:00:00+08:00"},
      {"fractions are cut, not rounded", t + absl::Milliseconds(876), TimeOrigin::kSetNow, shanghai,
       "2024-05-01T16:00:00+08:00"},
      {"negative offsets with minutes", t + absl::Seconds(5), TimeOrigin::kSetNow, new_york,
       "2024-05-01T03:30:05-04:30"},
      {"a local zone without offset writes Z", t, TimeOrigin::kSetNow, absl::UTCTimeZone(),
       "2024-05-01T08:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The mark plays no part in these cases, because the origin is passed explicitly and the
    // formatters never consult it.
    const TimeForm form{c.local, model::ObjectID::New()};
    EXPECT_EQ(FormatTime(c.t, form, c.origin), c.want);
    if (c.t) {
      EXPECT_EQ(FormatRequiredTime(*c.t, form, c.origin), c.want);
    }
  }
  // Without an origin a time is taken as stored.
  EXPECT_EQ(FormatTime(t, TimeForm{shanghai, std::nullopt}), "2024-05-01T08:00:00Z");
  // A required time is written even when it is the zero value of the records.
  EXPECT_EQ(FormatRequiredTime(absl::UnixEpoch(), TimeForm{}), "1970-01-01T00:00:00Z");
}

TEST(ConventionsTest, RecordsCreatedDuringTheRequestAreKnownByTheirIds) {
  // The three ids must be minted in this order, since the assertions rest on the process counter
  // stepping between them.
  const model::ObjectID before = model::ObjectID::New();
  const model::ObjectID mark = model::ObjectID::New();
  const model::ObjectID after = model::ObjectID::New();
  const TimeForm form{absl::FixedTimeZone(3600), mark};
  EXPECT_EQ(form.OriginOf(after), TimeOrigin::kSetNow);
  EXPECT_EQ(form.OriginOf(before), TimeOrigin::kStored);
  // The comparison is strict: the mark does not count as minted after itself.
  EXPECT_EQ(form.OriginOf(mark), TimeOrigin::kStored);
  EXPECT_EQ(form.OriginOf(model::ObjectID()), TimeOrigin::kStored);
  // An id older than the mark falls back to the origin given, here that of an update time just
  // stamped.
  EXPECT_EQ(form.OriginOf(before, TimeOrigin::kSetNow), TimeOrigin::kSetNow);
  EXPECT_EQ(TimeForm{}.OriginOf(after), TimeOrigin::kStored) << "no request, nothing set now";

  struct Case {
    std::string name;
    std::string mark;
    std::string id;
    bool want;
  };
  // The last six digits are the counter and the ten before them the process value. Across the
  // wrap, 000002 less ffffff is 3 modulo 2^24, so the id is later. In the row for another process
  // the counter is also one ahead, but the process value ends in 0f instead of 0e, which alone
  // decides it.
  const Case cases[] = {
      {"next", "663200000a0b0c0d0e000010", "663200000a0b0c0d0e000011", true},
      {"across the counter's wrap", "663200000a0b0c0d0effffff", "663200000a0b0c0d0e000002", true},
      {"earlier", "663200000a0b0c0d0e000010", "663200000a0b0c0d0e00000f", false},
      {"the mark itself", "663200000a0b0c0d0e000010", "663200000a0b0c0d0e000010", false},
      {"another process", "663200000a0b0c0d0e000010", "663200000a0b0c0d0f000011", false},
      {"read from another writer", "663200000a0b0c0d0e000010", "65f0c0ffee0123456789abcd", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MintedAfter(ID(c.mark), ID(c.id)), c.want);
  }
}

TEST(ConventionsTest, InvalidJSONText) {
  EXPECT_EQ(ErrInvalidJSON("params").message(), "params must be valid JSON");
  EXPECT_EQ(ErrInvalidJSON("defaultParams").message(), "defaultParams must be valid JSON");
}

TEST(ConventionsTest, JobDisplayName) {
  const model::ObjectID named = ID("65f0c0ffee0123456789abcd");
  const model::ObjectID unnamed = ID("65f0c0ffee0123456789abce");
  const model::ObjectID gone = ID("65f0c0ffee0123456789abcf");
  // One job has a name, one an empty name and the third no entry; the last two must both fall back
  // to the hexadecimal id.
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
    EXPECT_EQ(JobDisplayName(names, c.id), c.want);
  }
}

TEST(ConventionsTest, Min) {
  EXPECT_EQ(Min(3, 5), 3);
  EXPECT_EQ(Min(5, 3), 3);
  EXPECT_EQ(Min(-1, 0), -1);
}

TEST(ConventionsTest, RequiredMembers) {
  struct Case {
    std::string name;
    std::vector<RequiredMember> members;
    std::string want;  // empty: ok
  };
  // The last row leaves a filled member between two unfilled ones, so it would catch a separator
  // written for filled members or a stray line feed at the end.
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
    Error err = CheckRequired("upsertJobRequest", c.members);
    // An ok error is expected to have an empty message, which lets one column state both the text
    // and the outcome.
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(err.ok(), c.want.empty());
  }
}

TEST(ConventionsTest, Envelopes) {
  EXPECT_EQ(SuccessBody(), R"({"success":true})");
  EXPECT_EQ(ErrorBody("job not found"), R"({"error":"job not found"})");
  // Texts reach the envelope escaped as every JSON answer escapes them.
  EXPECT_EQ(ErrorBody("a \"b\"\n<c> & d"), R"({"error":"a \"b\"\n\u003cc\u003e \u0026 d"})");
}

}  // namespace
}  // namespace sc::router
