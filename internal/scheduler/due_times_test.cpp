#include "internal/scheduler/due_times.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/cron/clock.h"
#include "pkg/cron/scheduler.h"
#include "pkg/errors/testing.h"
#include "pkg/timeutil/timeutil.h"

namespace sc::scheduler {
namespace {

absl::Time At(const char* rfc3339) {
  absl::Time t;
  std::string err;
  EXPECT_TRUE(absl::ParseTime(absl::RFC3339_full, rfc3339, &t, &err)) << err;
  return t;
}

TEST(DueTimesTest, FollowTheWorkersRules) {
  const absl::Time now = At("2024-03-09T10:07:30.25Z");
  struct Case {
    std::string type, value;
    std::vector<std::string> want;  // in UTC with milliseconds
    std::string error;              // when set, the refusal
  };
  const Case cases[] = {
      {"interval", "90s", {"2024-03-09T10:09:00.250Z", "2024-03-09T10:10:30.250Z"}, ""},
      // Below a second the worker runs it once a second.
      {"interval", "200ms", {"2024-03-09T10:07:31.250Z", "2024-03-09T10:07:32.250Z"}, ""},
      {"interval", "0s", {}, "invalid scheduleValue: interval must be positive, got 0s"},
      {"interval", "-1m", {}, "invalid scheduleValue: interval must be positive, got -1m0s"},
      {"interval", "1d", {}, "invalid scheduleValue: time: unknown unit \"d\" in duration \"1d\""},
      {"interval", "", {}, "invalid scheduleValue: time: invalid duration \"\""},
      {"cron", "TZ=UTC */15 * * * *", {"2024-03-09T10:15:00.000Z", "2024-03-09T10:30:00.000Z"}, ""},
      // The zone the expression names: 09:00 in Tokyo is midnight UTC.
      {"cron",
       "CRON_TZ=Asia/Tokyo 0 9 * * *",
       {"2024-03-10T00:00:00.000Z", "2024-03-11T00:00:00.000Z"},
       ""},
      // Spring forward in New York on 2024-03-10: 02:30 does not exist that day.
      {"cron",
       "TZ=America/New_York 30 2 * * *",
       {"2024-03-11T06:30:00.000Z", "2024-03-12T06:30:00.000Z"},
       ""},
      {"cron", "0 0 30 2 *", {}, "<any>"},
      {"cron",
       "0 0 * * * *",
       {},
       "invalid scheduleValue: expected exactly 5 fields, found 6: [0 0 * * * *]"},
      {"manual", "", {}, ""},
      {"weekly", "mon", {}, "invalid scheduleType: must be manual, interval or cron"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.value);
    auto due = NextDueTimes(c.type, c.value, now, static_cast<int>(c.want.size()));
    if (!c.error.empty()) {
      ASSERT_FALSE(due.ok());
      EXPECT_TRUE(due.error().message().starts_with("invalid scheduleValue: ") ||
                  due.error().message().starts_with("invalid scheduleType: "))
          << due.error().message();
      if (c.error != "<any>") {
        EXPECT_EQ(due.error().message(), c.error);
      }
      continue;
    }
    ASSERT_OK(due);
    std::vector<std::string> got;
    for (absl::Time t : *due) got.push_back(timeutil::FormatRFC3339Millis(t, absl::UTCTimeZone()));
    EXPECT_EQ(got, c.want);
  }
}

// The preview's first time is the one the scheduler itself computes when the worker registers
// the job outside a cluster, and the following ones are its next due times.
TEST(DueTimesTest, AgreeWithTheScheduler) {
  const absl::Time start = At("2024-03-09T10:07:30.25Z");
  struct Case {
    std::string type, value;
  };
  const Case cases[] = {
      {"interval", "45s"}, {"cron", "TZ=Europe/Paris 5 */2 * * *"}, {"cron", "@every 10m"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.value);
    auto clock = std::make_shared<cron::FakeClock>(start);
    cron::SchedulerOptions options;
    options.clock = clock;
    cron::Scheduler scheduler(options);
    auto preview = NextDueTimes(c.type, c.value, start, 3);
    ASSERT_OK(preview);
    ASSERT_EQ(preview->size(), 3u);
    Result<cron::TaskId> id = Error::New("no task added yet");
    if (c.type == "interval") {
      auto every = ReadInterval(c.value);
      ASSERT_OK(every);
      id = scheduler.AddIntervalDue(every->every, std::nullopt, [](absl::Time) {});
    } else {
      auto schedule = cron::ParseSchedule(c.value);
      ASSERT_OK(schedule);
      id = scheduler.AddScheduleDue(*schedule, [](absl::Time) {});
    }
    ASSERT_OK(id);
    EXPECT_EQ(scheduler.NextRun(*id), (*preview)[0]);
    // What the scheduler computes once that due time has come and gone.
    ASSERT_OK(scheduler.Start());
    for (size_t i = 1; i < preview->size(); ++i) {
      clock->Advance((*preview)[i - 1] - clock->Now());
      ASSERT_TRUE(clock->AwaitSleeper());
      EXPECT_EQ(scheduler.NextRun(*id), (*preview)[i]) << i;
    }
    EXPECT_OK(scheduler.Shutdown());
  }
}

}  // namespace
}  // namespace sc::scheduler
