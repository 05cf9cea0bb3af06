// Meeting points for tests that hold threads at a known place: a gate they wait at until it
// opens, and a latch that opens at its n-th arrival. Waits give up after a minute, so that a
// regression fails its test instead of hanging it. For tests only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace sc::workpool_testing {

class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // True once the gate is open; false if it stayed shut for a minute.
  bool Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(1), [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Counts arrivals and opens its gate at the n-th.
class Latch {
 public:
  explicit Latch(int n) : left_(n) {}
  bool ArriveAndWait() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (--left_ == 0) gate_.Open();
    }
    return gate_.Wait();
  }

 private:
  std::mutex mu_;
  int left_;
  Gate gate_;
};

}  // namespace sc::workpool_testing
