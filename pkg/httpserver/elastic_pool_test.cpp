/*
 * Runs ElasticThreadPool through Submit and watches its thread and idle counts: growth while tasks
 * block, reuse of idle threads, retirement, a throwing task, and draining on destruction. Gate
 * holds tasks inside the pool until a test lets them go, and Eventually polls for states that pool
 * threads reach in their own time. Promises and atomic counters carry results from the tasks back
 * to the test.
 */
#include "pkg/httpserver/elastic_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>

namespace sc {
namespace {

// Polls `pred` for up to 10 s: a guard against hanging, not a speed requirement.
template <typename Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check, for a condition that came true during the final sleep.
  return pred();
}

// A gate that tasks wait at until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitOpen() {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate is tested before the first wait, so a task that arrives after Open returns at
    // once. The result is false when 10 s pass with the gate still shut.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(ElasticThreadPoolTest, BlockedTasksNeverStarveNewOnes) {
  ElasticThreadPool pool;
  constexpr int kBlocked = 12;
  Gate gate;
  std::atomic<int> started{0};
  for (int i = 0; i < kBlocked; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      ++started;
      gate.WaitOpen();
    }));
  }
  // Every blocked task got a thread of its own, and one more task still runs at once.
  ASSERT_TRUE(Eventually([&] { return started.load() == kBlocked; }));
  std::promise<void> ran;
  ASSERT_TRUE(pool.Submit([&] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The gate is still shut, so the 12 blocked tasks hold 12 threads and the extra task needed a
  // 13th.
  EXPECT_GE(pool.thread_count(), static_cast<size_t>(kBlocked + 1));
  gate.Open();
}

TEST(ElasticThreadPoolTest, ReusesIdleThreads) {
  ElasticThreadPool pool;
  for (int i = 0; i < 20; ++i) {
    std::promise<void> done;
    ASSERT_TRUE(pool.Submit([&] { done.set_value(); }));
    done.get_future().wait();
    // The thread goes back to waiting; the next task must find it rather than start another.
    ASSERT_TRUE(Eventually([&] { return pool.idle_count() == 1; }));
  }
  EXPECT_EQ(pool.thread_count(), 1u);
}

TEST(ElasticThreadPoolTest, IdleThreadsRetireAndPoolKeepsWorking) {
  ElasticThreadPool pool(absl::Milliseconds(20));
  Gate gate;
  std::atomic<int> started{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      ++started;
      gate.WaitOpen();
    }));
  }
  ASSERT_TRUE(Eventually([&] { return started.load() == 3; }));
  EXPECT_EQ(pool.thread_count(), 3u);
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return pool.thread_count() == 0; }));
  // No thread is left at this point, so the task runs only if Submit starts a new one.
  std::promise<void> ran;
  ASSERT_TRUE(pool.Submit([&] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(ElasticThreadPoolTest, ExceptionsDoNotKillThreads) {
  ElasticThreadPool pool;
  std::promise<void> threw;
  ASSERT_TRUE(pool.Submit([&] {
    threw.set_value();
    throw std::runtime_error("boom");
  }));
  threw.get_future().wait();
  std::promise<void> ran;
  ASSERT_TRUE(pool.Submit([&] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(ElasticThreadPoolTest, DestructorRunsQueuedTasksAndWaits) {
  std::atomic<int> ran{0};
  {
    // The inner scope makes the destructor finish before the count is read; the counter is
    // declared outside it and outlives the tasks.
    ElasticThreadPool pool;
    for (int i = 0; i < 8; ++i) {
      ASSERT_TRUE(pool.Submit([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ++ran;
      }));
    }
  }
  EXPECT_EQ(ran.load(), 8);
}

}  // namespace
}  // namespace sc
