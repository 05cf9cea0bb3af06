#include "pkg/cron/offset_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace sc::cron {
namespace {

const absl::Time kStart = absl::FromUnixSeconds(1800000000);

TEST(OffsetClockTest, ReadsTheBaseClockPlusTheOffset) {
  auto base = std::make_shared<FakeClock>(kStart);
  OffsetClock clock(base);
  EXPECT_EQ(clock.Now(), kStart);
  clock.SetOffset(absl::Seconds(20));
  EXPECT_EQ(clock.Now(), kStart + absl::Seconds(20));
  EXPECT_EQ(clock.offset(), absl::Seconds(20));
  base->Advance(absl::Seconds(5));
  EXPECT_EQ(clock.Now(), kStart + absl::Seconds(25));
  clock.SetOffset(absl::Milliseconds(-1500));
  EXPECT_EQ(clock.Now(), kStart + absl::Milliseconds(3500));
}

// An alarm's deadline is a time of the offset clock: 20 s ahead, a deadline 25 s ahead of the
// base comes after 5 s of the base clock.
TEST(OffsetClockTest, AlarmsWaitForTheDeadlineOfTheOffsetClock) {
  auto base = std::make_shared<FakeClock>(kStart);
  OffsetClock clock(base);
  clock.SetOffset(absl::Seconds(20));
  bool returned = false;
  {
    std::unique_ptr<Alarm> alarm = clock.NewAlarm();
    std::thread t([&] {
      alarm->WaitUntil(kStart + absl::Seconds(25));
      returned = true;
    });
    ASSERT_TRUE(base->AwaitSleeper());
    base->Advance(absl::Seconds(5));
    t.join();
  }
  EXPECT_TRUE(returned);
  EXPECT_EQ(base->Now(), kStart + absl::Seconds(5));
}

// A change of the offset wakes a waiting alarm, whose owner then waits again for the deadline as
// it now falls; setting the same offset again wakes nobody.
TEST(OffsetClockTest, AChangeOfTheOffsetWakesWaitingAlarms) {
  auto base = std::make_shared<FakeClock>(kStart);
  OffsetClock clock(base);
  std::unique_ptr<Alarm> alarm = clock.NewAlarm();
  std::atomic<int> returns{0};
  std::thread t([&] {
    alarm->WaitUntil(kStart + absl::Hours(1));
    ++returns;
  });
  ASSERT_TRUE(base->AwaitSleeper());
  clock.SetOffset(absl::ZeroDuration());
  EXPECT_TRUE(base->AwaitSleeper());
  EXPECT_EQ(returns.load(), 0);
  clock.SetOffset(absl::Hours(2));
  t.join();
  EXPECT_EQ(returns.load(), 1);
  EXPECT_EQ(base->Now(), kStart);
}

}  // namespace
}  // namespace sc::cron
