/*
 * Books a call's time on a shared timeline under the mutex and sleeps after releasing it, so
 * waiters don't block other bookings.
 */
#include "pkg/ratelimit/rate_limit.h"

#include <algorithm>

#include "absl/time/time.h"

namespace sc {

Error RateLimit::Wait(const Context& ctx, double units, int64_t bytes) {
  if (Unlimited()) return ctx.Err();
  double seconds = 0;
  if (units_per_second_ > 0) seconds = units / units_per_second_;
  if (bytes_per_second_ > 0 && bytes > 0) {
    seconds =
        std::max(seconds, static_cast<double>(bytes) / static_cast<double>(bytes_per_second_));
  }
  Clock::time_point start;
  {
    std::lock_guard<std::mutex> lock(mu_);
    start = std::max(Clock::now(), next_);
    // At 10 units per second, three calls of 5 units made together start at 0, 0.5 and 1 s.
    next_ =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  }
  const auto wait = start - Clock::now();
  if (wait <= Clock::duration::zero()) return ctx.Err();
  return ctx.SleepFor(absl::FromChrono(wait));
}

}  // namespace sc
