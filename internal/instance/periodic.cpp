/*
 * Calls the function on one thread that waits on a condition variable between calls, so the
 * interval runs from the end of one call to the start of the next.
 */
#include "internal/instance/periodic.h"

namespace sc::instance {

Periodic::Periodic(absl::Duration every, std::function<void(const Context&)> fn)
    : Periodic([every, fn = std::move(fn)](const Context& ctx) {
        fn(ctx);
        return every;
      }) {}

Periodic::Periodic(std::function<absl::Duration(const Context&)> fn) {
  thread_ = std::thread([this, fn = std::move(fn)] {
    for (;;) {
      const absl::Duration wait = fn(run_.first);
      std::unique_lock<std::mutex> lock(mu_);
      if (wake_.wait_for(lock, absl::ToChronoNanoseconds(wait), [&] { return stopping_; })) {
        return;
      }
    }
  });
}

void Periodic::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the lock, so the thread cannot miss it between testing the flag and falling
    // asleep.
    stopping_ = true;
  }
  run_.second();
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace sc::instance
