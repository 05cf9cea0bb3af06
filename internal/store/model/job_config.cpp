/*
 * Reads a job's timeout and overlap texts into typed values, with an empty text meaning the
 * default, and builds new job records in memory without storing them.
 */
#include "internal/store/model/job_config.h"

#include "absl/time/clock.h"
#include "internal/store/model/words.h"
#include "pkg/timeutil/duration.h"

namespace sc::model {

Result<std::optional<absl::Duration>> RunTimeout(std::string_view text) {
  // Success without a value: no limit is set, which callers must tell apart from an error.
  if (text.empty()) return std::optional<absl::Duration>();
  Result<absl::Duration> d = timeutil::ParseDuration(text);
  if (!d.ok()) return d.error().Wrapf("invalid timeout \"%s\"", text);
  // A limit of zero or less would end every run before it began.
  if (*d <= absl::ZeroDuration()) {
    return Error::Format("invalid timeout \"%s\": must be positive", text);
  }
  return std::optional<absl::Duration>(*d);
}

Result<OverlapPolicy> RunOverlap(std::string_view text) {
  if (text.empty()) return OverlapPolicy::kAllow;
  for (OverlapPolicy p : {OverlapPolicy::kAllow, OverlapPolicy::kForbid, OverlapPolicy::kReplace}) {
    // The match is exact, so "Forbid" falls through to the error.
    if (Word(p) == text) return p;
  }
  return Error::Format("invalid overlap \"%s\": must be allow, forbid or replace", text);
}

JobConfig NewJobConfig(std::string name, std::string handler_key) {
  JobConfig job;
  job.name = std::move(name);
  job.handler_key = std::move(handler_key);
  job.last_status = Word(RunStatus::kIdle);
  // One clock reading serves both times, so a new job starts with them equal.
  job.created_at = job.updated_at = absl::Now();
  return job;
}

}  // namespace sc::model
