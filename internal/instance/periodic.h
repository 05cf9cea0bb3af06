// Chores repeated at an interval on a thread of their own: heartbeats, sweeps, retention passes.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "absl/time/time.h"
#include "pkg/context/context.h"

namespace sc::instance {

// Calls a function on a thread of its own, the first time at once, until Stop (or destruction).
// Stop cancels the context the function gets and waits for the thread.
class Periodic {
 public:
  // Every `every`.
  Periodic(absl::Duration every, std::function<void(const Context&)> fn);
  // Again after the wait that each call returns.
  explicit Periodic(std::function<absl::Duration(const Context&)> fn);
  ~Periodic() { Stop(); }
  Periodic(const Periodic&) = delete;
  Periodic& operator=(const Periodic&) = delete;
  void Stop();

 private:
  const std::pair<Context, Context::CancelFunc> run_ = Context::WithCancel(Context());
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace sc::instance
