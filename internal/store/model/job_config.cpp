/*
 * Builds the starting value of a job configuration in memory.
 */
#include "internal/store/model/job_config.h"

#include "absl/time/clock.h"
#include "internal/store/model/words.h"

namespace sc::model {

JobConfig NewJobConfig(std::string name, std::string handler_key) {
  JobConfig job;
  job.Name = std::move(name);
  job.HandlerKey = std::move(handler_key);
  job.LastStatus = Word(RunStatus::kIdle);
  // One clock reading fills both times, so they start out equal.
  job.CreatedAt = job.UpdatedAt = absl::Now();
  return job;
}

}  // namespace sc::model
