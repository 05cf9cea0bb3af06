#include "internal/instance/periodic.h"

namespace sc::instance {

Periodic::Periodic(absl::Duration every, std::function<void(const Context&)> fn) {
  thread_ = std::thread([this, every, fn = std::move(fn)] {
    for (;;) {
      fn(run_.first);
      std::unique_lock<std::mutex> lock(mu_);
      if (wake_.wait_for(lock, absl::ToChronoNanoseconds(every), [&] { return stopping_; })) {
        return;
      }
    }
  });
}

void Periodic::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  run_.second();
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace sc::instance
