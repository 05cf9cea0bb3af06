/*
 * Reads a job's retry and catch-up members into checked values and works out how long a retry
 * waits. ReadRetryPolicy builds the RetryPolicy that RetryWait takes, while CheckRunControl runs
 * the same readers and keeps just their errors. A job that passes the check is therefore one these
 * readers accept later.
 */
#include "internal/store/model/rerun_policy.h"

#include <algorithm>

#include "pkg/timeutil/duration.h"

namespace sc::model {

Result<RetryPolicy> ReadRetryPolicy(int64_t retries, std::string_view delay) {
  // Checked before the delay, so with both members bad the range error is the one reported.
  if (retries < 0 || retries > kMaxRetries) {
    return Error::Format("retries must be between 0 and %d, got %d", kMaxRetries, retries);
  }
  RetryPolicy policy;
  policy.retries = retries;
  if (delay.empty()) return policy;
  Result<absl::Duration> d = timeutil::ParseDuration(delay);
  if (!d.ok()) return d.error().Wrapf("invalid retryDelay \"%s\"", delay);
  // A retry at once would repeat a failure that needs a moment to clear, over and over.
  if (*d <= absl::ZeroDuration()) {
    return Error::Format("invalid retryDelay \"%s\": must be positive", delay);
  }
  policy.delay = std::min(*d, kMaxRetryDelay);
  return policy;
}

absl::Duration RetryWait(const RetryPolicy& policy, int64_t attempt) {
  absl::Duration wait = policy.delay;
  // With a delay of 20m, attempt 2 skips the loop and waits 20m, attempt 3 waits 40m, and attempt
  // 4 reaches 80m, which the last line cuts to 1h. Stopping at the cap keeps a large attempt
  // number from doubling on and on.
  for (int64_t i = 2; i < attempt && wait < kMaxRetryDelay; ++i) wait *= 2;
  return std::min(wait, kMaxRetryDelay);
}

Result<std::optional<absl::Duration>> CatchUpWindow(std::string_view text) {
  if (text.empty() || text == "none") return std::optional<absl::Duration>();
  Result<absl::Duration> d = timeutil::ParseDuration(text);
  if (!d.ok()) return d.error().Wrapf("invalid catchUp \"%s\"", text);
  if (*d <= absl::ZeroDuration()) {
    return Error::Format("invalid catchUp \"%s\": must be positive, or none", text);
  }
  return std::optional<absl::Duration>(*d);
}

Error CheckRunControl(const JobConfig& job) {
  if (auto timeout = RunTimeout(job.timeout); !timeout.ok()) return timeout.error();
  if (auto overlap = RunOverlap(job.overlap); !overlap.ok()) return overlap.error();
  if (auto retry = ReadRetryPolicy(job.retries, job.retry_delay); !retry.ok()) {
    return retry.error();
  }
  if (auto window = CatchUpWindow(job.catch_up); !window.ok()) return window.error();
  return Error();
}

}  // namespace sc::model
