// A job configuration: which handler runs, whether and when it is scheduled, with which default
// parameters, and how its last run went. A plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "internal/store/model/object_id.h"
#include "internal/store/model/words.h"
#include "pkg/errors/errors.h"

namespace sc::model {

struct JobConfig {
  ObjectID id;  // zero until stored
  std::string name;
  std::string handler_key;
  bool enabled = false;
  std::string schedule_type;   // "manual", "interval" or "cron"
  std::string schedule_value;  // a duration text or a cron expression
  std::string default_params;  // JSON text, never parsed by the store
  // How long one run may take, as duration text ("90s"); empty: no limit. See RunTimeout.
  std::string timeout;
  // What a run does while another run of the job goes: "allow" (or empty), "forbid" or
  // "replace". See RunOverlap.
  std::string overlap;
  // Scheduled runs that fail are run again this many times (0 to 10), first after `retry_delay`
  // (duration text; empty: 10s), doubling per attempt. See rerun_policy.h.
  int64_t retries = 0;
  std::string retry_delay;
  // Due times missed while no worker ran: "" or "none" (not run), or a window ("1h") within
  // which the last of them is run once at the worker's start. See rerun_policy.h.
  std::string catch_up;
  // The job's own alert rules, a JSON object as text (see alerts::ParseJobRules); empty: the
  // global defaults.
  std::string alerts;
  std::string last_status;  // "idle", "success" or "failed"
  std::optional<absl::Time> last_run_at;
  std::optional<absl::Time> next_run_at;
  // Why the worker cannot schedule the job (an unknown handler, an unusable schedule), as the
  // worker last found; empty while it can. Written by the worker only.
  std::string schedule_error;
  // When the job was last created, enabled or given another schedule, by the database server's
  // clock: no due time from before it is run. None in records from before it was kept.
  std::optional<absl::Time> schedule_since;
  absl::Time created_at = absl::UnixEpoch();
  absl::Time updated_at = absl::UnixEpoch();
};

// A stored job that cannot be decoded: its id as stored (the hexadecimal form of an ObjectID, or
// a description of another value) and why.
struct UnreadableJob {
  std::string id;
  Error error;
};

// What a read of many jobs found: the jobs, and those it had to leave out.
struct JobConfigBatch {
  std::vector<JobConfig> jobs;
  std::vector<UnreadableJob> unreadable;
};

// The dashboard's figures about jobs.
struct JobCounts {
  int64_t total = 0;
  int64_t enabled = 0;
  int64_t last_failed = 0;  // last status exactly "failed"
};

// The run time limit a job's `timeout` text gives: none for an empty text, otherwise a positive
// duration; "invalid timeout \"<text>\": <cause>" for text that is not one.
[[nodiscard]] Result<std::optional<absl::Duration>> RunTimeout(std::string_view text);

// The overlap policy a job's `overlap` text gives: allow for an empty text; "invalid overlap
// \"<text>\": must be allow, forbid or replace" for any other word.
[[nodiscard]] Result<OverlapPolicy> RunOverlap(std::string_view text);

// A new, disabled, idle job with the given name and handler key, created and updated now.
JobConfig NewJobConfig(std::string name, std::string handler_key);

}  // namespace sc::model
