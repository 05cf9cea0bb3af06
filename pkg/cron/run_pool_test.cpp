#include "pkg/cron/run_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "pkg/errors/testing.h"

namespace sc::cron {
namespace {

constexpr absl::Duration kPatience = absl::Seconds(20);

// Every job waits until all of them have started, which only an unbounded pool allows.
TEST(RunPoolTest, RunsAllJobsConcurrently) {
  constexpr int kJobs = 64;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  int timed_out = 0;
  RunPool pool(absl::Milliseconds(100));
  for (int round = 0; round < 2; ++round) {  // the second round reuses idle threads
    SCOPED_TRACE(round);
    {
      std::lock_guard<std::mutex> lock(mu);
      started = 0;
    }
    for (int i = 0; i < kJobs; ++i) {
      ASSERT_OK(pool.Submit([&] {
                        std::unique_lock<std::mutex> lock(mu);
                        ++started;
                        cv.notify_all();
                        if (!cv.wait_for(lock, absl::ToChronoNanoseconds(kPatience),
                                         [&] { return started >= kJobs; })) {
                          ++timed_out;
                        }
                      })
                      );
    }
    EXPECT_EQ(pool.WaitForRunning(kPatience), 0);
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(started, kJobs);
    EXPECT_EQ(timed_out, 0);
  }
}

// With no idle time at all, workers try to end as soon as they finish, racing every hand-over;
// no job may be lost in that race.
TEST(RunPoolTest, NoJobLostWhenIdleWorkersExpire) {
  RunPool pool(absl::ZeroDuration());
  std::atomic<int> ran{0};
  constexpr int kJobs = 2000;
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_OK(pool.Submit([&] { ++ran; }));
    if (i % 100 == 99) {
      ASSERT_EQ(pool.WaitForRunning(kPatience), 0);
    }
  }
  EXPECT_EQ(pool.WaitForRunning(kPatience), 0);
  EXPECT_EQ(ran.load(), kJobs);
}

TEST(RunPoolTest, SurvivesThrowingJobsAndRefusesWorkWhenClosed) {
  RunPool pool;
  ASSERT_OK(pool.Submit([] { throw std::runtime_error("boom"); }));
  ASSERT_OK(pool.Submit([] { throw 1; }));
  EXPECT_EQ(pool.WaitForRunning(kPatience), 0);
  pool.Close();
  Error err = pool.Submit([] {});
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "run pool is closed");
}

}  // namespace
}  // namespace sc::cron
