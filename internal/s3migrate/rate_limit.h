// Paces the starts of a run's copies so that, on average, they stay within a number of objects
// and of bytes per second: a migration must not take the bandwidth production traffic needs.
//
// Each start reserves its share of time (1 / objects per second, or its bytes / bytes per
// second, whichever is longer) after the previous reservation; nothing is saved up while the run
// is idle, so there are no bursts. Safe for concurrent use by a run's transfer threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"

namespace sc::s3migrate {

class RateLimit {
 public:
  // A limit of 0 is no limit of that kind.
  RateLimit(double objects_per_second, int64_t bytes_per_second)
      : objects_per_second_(objects_per_second), bytes_per_second_(bytes_per_second) {}

  [[nodiscard]] bool Unlimited() const {
    return objects_per_second_ <= 0 && bytes_per_second_ <= 0;
  }

  // Waits until an object of `bytes` may start; the context's error when it ends first (the
  // reservation is then kept: a cancelled run starts nothing more anyway).
  Error Wait(const Context& ctx, int64_t bytes);

 private:
  using Clock = std::chrono::steady_clock;

  double objects_per_second_;
  int64_t bytes_per_second_;
  std::mutex mu_;
  Clock::time_point next_{};  // when the next start may happen
};

}  // namespace sc::s3migrate
