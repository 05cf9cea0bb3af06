// The narrow interfaces over the collection `job_configs`, one per role a consumer plays: the
// admin API (JobConfigLister), the worker's scheduling service (JobConfigStore), the start-up
// sync of job files (JobConfigUpserter) and the worker's live reload (JobConfigChanges). A run's
// road needs only JobConfigReader and JobRunStateWriter, which the first two share.
//
// Implementations (mongo::JobConfigStore, mongo::JobConfigChanges, the tests' fakes) are safe for
// concurrent use. Every operation takes the caller's context, so a request that goes away cancels
// the calls still to come. A lookup by id answers none, without an error, when no job has the id.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "internal/store/model/job_config.h"
#include "internal/store/model/object_id.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"

namespace sc::store {

class JobConfigReader {
 public:
  virtual ~JobConfigReader() = default;
  // The job as stored now, or none.
  virtual Result<std::optional<model::JobConfig>> GetByID(const Context& ctx,
                                                          const model::ObjectID& id) const = 0;
};

// One run-state write of a job (see JobRunStateWriter::UpdateRunState).
struct RunStateChange {
  model::ObjectID id;
  std::string status;
  std::optional<absl::Time> last_run_at;
  std::optional<absl::Time> next_run_at;
};

class JobRunStateWriter {
 public:
  virtual ~JobRunStateWriter() = default;
  // Records the outcome of a run; `last_run_at` is written only when given.
  Error UpdateRunState(const Context& ctx, const model::ObjectID& id, const std::string& status,
                       std::optional<absl::Time> last_run_at) const {
    return UpdateRunState(ctx, id, status, last_run_at, std::nullopt);
  }
  // As above, and in the same write moves the job's next run time forward to `next_run_at`
  // when given (never back, as AdvanceNextRunAt does): a scheduled run's state and the job's
  // following due time cost one write of the job.
  virtual Error UpdateRunState(const Context& ctx, const model::ObjectID& id,
                               const std::string& status, std::optional<absl::Time> last_run_at,
                               std::optional<absl::Time> next_run_at) const = 0;
  // UpdateRunState of several jobs at once, in as few round trips as the store can make them,
  // in order: the answer for each is what the single call would have given. Without a store's
  // own, one call each.
  virtual std::vector<Error> UpdateRunStates(const Context& ctx,
                                             const std::vector<RunStateChange>& changes) const {
    std::vector<Error> out;
    out.reserve(changes.size());
    for (const RunStateChange& c : changes) {
      out.push_back(UpdateRunState(ctx, c.id, c.status, c.last_run_at, c.next_run_at));
    }
    return out;
  }
};

// What the admin API does with jobs.
class JobConfigLister : public virtual JobConfigReader, public virtual JobRunStateWriter {
 public:
  // Inserts the job; fills in its id, creation and update times, "idle" for an empty status, and
  // the creation time as the start of its schedule when none is given.
  virtual Error Create(const Context& ctx, model::JobConfig& job) const = 0;
  // All jobs, most recently updated first.
  virtual Result<std::vector<model::JobConfig>> List(const Context& ctx) const = 0;
  // Sets the enabled flag; enabling also makes the update time the start of the job's schedule.
  virtual Error ToggleEnabled(const Context& ctx, const model::ObjectID& id,
                              bool enabled) const = 0;
  // Writes name, handler key, enabled flag, schedule and default parameters of the stored job
  // with the record's id, and the start of its schedule when the record gives one; sets the
  // record's update time. A missing job is no error.
  virtual Error Update(const Context& ctx, model::JobConfig& job) const = 0;
  // How many jobs there are, are enabled, and last ended "failed", counted by the store.
  virtual Result<model::JobCounts> Count(const Context& ctx) const = 0;
  // The jobs with these ids, with only id, name and schedule type; ids of no job are left out.
  virtual Result<std::vector<model::JobConfig>> Labels(
      const Context& ctx, const std::vector<model::ObjectID>& ids) const = 0;
  // Removes the job; its executions stay. Whether there was one. A live reload sees the job gone
  // by its id missing from AllIDs.
  virtual Result<bool> Delete(const Context& ctx, const model::ObjectID& id) const = 0;
};

// What the worker's scheduling service does with jobs.
class JobConfigStore : public virtual JobConfigReader, public virtual JobRunStateWriter {
 public:
  // The enabled jobs, most recently updated first.
  virtual Result<std::vector<model::JobConfig>> ListEnabled(const Context& ctx) const = 0;
  // Stores the next run time, or null when none is given.
  virtual Error UpdateNextRunAt(const Context& ctx, const model::ObjectID& id,
                                std::optional<absl::Time> next_run_at) const = 0;
  // Stores `next_run_at` only when the stored next run time is earlier or absent: the move on
  // after a due time, which every member of a cluster may send. Leaves the update time as it is.
  virtual Error AdvanceNextRunAt(const Context& ctx, const model::ObjectID& id,
                                 absl::Time next_run_at) const = 0;
  // Stores why the job cannot be scheduled (`scheduleError`); an empty text removes it. Leaves
  // the update time as it is.
  virtual Error SetScheduleError(const Context& ctx, const model::ObjectID& id,
                                 const std::string& error) const = 0;
};

// The one operation of the job-file sync.
class JobConfigUpserter {
 public:
  virtual ~JobConfigUpserter() = default;
  // Inserts a disabled, idle job for a new handler key; for a known one overwrites name,
  // schedule and default parameters and keeps everything else.
  virtual Error UpsertByHandlerKey(const Context& ctx, const model::JobConfig& job) const = 0;
};

// The reads a live reload makes.
class JobConfigChanges {
 public:
  virtual ~JobConfigChanges() = default;
  // Every job, enabled or not, written at or after `since`, oldest write first, and those that
  // could not be read.
  virtual Result<model::JobConfigBatch> ChangedSince(const Context& ctx,
                                                     absl::Time since) const = 0;
  // The ids of all jobs.
  virtual Result<std::vector<model::ObjectID>> AllIDs(const Context& ctx) const = 0;
};

}  // namespace sc::store
