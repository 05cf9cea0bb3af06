// The claim of one due run by a worker of a cluster. A plain value.
#pragma once

#include <cstdint>
#include <string>

#include "absl/time/time.h"
#include "internal/store/model/object_id.h"

namespace sc::model {

struct RunClaim {
  ObjectID job_config_id;
  absl::Time due_at = absl::UnixEpoch();  // the due time, millisecond precision
  std::string runner_id;                  // the worker that won it
  ObjectID execution_id;                  // the execution record it creates for the run
  // A retry of a failed run is claimed on its own; claims stored before retries are the first.
  int64_t attempt = 1;
  absl::Time claimed_at = absl::UnixEpoch();
};

}  // namespace sc::model
