#include "pkg/cron/schedule.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "pkg/errors/testing.h"

namespace sc::cron {
namespace {

// Reads an RFC 3339 instant, fraction of a second included. A malformed text is reported with
// EXPECT, which does not end the test, because ASSERT macros cannot be used in a function that
// returns a value.
absl::Time At(const char* rfc3339) {
  absl::Time t;
  std::string err;
  EXPECT_TRUE(absl::ParseTime(absl::RFC3339_full, rfc3339, &t, &err)) << rfc3339 << ": " << err;
  return t;
}

// Formats an instant for failure messages only. If the zone cannot be loaded it falls back to UTC,
// so a missing zone does not hide the mismatch being reported; the printed offset shows which zone
// was used.
std::string Show(absl::Time t, const char* zone) {
  absl::TimeZone tz;
  if (!absl::LoadTimeZone(zone, &tz)) tz = absl::UTCTimeZone();
  return absl::FormatTime("%Y-%m-%d %H:%M:%E*S %z (%a)", t, tz);
}

// Expressions, reference instants and the activation expected strictly after them. Instants
// carry their UTC offset, so daylight-saving cases show which side of a transition they are on.
TEST(ScheduleTest, NextActivation) {
  struct Case {
    const char* expr;
    const char* after;
    const char* want;
  };
  const Case cases[] = {
      // Steps, ranges and lists.
      {"TZ=UTC */15 * * * *", "2024-01-01T00:00:00Z", "2024-01-01T00:15:00Z"},
      {"TZ=UTC */15 * * * *", "2024-01-01T00:14:59.5Z", "2024-01-01T00:15:00Z"},
      {"TZ=UTC */15 * * * *", "2024-01-01T23:59:00Z", "2024-01-02T00:00:00Z"},
      {"TZ=UTC 1-10/3 * * * *", "2024-01-01T00:07:00Z", "2024-01-01T00:10:00Z"},
      {"TZ=UTC 1-10/3 * * * *", "2024-01-01T00:10:00Z", "2024-01-01T01:01:00Z"},
      {"TZ=UTC 5/15 * * * *", "2024-01-01T00:50:00Z", "2024-01-01T01:05:00Z"},
      {"TZ=UTC 0,30 9-17/4 * * *", "2024-01-01T13:30:00Z", "2024-01-01T17:00:00Z"},
      {"TZ=UTC 0,30 9-17/4 * * *", "2024-01-01T17:30:00Z", "2024-01-02T09:00:00Z"},
      {"TZ=UTC ? 0 1 1 *", "2024-01-01T00:05:00Z", "2024-01-01T00:06:00Z"},
      {"TZ=UTC 59 23 31 12 ?", "2024-01-01T00:00:00Z", "2024-12-31T23:59:00Z"},
      // Names in any letter case, in lists and ranges.
      {"TZ=UTC 0 0 * JAN mon", "2024-01-01T00:00:00Z", "2024-01-08T00:00:00Z"},
      {"TZ=UTC 0 12 * jan-Mar SAT,sun", "2024-03-30T12:00:00Z", "2024-03-31T12:00:00Z"},
      {"TZ=UTC 0 12 * jan-Mar SAT,sun", "2024-03-31T12:00:00Z", "2025-01-04T12:00:00Z"},
      {"TZ=UTC 0 0 1 Feb-dec/5 *", "2024-02-01T00:00:00Z", "2024-07-01T00:00:00Z"},
      // Day of month and day of week: either one when both are restricted.
      {"TZ=UTC 0 0 13 * 5", "2024-10-11T00:00:00Z", "2024-10-13T00:00:00Z"},
      {"TZ=UTC 0 0 13 * 5", "2024-10-13T00:00:00Z", "2024-10-18T00:00:00Z"},
      {"TZ=UTC 0 0 30 2 mon", "2024-01-30T00:00:00Z", "2024-02-05T00:00:00Z"},
      // ...only the restricted one when the other is "*" or "?".
      {"TZ=UTC 0 0 13 * *", "2024-10-11T00:00:00Z", "2024-10-13T00:00:00Z"},
      {"TZ=UTC 0 0 13 * ?", "2024-10-13T00:00:00Z", "2024-11-13T00:00:00Z"},
      {"TZ=UTC 0 0 * * 5", "2024-10-11T00:00:00Z", "2024-10-18T00:00:00Z"},
      {"TZ=UTC 0 0 ? * fri", "2024-10-11T00:00:00Z", "2024-10-18T00:00:00Z"},
      // "*/1" is still unrestricted, "*/10" is not.
      {"TZ=UTC 0 0 */1 * 1", "2024-10-01T00:00:00Z", "2024-10-07T00:00:00Z"},
      {"TZ=UTC 0 0 */10 * *", "2024-02-21T00:00:00Z", "2024-03-01T00:00:00Z"},
      {"TZ=UTC 0 0 */10 * 1", "2024-10-01T00:00:00Z", "2024-10-07T00:00:00Z"},
      // 29 February: every four years, but 2100 is no leap year.
      {"TZ=UTC 0 0 29 2 *", "2024-03-01T00:00:00Z", "2028-02-29T00:00:00Z"},
      {"TZ=UTC 0 0 29 2 *", "2096-03-01T00:00:00Z", "2104-02-29T00:00:00Z"},
      // Descriptors.
      {"TZ=UTC @yearly", "2024-05-05T10:00:00Z", "2025-01-01T00:00:00Z"},
      {"TZ=UTC @annually", "2024-12-31T23:59:59Z", "2025-01-01T00:00:00Z"},
      {"TZ=UTC @monthly", "2024-01-31T12:00:00Z", "2024-02-01T00:00:00Z"},
      {"TZ=UTC @weekly", "2024-10-09T00:00:00Z", "2024-10-13T00:00:00Z"},
      {"TZ=UTC @daily", "2024-10-09T10:00:00Z", "2024-10-10T00:00:00Z"},
      {"TZ=UTC @midnight", "2024-10-10T00:00:00Z", "2024-10-11T00:00:00Z"},
      {"TZ=UTC @hourly", "2024-10-09T10:00:30Z", "2024-10-09T11:00:00Z"},
      {"CRON_TZ=Asia/Tokyo @daily", "2024-10-09T10:00:00Z", "2024-10-10T00:00:00+09:00"},
      // @every counts from the whole second; delays are whole seconds, at least one.
      {"@every 90s", "2024-01-01T00:00:00.7Z", "2024-01-01T00:01:30Z"},
      {"@every 1h30m", "2024-01-01T10:00:00Z", "2024-01-01T11:30:00Z"},
      {"@every 1500ms", "2024-01-01T10:00:00.25Z", "2024-01-01T10:00:01Z"},
      {"@every 100ms", "2024-01-01T10:00:00Z", "2024-01-01T10:00:01Z"},
      {"TZ=Asia/Tokyo @every 2m", "2024-01-01T10:00:00Z", "2024-01-01T10:02:00Z"},
      // Zones: strictly after, in the zone's wall time.
      {"TZ=Asia/Tokyo 0 9 * * *", "2024-01-01T00:00:00Z", "2024-01-02T09:00:00+09:00"},
      {"CRON_TZ=Asia/Tokyo 0 9 * * *", "2023-12-31T23:59:00Z", "2024-01-01T09:00:00+09:00"},
      {"  TZ=UTC\t0   0  * * *  ", "2024-01-01T00:00:00Z", "2024-01-02T00:00:00Z"},
      // Spring forward in New York (2024-03-10, 02:00 EST becomes 03:00 EDT): a skipped wall
      // time does not fire that day; the offset changes under a daily job.
      {"TZ=America/New_York 30 2 * * *", "2024-03-09T02:30:00-05:00", "2024-03-11T02:30:00-04:00"},
      {"CRON_TZ=America/New_York 0 9 * * *", "2024-03-09T09:00:00-05:00",
       "2024-03-10T09:00:00-04:00"},
      {"TZ=America/New_York */15 * * * *", "2024-03-10T01:45:00-05:00",
       "2024-03-10T03:00:00-04:00"},
      {"TZ=America/New_York 0 * * * *", "2024-03-10T01:00:00-05:00", "2024-03-10T03:00:00-04:00"},
      // Fall back (2024-11-03, 02:00 EDT becomes 01:00 EST): a repeated wall time fires once, at
      // its first occurrence, unless the hour field is "*": then at both.
      {"TZ=America/New_York 30 1 * * *", "2024-11-03T00:00:00-04:00", "2024-11-03T01:30:00-04:00"},
      {"TZ=America/New_York 30 1 * * *", "2024-11-03T01:30:00-04:00", "2024-11-04T01:30:00-05:00"},
      {"TZ=America/New_York 30 1 * * *", "2024-11-03T01:10:00-05:00", "2024-11-04T01:30:00-05:00"},
      {"TZ=America/New_York */30 * * * *", "2024-11-03T01:30:00-04:00",
       "2024-11-03T01:00:00-05:00"},
      {"TZ=America/New_York */30 * * * *", "2024-11-03T01:10:00-05:00",
       "2024-11-03T01:30:00-05:00"},
      {"TZ=America/New_York */30 * * * *", "2024-11-03T01:30:00-05:00",
       "2024-11-03T02:00:00-05:00"},
      {"TZ=America/New_York 10 * * * *", "2024-11-03T01:20:00-04:00", "2024-11-03T01:10:00-05:00"},
      {"TZ=America/New_York 10 * * * *", "2024-11-03T00:50:00-04:00", "2024-11-03T01:10:00-04:00"},
      {"TZ=America/New_York @daily", "2024-11-03T00:00:00-04:00", "2024-11-04T00:00:00-05:00"},
      {"TZ=America/New_York @daily", "2024-11-02T00:00:00-04:00", "2024-11-03T00:00:00-04:00"},
      // Southern hemisphere: Sydney springs forward on 2024-10-06 from 02:00 to 03:00.
      {"TZ=Australia/Sydney 30 2 * * *", "2024-10-05T03:00:00+10:00", "2024-10-07T02:30:00+11:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.expr) + " after " + c.after);
    Result<std::shared_ptr<const Schedule>> s = ParseSchedule(c.expr);
    ASSERT_OK(s) << s.error().message();
    const absl::Time got = (*s)->Next(At(c.after));
    const absl::Time want = At(c.want);
    EXPECT_EQ(got, want) << "got " << Show(got, "America/New_York") << ", want "
                         << Show(want, "America/New_York");
  }
}

// A schedule's activations follow one another: Next(Next(t)) walks them in order, which is how
// the scheduler uses it across a fall-back night.
TEST(ScheduleTest, WalksAcrossFallBack) {
  Result<std::shared_ptr<const Schedule>> s = ParseSchedule("TZ=America/New_York 0,30 0-3 * * *");
  ASSERT_OK(s) << s.error().message();
  // Each wall time appears once, although 01:00 and 01:30 occur twice that night. The step from
  // 01:30-04:00 to 02:00-05:00 therefore spans 90 real minutes, from 05:30Z to 07:00Z, instead of
  // 30.
  const char* want[] = {
      "2024-11-03T00:30:00-04:00", "2024-11-03T01:00:00-04:00", "2024-11-03T01:30:00-04:00",
      "2024-11-03T02:00:00-05:00", "2024-11-03T02:30:00-05:00", "2024-11-03T03:00:00-05:00",
      "2024-11-03T03:30:00-05:00", "2024-11-04T00:00:00-05:00",
  };
  // Midnight itself matches the expression, but Next is strictly after its argument, so the walk
  // begins at 00:30.
  absl::Time t = At("2024-11-03T00:00:00-04:00");
  for (const char* w : want) {
    SCOPED_TRACE(w);
    // Each result becomes the next argument, so one wrong step also shifts the steps after it; the
    // first failure is the one to look at.
    t = (*s)->Next(t);
    EXPECT_EQ(t, At(w)) << Show(t, "America/New_York");
  }
}

// How a change of the clock bears on an activation, as the schedule preview shows it.
TEST(ScheduleTest, ClockChangeOfAnActivation) {
  struct Case {
    const char* expr;
    const char* prev;
    const char* at;
    ClockChange want;
  };
  const Case cases[] = {
      // Fall back in New York (2027-11-07): both occurrences of 01:55 are repeated wall times.
      {"TZ=America/New_York 55 * * * *", "2027-11-07T00:55:00-04:00", "2027-11-07T01:55:00-04:00",
       ClockChange::kRepeated},
      {"TZ=America/New_York 55 * * * *", "2027-11-07T01:55:00-04:00", "2027-11-07T01:55:00-05:00",
       ClockChange::kRepeated},
      {"TZ=America/New_York 55 * * * *", "2027-11-07T01:55:00-05:00", "2027-11-07T02:55:00-05:00",
       ClockChange::kNone},
      // Spring forward (2027-03-14): 02:30 is skipped, so the next day's run follows the gap.
      {"TZ=America/New_York 30 2 * * *", "2027-03-13T02:30:00-05:00", "2027-03-15T02:30:00-04:00",
       ClockChange::kAfterSkipped},
      {"TZ=America/New_York 55 * * * *", "2027-03-14T01:55:00-05:00", "2027-03-14T03:55:00-04:00",
       ClockChange::kAfterSkipped},
      // The gap holds no wall time this schedule matches.
      {"TZ=America/New_York 0 9 * * *", "2027-03-13T09:00:00-05:00", "2027-03-14T09:00:00-04:00",
       ClockChange::kNone},
      {"TZ=UTC 55 * * * *", "2027-11-07T05:55:00Z", "2027-11-07T06:55:00Z", ClockChange::kNone},
      {"@every 1h", "2027-11-07T05:55:00Z", "2027-11-07T06:55:00Z", ClockChange::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.expr) + " at " + c.at);
    Result<std::shared_ptr<const Schedule>> s = ParseSchedule(c.expr);
    ASSERT_OK(s) << s.error().message();
    EXPECT_EQ((*s)->ChangeAt(At(c.prev), At(c.at)), c.want);
  }
}

// Without a zone prefix the local zone applies, as TZ names it when the expression is parsed.
TEST(ScheduleTest, LocalZoneFromEnvironment) {
  const char* old = std::getenv("TZ");
  // The value is copied before setenv runs, because the pointer from getenv may no longer be valid
  // once the environment changes. An unset variable is kept apart from an empty one, so that it
  // can be unset again below.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ASSERT_EQ(setenv("TZ", "Europe/Berlin", 1), 0);
  Result<std::shared_ptr<const Schedule>> s = ParseSchedule("0 3 * * *");
  // TZ is restored before the assertion that follows, since a failed ASSERT returns from the test
  // at once and would leave Berlin's zone in force for later tests.
  if (saved) {
    setenv("TZ", saved->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  ASSERT_OK(s) << s.error().message();
  // Next runs after TZ has been put back, so these checks also show that the schedule keeps the
  // zone found at parse time. July and December expect different offsets, +02:00 and +01:00, for
  // the same 03:00 wall time, which a fixed offset could not give.
  EXPECT_EQ((*s)->Next(At("2024-07-01T00:00:00Z")), At("2024-07-01T03:00:00+02:00"));
  EXPECT_EQ((*s)->Next(At("2024-12-01T00:00:00Z")), At("2024-12-01T03:00:00+01:00"));
}

// A caller's default zone (the CRON_TIMEZONE setting) stands for the local zone: expressions and
// descriptors that name no zone and those that name "Local" are read in it; a named zone wins, and
// "@every" has no zone at all.
TEST(ScheduleTest, DefaultZoneOfTheCaller) {
  // An offset that is not a whole hour makes a mix-up with another zone show in the minutes. The
  // reference time 12:00Z is 17:45 there, so the next 09:00 falls on 2 January at 03:15Z, and the
  // next midnight is 18:15Z on 1 January.
  absl::TimeZone kathmandu;  // +05:45
  ASSERT_TRUE(absl::LoadTimeZone("Asia/Kathmandu", &kathmandu));
  struct Case {
    const char* expr;
    const char* want;
  } cases[] = {
      {"0 9 * * *", "2024-01-02T03:15:00Z"},
      {"CRON_TZ=Local 0 9 * * *", "2024-01-02T03:15:00Z"},
      {"TZ=UTC 0 9 * * *", "2024-01-02T09:00:00Z"},
      {"@daily", "2024-01-01T18:15:00Z"},
      {"@every 90s", "2024-01-01T12:01:30Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    auto s = ParseSchedule(c.expr, kathmandu);
    ASSERT_OK(s);
    EXPECT_EQ((*s)->Next(At("2024-01-01T12:00:00Z")), At(c.want));
  }
}

TEST(ScheduleTest, Refusals) {
  struct Case {
    const char* expr;
    const char* error;
  };
  // Field errors quote the whole field and then the part at fault, as "1,5-70" with 70 shows. The
  // count error lists only the fields, without the zone prefix. "feb-apr/2" holds months 2 and 4,
  // neither with a 31st, so nothing can match. "-1" is a range without its start, not a negative
  // number. The zone rows cover names that the character check turns away, such as an absolute
  // path or one with dots or a colon, and one, "Mars/Olympus", that passes it but names no zone.
  const Case cases[] = {
      {"", "empty cron expression"},
      {" \t ", "empty cron expression"},
      {"0 0 * * * *", "expected exactly 5 fields, found 6: [0 0 * * * *]"},
      {"TZ=UTC 0 0 * * * *", "expected exactly 5 fields, found 6: [0 0 * * * *]"},
      {"* * * *", "expected exactly 5 fields, found 4: [* * * *]"},
      {"0 0 30 2 *",
       "cron expression \"0 0 30 2 *\" never matches: none of its months has any of its days of "
       "month"},
      {"0 0 31 4,6,9,11 ?",
       "cron expression \"0 0 31 4,6,9,11 ?\" never matches: none of its months has any of its "
       "days of month"},
      {"0 0 31 feb-apr/2 *",
       "cron expression \"0 0 31 feb-apr/2 *\" never matches: none of its months has any of its "
       "days of month"},
      {"60 * * * *", "invalid minute field \"60\": 60 is above the maximum 59"},
      {"* 24 * * *", "invalid hour field \"24\": 24 is above the maximum 23"},
      {"* * 0 * *", "invalid day-of-month field \"0\": 0 is below the minimum 1"},
      {"* * 32 * *", "invalid day-of-month field \"32\": 32 is above the maximum 31"},
      {"* * * 13 *", "invalid month field \"13\": 13 is above the maximum 12"},
      {"* * * 0 *", "invalid month field \"0\": 0 is below the minimum 1"},
      {"* * * * 7", "invalid day-of-week field \"7\": 7 is above the maximum 6"},
      {"1,5-70 * * * *", "invalid minute field \"1,5-70\": 70 is above the maximum 59"},
      {"70/5 * * * *", "invalid minute field \"70/5\": 70 is above the maximum 59"},
      {"99999999999999999999 * * * *",
       "invalid minute field \"99999999999999999999\": 99999999999999999999 is above the "
       "maximum 59"},
      {"5-1 * * * *", "invalid minute field \"5-1\": range start 5 is beyond its end 1"},
      {"* * * dec-jan *", "invalid month field \"dec-jan\": range start 12 is beyond its end 1"},
      {"1-2-3 * * * *", "invalid minute field \"1-2-3\": too many hyphens in \"1-2-3\""},
      {"1/2/3 * * * *", "invalid minute field \"1/2/3\": too many slashes in \"1/2/3\""},
      {"*/0 * * * *", "invalid minute field \"*/0\": step must be a positive number, got \"0\""},
      {"*/x * * * *", "invalid minute field \"*/x\": step must be a positive number, got \"x\""},
      {"*/ * * * *", "invalid minute field \"*/\": step must be a positive number, got \"\""},
      {"-1 * * * *", "invalid minute field \"-1\": missing value"},
      {"1,,2 * * * *", "invalid minute field \"1,,2\": empty list item"},
      {"a * * * *", "invalid minute field \"a\": \"a\" is not a number"},
      {"* * * foo *", "invalid month field \"foo\": \"foo\" is not a number or a name"},
      {"* * * * jan", "invalid day-of-week field \"jan\": \"jan\" is not a number or a name"},
      {"* * * mon *", "invalid month field \"mon\": \"mon\" is not a number or a name"},
      {"* * * * monday",
       "invalid day-of-week field \"monday\": \"monday\" is not a number or a name"},
      {"@every 0", "@every needs a positive duration, got 0"},
      {"@every -5s", "@every needs a positive duration, got -5s"},
      {"@every", "invalid @every duration: time: invalid duration \"\""},
      {"@every abc", "invalid @every duration: time: invalid duration \"abc\""},
      {"@every 5", "invalid @every duration: time: missing unit in duration \"5\""},
      {"@everyday", "unrecognized descriptor: @everyday"},
      {"@fortnightly", "unrecognized descriptor: @fortnightly"},
      {"@daily 0", "unrecognized descriptor: @daily 0"},
      {"@DAILY", "unrecognized descriptor: @DAILY"},
      {"TZ=Mars/Olympus 0 0 * * *", "unknown time zone \"Mars/Olympus\""},
      {"TZ=/usr/share/zoneinfo/UTC 0 0 * * *", "unknown time zone \"/usr/share/zoneinfo/UTC\""},
      {"TZ=../zoneinfo/UTC 0 0 * * *", "unknown time zone \"../zoneinfo/UTC\""},
      {"TZ=file:UTC 0 0 * * *", "unknown time zone \"file:UTC\""},
      {"TZ= 0 0 * * *", "unknown time zone \"\""},
      {"TZ=America/New_York", "time zone \"America/New_York\" is not followed by a schedule"},
      {"CRON_TZ=UTC   ", "time zone \"UTC\" is not followed by a schedule"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    Result<std::shared_ptr<const Schedule>> s = ParseSchedule(c.expr);
    // Must be an ASSERT: the next line reads the error, which is there only when parsing failed.
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.error);
  }
}

}  // namespace
}  // namespace sc::cron
