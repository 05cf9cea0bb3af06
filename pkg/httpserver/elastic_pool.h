// A pool of reusable threads without an upper bound.
//
// A task goes to an idle thread when there is one and to a new thread otherwise, so a task that
// blocks for hours never delays another. Threads left idle for `idle_timeout` end. Safe for
// concurrent use.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "absl/time/time.h"

namespace sc {

class ElasticThreadPool {
 public:
  explicit ElasticThreadPool(absl::Duration idle_timeout = absl::Seconds(60));
  // Runs the tasks still queued, waits for every running task to return and joins all threads.
  ~ElasticThreadPool();

  ElasticThreadPool(const ElasticThreadPool&) = delete;
  ElasticThreadPool& operator=(const ElasticThreadPool&) = delete;

  // Queues a task. An exception escaping a task is swallowed; the thread lives on. After the
  // destructor has begun, tasks are dropped without running and false is returned.
  bool Submit(std::function<void()> task);

  // Threads alive now, and those of them waiting for work. For tests and diagnostics.
  size_t thread_count() const;
  size_t idle_count() const;

 private:
  void Loop();
  // Joins threads that ended on their own; called without the lock held.
  void JoinFinished();

  const absl::Duration idle_timeout_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  size_t idle_ = 0;                          // threads waiting on work_cv_; guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::unordered_map<std::thread::id, std::thread> threads_;  // guarded by mu_
  std::vector<std::thread> finished_;                         // guarded by mu_
};

}  // namespace sc
