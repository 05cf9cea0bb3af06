// Paces a data job's work so that, on average, it stays within a number of units (objects,
// documents) and of bytes per second: a job over production data must not take the capacity
// production traffic needs.
//
// Each start reserves its share of time (its units / units per second, or its bytes / bytes per
// second, whichever is longer) after the previous reservation; nothing is saved up while the job
// is idle, so there are no bursts. Safe for concurrent use, e.g. by a run's transfer threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"

namespace sc {

class RateLimit {
 public:
  // A limit of 0 is no limit of that kind.
  RateLimit(double units_per_second, int64_t bytes_per_second)
      : units_per_second_(units_per_second), bytes_per_second_(bytes_per_second) {}

  [[nodiscard]] bool Unlimited() const { return units_per_second_ <= 0 && bytes_per_second_ <= 0; }

  // Waits until work of `units` and `bytes` may start; the context's error when it ends first
  // (the reservation is then kept: a cancelled run starts nothing more anyway).
  Error Wait(const Context& ctx, double units, int64_t bytes = 0);

 private:
  using Clock = std::chrono::steady_clock;

  double units_per_second_;
  int64_t bytes_per_second_;
  std::mutex mu_;
  Clock::time_point next_{};  // when the next start may happen
};

}  // namespace sc
