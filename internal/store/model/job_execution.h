// One run of a job, scheduled or manual: created "running", completed once with the outcome.
// A plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "absl/time/time.h"
#include "internal/store/model/object_id.h"

namespace sc::model {

struct JobExecution {
  ObjectID ID;  // zero until stored
  ObjectID JobConfigID;
  std::string TriggerType;     // "schedule" or "manual"
  std::string Status;          // "running", "success" or "failed"
  std::string ParamsSnapshot;  // the parameter JSON text handed to the handler
  std::optional<absl::Time> StartedAt;
  std::optional<absl::Time> FinishedAt;
  int64_t DurationMs = 0;
  std::string ResultSummary;
  std::string ErrorMessage;
  std::string LogText;
  std::string LogFile;  // empty when the log fits the record
  absl::Time CreatedAt = absl::UnixEpoch();  // the epoch stands for "not set"
};

}  // namespace sc::model
