#include "pkg/workpool/work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/errors/testing.h"
#include "pkg/workpool/gate_test_util.h"

namespace sc {
namespace {

using workpool_testing::Gate;
using workpool_testing::Latch;

// Longer than a gate gives up after, so that waiting for jobs outlasts any job of these tests.
constexpr absl::Duration kPatience = absl::Minutes(2);

// Polls `pred` for up to 10 s: a guard against hanging, not a speed requirement.
template <typename Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// Every job of every round runs. The jobs of a meeting round wait until all of them have
// started, which only an unbounded pool allows, and the rounds after the first find the threads
// of the one before idle. With no idle time at all, workers try to end as soon as they finish,
// racing every hand-over; no job may be lost in that race.
TEST(WorkPoolTest, RunsEveryJob) {
  struct Case {
    const char* name;
    absl::Duration idle_timeout;
    int rounds;
    int jobs;  // per round
    bool meet;
  };
  const Case cases[] = {
      {"the jobs of a round run all at once", absl::Milliseconds(100), 2, 64, true},
      {"idle workers expire as jobs are handed to them", absl::ZeroDuration(), 20, 100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkPool pool(c.idle_timeout);
    std::atomic<int> ran{0};
    std::atomic<int> never_met{0};
    for (int round = 0; round < c.rounds; ++round) {
      SCOPED_TRACE(round);
      Latch all(c.jobs);
      for (int i = 0; i < c.jobs; ++i) {
        EXPECT_OK(pool.Submit([&] {
          if (c.meet && !all.ArriveAndWait()) ++never_met;
          ++ran;
        }));
      }
      EXPECT_EQ(pool.WaitForRunning(kPatience), 0);
    }
    EXPECT_EQ(ran.load(), c.rounds * c.jobs);
    EXPECT_EQ(never_met.load(), 0);
  }
}

// Jobs blocked for as long as it takes hold a thread each, and a further job still runs at once.
// Once they end, their threads retire after the idle time, and the pool starts new ones.
TEST(WorkPoolTest, BlockedJobsNeverStarveNewOnesAndIdleThreadsRetire) {
  constexpr size_t kBlocked = 12;
  Gate gate;
  std::promise<size_t> alive;
  WorkPool pool(absl::Milliseconds(20));
  std::atomic<size_t> started{0};
  for (size_t i = 0; i < kBlocked; ++i) {
    ASSERT_OK(pool.Submit([&] {
      ++started;
      gate.Wait();
    }));
  }
  ASSERT_TRUE(Eventually([&] { return started.load() == kBlocked; }));
  EXPECT_EQ(pool.thread_count(), kBlocked);
  ASSERT_OK(pool.Submit([&] { alive.set_value(pool.thread_count()); }));
  std::future<size_t> seen = alive.get_future();
  ASSERT_EQ(seen.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(seen.get(), kBlocked + 1);

  gate.Open();
  ASSERT_TRUE(Eventually([&] { return pool.thread_count() == 0; }));
  EXPECT_EQ(pool.idle_count(), 0u);
  std::atomic<int> ran{0};
  ASSERT_OK(pool.Submit([&] { ++ran; }));
  EXPECT_EQ(pool.WaitForRunning(kPatience), 0);
  EXPECT_EQ(ran.load(), 1);
}

// A bounded pool runs at most its bound of jobs at once; the others wait and are told so. Jobs
// queued when the pool closes still run. (The scheduler's tests show the queue's order.)
TEST(WorkPoolTest, ABoundedPoolQueuesJobsBeyondItsThreads) {
  WorkPool pool(absl::Seconds(60), 2);
  Gate gate;
  std::mutex mu;
  std::vector<std::pair<int, bool>> ran;  // job, waited; guarded by mu
  std::atomic<int> started{0};
  for (int i = 0; i < 5; ++i) {
    ASSERT_OK(pool.Enqueue([&, i](bool waited) {
      ++started;
      gate.Wait();
      std::lock_guard<std::mutex> lock(mu);
      ran.emplace_back(i, waited);
    }));
  }
  ASSERT_TRUE(Eventually([&] { return started.load() == 2; }));
  EXPECT_EQ(pool.thread_count(), 2u);
  EXPECT_EQ(pool.queued_count(), 3u);
  pool.Close();
  gate.Open();
  EXPECT_EQ(pool.WaitForRunning(kPatience), 0);
  EXPECT_EQ(pool.queued_count(), 0u);
  EXPECT_LE(pool.thread_count(), 2u);
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(ran.size(), 5u);
  for (const auto& [job, waited] : ran) EXPECT_EQ(waited, job >= 2) << job;
}

TEST(WorkPoolTest, ReusesIdleThreads) {
  WorkPool pool;
  for (int i = 0; i < 20; ++i) {
    ASSERT_OK(pool.Submit([] {}));
    ASSERT_EQ(pool.WaitForRunning(kPatience), 0);
    // The thread is back to waiting; the next job must find it rather than start another.
    ASSERT_EQ(pool.idle_count(), 1u);
  }
  EXPECT_EQ(pool.thread_count(), 1u);
}

// Whatever a job throws is swallowed, and its thread goes on to run the next job.
TEST(WorkPoolTest, ThrowingJobsLeaveTheirThreadWorking) {
  struct Case {
    const char* name;
    std::function<void()> job;
  };
  const Case cases[] = {
      {"a std::exception", [] { throw std::runtime_error("boom"); }},
      {"anything else", [] { throw 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkPool pool;
    ASSERT_OK(pool.Submit(c.job));
    ASSERT_EQ(pool.WaitForRunning(kPatience), 0);
    EXPECT_EQ(pool.idle_count(), 1u);
    std::atomic<int> ran{0};
    ASSERT_OK(pool.Submit([&] { ++ran; }));
    ASSERT_EQ(pool.WaitForRunning(kPatience), 0);
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(pool.thread_count(), 1u);
  }
}

// WaitForRunning reports the jobs still running when its time-out passes. Shutdown refuses new
// jobs at once, lets those already submitted run, and waits for them however long they take.
TEST(WorkPoolTest, ShutdownRefusesNewJobsAndWaitsForRunningOnes) {
  constexpr int kJobs = 8;
  Gate gate;
  std::atomic<int> ended{0};
  std::atomic<int> extra{0};
  WorkPool pool;
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_OK(pool.Submit([&] {
      gate.Wait();
      ++ended;
    }));
  }
  EXPECT_EQ(pool.WaitForRunning(absl::Milliseconds(1)), kJobs);

  std::future<int> shut =
      std::async(std::launch::async, [&] { return pool.Shutdown(absl::InfiniteDuration()); });
  Error refused;
  ASSERT_TRUE(Eventually([&] {
    refused = pool.Submit([&] { ++extra; });
    return !refused.ok();
  }));
  EXPECT_EQ(refused.message(), "work pool is closed");
  // The jobs are still at the gate, so the shutdown is still waiting.
  EXPECT_NE(shut.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  gate.Open();
  EXPECT_EQ(shut.get(), 0);
  EXPECT_EQ(ended.load(), kJobs);
  // A second shutdown finds nothing left to wait for.
  EXPECT_EQ(pool.Shutdown(kPatience), 0);
}

}  // namespace
}  // namespace sc
