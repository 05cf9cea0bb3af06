// The worker's retention of execution records (EXECUTION_RETENTION): deletes, in bounded batches,
// the finished executions created before the retention age and the full log files they name; at
// start and then once an hour, and a failed pass again within minutes. A record still "running"
// is kept however old. (The log files that no record names any more are the business of
// LogFileRetention.)
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "absl/time/time.h"
#include "internal/instance/periodic.h"
#include "internal/store/mongo/job_execution_store.h"
#include "pkg/context/context.h"
#include "pkg/log/log.h"

namespace sc::instance {

class RecordRetention {
 public:
  // Records per batch: one read of this many short records, then one delete.
  static constexpr int64_t kBatch = 500;

  RecordRetention(absl::Duration keep, std::shared_ptr<const mongo::JobExecutionStore> store,
                  std::string log_dir, std::shared_ptr<log::Logger> logger,
                  absl::Duration every = absl::Hours(1));
  ~RecordRetention() { Stop(); }
  RecordRetention(const RecordRetention&) = delete;
  RecordRetention& operator=(const RecordRetention&) = delete;

  // One pass at `now`: batches until no record older than the retention is left. Returns the
  // number of records deleted; the first failing store call ends the pass with its error.
  Result<int64_t> RunOnce(const Context& ctx, absl::Time now) const;

  // A pass now, then one every `every` (after a failed pass, sooner: see NextPassIn), on a
  // thread of its own until Stop. Called once.
  void Start();
  // Cancels a pass in progress (its store calls fail) and waits for the thread. Safe to call
  // more than once.
  void Stop();

 private:
  // One pass with its log records; returns the wait for the next.
  absl::Duration Pass(const Context& ctx);

  const absl::Duration keep_;
  const std::shared_ptr<const mongo::JobExecutionStore> store_;
  const std::string log_dir_;
  const std::shared_ptr<log::Logger> logger_;
  const absl::Duration every_;
  int failures_ = 0;  // passes failed in a row; used by the pass's thread alone
  std::unique_ptr<Periodic> periodic_;
};

// How long the retention waits for its next pass after `failures` passes in a row failed: `every`
// after a pass that succeeded; 1 minute after the first failure, twice as long after each further
// one, never longer than `every`.
absl::Duration NextPassIn(int failures, absl::Duration every);

}  // namespace sc::instance
