/*
 * Checks LastMissedDue against a fixed `now`: first a table of readable schedules, each with a
 * last run, a window, an optional anchor and the due time expected, then two values that cannot be
 * read. The pinned time and zone keep the results independent of the host.
 */
#include "internal/scheduler/missed_runs.h"

#include <gtest/gtest.h>

#include "pkg/errors/testing.h"

namespace sc::scheduler {
namespace {

const absl::TimeZone kUTC = absl::UTCTimeZone();
// Half past the minute keeps `now` off the minute and hour grids, so an expected due time of
// 10:02:00 or 10:00:00 differs from `now` itself.
const absl::Time kNow = absl::FromCivil(absl::CivilSecond(2024, 5, 1, 10, 2, 30), kUTC);

// For the hourly rows, a last run 150 minutes back is 07:32:30, so 08:32:30 and 09:32:30 were
// missed. The later one is 30 minutes old: a window of 1 h admits it, one of 29 minutes does not.
// Anchored at the epoch, the same job is due on whole UTC hours, hence 10:00:00.
TEST(MissedRunsTest, TheLastMissedDueTimeWithinTheWindow) {
  const absl::Time epoch = absl::UnixEpoch();
  struct Case {
    const char* name;
    const char* type;
    const char* value;
    std::optional<absl::Time> since;
    absl::Duration window;
    std::optional<absl::Time> anchor;
    std::optional<absl::Time> want;
  } cases[] = {
      {"interval from the last run", "interval", "1h", kNow - absl::Minutes(150), absl::Hours(1),
       std::nullopt, kNow - absl::Minutes(30)},
      {"interval, the last missed one past the window", "interval", "1h", kNow - absl::Minutes(150),
       absl::Minutes(29), std::nullopt, std::nullopt},
      {"interval, none missed yet", "interval", "1h", kNow - absl::Minutes(59), absl::Hours(2),
       std::nullopt, std::nullopt},
      {"interval on the cluster's grid", "interval", "1h", kNow - absl::Minutes(150),
       absl::Hours(1), epoch, absl::FromCivil(absl::CivilHour(2024, 5, 1, 10), kUTC)},
      {"on the grid, the last run after the last due time", "interval", "1h",
       kNow - absl::Minutes(1), absl::Hours(1), epoch, std::nullopt},
      {"@every on the cluster's grid", "cron", "@every 1m", kNow - absl::Hours(1), absl::Minutes(1),
       epoch, absl::FromCivil(absl::CivilMinute(2024, 5, 1, 10, 2), kUTC)},
      {"cron", "cron", "30 9 * * *", kNow - absl::Hours(48), absl::Hours(1), std::nullopt,
       kNow - absl::Seconds(32 * 60 + 30)},
      {"cron, past the window", "cron", "30 9 * * *", kNow - absl::Hours(48), absl::Minutes(30),
       std::nullopt, std::nullopt},
      {"cron, ran since", "cron", "30 9 * * *", kNow - absl::Minutes(20), absl::Hours(1),
       std::nullopt, std::nullopt},
      {"cron every minute over a long window", "cron", "* * * * *", kNow - absl::Hours(24 * 30),
       absl::Hours(24 * 30), std::nullopt,
       absl::FromCivil(absl::CivilMinute(2024, 5, 1, 10, 2), kUTC)},
      {"never ran", "interval", "1m", std::nullopt, absl::Hours(1), std::nullopt, std::nullopt},
      {"manual", "manual", "", kNow - absl::Hours(5), absl::Hours(10), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MissedRunQuery q;
    q.type = c.type;
    q.value = c.value;
    q.since = c.since;
    q.now = kNow;
    q.window = c.window;
    q.anchor = c.anchor;
    // The table's cron expressions name no zone; without this, "30 9 * * *" would follow the
    // host's local zone.
    q.cron_zone = kUTC;
    Result<std::optional<absl::Time>> got = LastMissedDue(q);
    // Nothing missed is a success holding an empty optional, so success is asserted before the
    // value is compared.
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.want);
  }
}

TEST(MissedRunsTest, UnreadableSchedulesFail) {
  MissedRunQuery q;
  // `since` must be set and before `now`: otherwise the query returns an empty success before the
  // value is read, and no failure would show.
  q.since = kNow - absl::Hours(1);
  q.now = kNow;
  q.window = absl::Hours(1);
  q.type = "interval";
  q.value = "soon";
  EXPECT_FALSE(LastMissedDue(q).ok());
  q.type = "cron";
  // The minute field runs from 0 to 59, so 61 is refused by the cron parser.
  q.value = "61 * * * *";
  EXPECT_FALSE(LastMissedDue(q).ok());
}

}  // namespace
}  // namespace sc::scheduler
