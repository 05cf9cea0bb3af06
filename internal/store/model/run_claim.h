// The claim of one due run by a worker of a cluster. A plain value.
#pragma once

#include <string>

#include "absl/time/time.h"
#include "internal/store/model/object_id.h"

namespace sc::model {

struct RunClaim {
  ObjectID JobConfigID;
  absl::Time DueAt = absl::UnixEpoch();  // the due time, millisecond precision
  std::string RunnerID;                  // the worker that won it
  ObjectID ExecutionID;                  // the execution record it creates for the run
  absl::Time ClaimedAt = absl::UnixEpoch();
};

}  // namespace sc::model
