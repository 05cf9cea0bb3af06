// One run of a job, scheduled or manual: created "running", completed once with the outcome.
// A plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "internal/store/model/json_object.h"
#include "internal/store/model/object_id.h"
#include "pkg/errors/errors.h"

namespace sc::model {

struct JobExecution {
  ObjectID id;  // zero until stored
  ObjectID job_config_id;
  std::string trigger_type;     // "schedule" or "manual"
  std::string status;           // "running", "success" or "failed"
  std::string params_snapshot;  // the parameter JSON text handed to the handler
  std::optional<absl::Time> started_at;
  std::optional<absl::Time> finished_at;
  int64_t duration_ms = 0;
  std::string result_summary;
  std::string error_message;
  std::string log_text;
  std::string log_file;                       // empty when the log fits the record
  absl::Time created_at = absl::UnixEpoch();  // the epoch stands for "not set"
  // The worker or api instance that runs it (its heartbeat's id); empty in records written
  // before runs carried it, and left out of the document while empty.
  std::string runner_id;
  // Set once someone asks for the run to be stopped while it runs; the process that runs it
  // polls for the request and cancels the run. Left out of the document while unset.
  std::optional<absl::Time> stop_requested_at;
  std::string stop_requested_by;  // the account that asked
  // Read, not stored: the members of the stored document whose values could not be read (of
  // another type than the record's), left empty; the rest of the record is as stored.
  std::vector<std::string> unreadable;
  // Which attempt of a scheduled run this is, and the first attempt's record: 0 (or 1) and zero
  // on first attempts, which leave both out of the document.
  int64_t attempt = 0;
  ObjectID first_attempt_id;
  // How far the run has come ({done, total, unit, rate, ...}), written while it runs and kept
  // at the end; empty for a run whose handler reports none.
  JsonObject progress;
  // The counts a data job ends with (and a URL rewrite's batch id); empty for other jobs.
  JsonObject result;
};

// A page of the execution history: the filters, and where the page starts.
struct ExecutionQuery {
  std::optional<ObjectID> job_id;  // only this job's executions
  std::string status;              // only executions of this status, when not empty
  std::string trigger;             // only executions of this trigger type, when not empty
  std::optional<absl::Time> from;  // only executions created at or after this
  std::optional<absl::Time> to;    // only executions created before this
  std::optional<ObjectID> before;  // the page after this execution, newest first
  int64_t limit = 50;
  // When positive, the page's total counts at most this many matches (see ExecutionPage), so
  // that a page costs about the same however long the history is; 0 counts them all.
  int64_t total_cap = 0;
};

// The failure of a page whose `before` names no execution.
extern const Error kUnknownExecution;  // "unknown execution"

struct ExecutionPage {
  std::vector<JobExecution> items;  // short forms: no parameters or log text
  int64_t total = 0;                // executions matching the filters, on every page
  // Set when more than the query's total_cap match: `total` is then that cap, not the number.
  bool total_capped = false;
  std::optional<ObjectID> next;  // `before` of the following page; none on the last
};

}  // namespace sc::model
