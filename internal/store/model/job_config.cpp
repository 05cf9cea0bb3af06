#include "internal/store/model/job_config.h"

#include "absl/time/clock.h"
#include "internal/store/model/words.h"
#include "pkg/timeutil/duration.h"

namespace sc::model {

Result<std::optional<absl::Duration>> RunTimeout(std::string_view text) {
  if (text.empty()) return std::optional<absl::Duration>();
  Result<absl::Duration> d = timeutil::ParseDuration(text);
  if (!d.ok()) return d.error().Wrapf("invalid timeout \"%s\"", text);
  // A limit of zero or less would end every run before it began.
  if (*d <= absl::ZeroDuration()) {
    return Error::Format("invalid timeout \"%s\": must be positive", text);
  }
  return std::optional<absl::Duration>(*d);
}

JobConfig NewJobConfig(std::string name, std::string handler_key) {
  JobConfig job;
  job.Name = std::move(name);
  job.HandlerKey = std::move(handler_key);
  job.LastStatus = Word(RunStatus::kIdle);
  job.CreatedAt = job.UpdatedAt = absl::Now();
  return job;
}

}  // namespace sc::model
