// When a scheduled run happens again: retries of a failed run, and a run of the due times missed
// while no worker ran. Read from a job's members; pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "absl/time/time.h"
#include "internal/store/model/job_config.h"
#include "pkg/errors/errors.h"

namespace sc::model {

// The most retries a job may ask for.
inline constexpr int64_t kMaxRetries = 10;
// The wait before the first retry when a job names none.
inline constexpr absl::Duration kDefaultRetryDelay = absl::Seconds(10);
// The wait doubles per attempt up to this; a longer `retryDelay` is cut to it too.
inline constexpr absl::Duration kMaxRetryDelay = absl::Hours(1);

struct RetryPolicy {
  int64_t retries = 0;  // attempts after the first
  absl::Duration delay = kDefaultRetryDelay;
};

// The policy of `retries` (0 to kMaxRetries) and `retry_delay` (duration text, empty for the
// default; positive otherwise). Fails with "retries must be between 0 and 10, got <n>" or
// "invalid retryDelay \"<text>\": <cause>".
[[nodiscard]] Result<RetryPolicy> ReadRetryPolicy(int64_t retries, std::string_view delay);

// The wait before attempt `attempt` (2 for the first retry): the delay, doubled for every attempt
// after the second, at most kMaxRetryDelay.
[[nodiscard]] absl::Duration RetryWait(const RetryPolicy& policy, int64_t attempt);

// The window of `catch_up`: none for "" or "none" (missed due times are not run), otherwise a
// positive duration. Fails with "invalid catchUp \"<text>\": <cause>".
[[nodiscard]] Result<std::optional<absl::Duration>> CatchUpWindow(std::string_view text);

// Checks every run-control member of `job` (timeout, overlap, retries, retry delay, catch-up): the
// first error of the readers above, or none.
[[nodiscard]] Error CheckRunControl(const JobConfig& job);

}  // namespace sc::model
