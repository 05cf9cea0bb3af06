// The narrow interfaces over the collection `job_executions`: what a recorded run writes
// (JobExecutionStore, all the worker's scheduling service uses) and what the admin API reads and
// writes besides (JobExecutionLister).
//
// Implementations (mongo::JobExecutionStore, the tests' fakes) are safe for concurrent use. Every
// operation takes the caller's context. A lookup by id answers none, without an error, when no
// record has the id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "internal/store/model/job_execution.h"
#include "internal/store/model/object_id.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"

namespace sc::store {

class JobExecutionStore {
 public:
  virtual ~JobExecutionStore() = default;
  // Inserts the record; fills in its id, and its creation time when that was not set. A record
  // whose id the caller set and which is stored already counts as inserted, so that an insert
  // whose reply was lost may be sent again.
  virtual Error Create(const Context& ctx, model::JobExecution& exec) const = 0;
  // Writes the outcome fields of the record with the record's id; a missing record is no error.
  virtual Error UpdateResult(const Context& ctx, const model::JobExecution& exec) const = 0;
  // Create and UpdateResult of several records at once, in as few round trips as the store can
  // make them: the answer for each record, in order, is what the single call would have given
  // (its id and creation time filled in the same way). Without a store's own, one call each.
  virtual std::vector<Error> CreateMany(const Context& ctx,
                                        const std::vector<model::JobExecution*>& execs) const {
    std::vector<Error> out;
    out.reserve(execs.size());
    for (model::JobExecution* exec : execs) out.push_back(Create(ctx, *exec));
    return out;
  }
  virtual std::vector<Error> UpdateResults(
      const Context& ctx, const std::vector<const model::JobExecution*>& execs) const {
    std::vector<Error> out;
    out.reserve(execs.size());
    for (const model::JobExecution* exec : execs) out.push_back(UpdateResult(ctx, *exec));
    return out;
  }
  // The records among `ids` that carry a stop request, with id, runner and the account that
  // asked only: what a process asks in one round trip about all the runs it has going.
  virtual Result<std::vector<model::JobExecution>> StopRequested(
      const Context& ctx, const std::vector<model::ObjectID>& ids) const = 0;
  // Asks the runner of the record to stop it: stores the request (`by`, `at` in whole
  // milliseconds) while the record is "running" and carries none yet. Whether it was stored.
  virtual Result<bool> RequestStop(const Context& ctx, const model::ObjectID& id,
                                   const std::string& by, absl::Time at) const = 0;
  // The "running" records of `job`, with id, runner, start and stop request only: the runs of
  // the job going, or left by an instance that stopped.
  virtual Result<std::vector<model::JobExecution>> RunningOf(const Context& ctx,
                                                             const model::ObjectID& job) const = 0;
  // Writes the log so far and the progress of the record with the record's id while it is
  // "running"; a record that is missing or has its outcome already is left as it is, without an
  // error, so that a late write never hides an outcome.
  virtual Error UpdateLive(const Context& ctx, const model::JobExecution& exec) const = 0;
};

class JobExecutionLister : public virtual JobExecutionStore {
 public:
  virtual Result<std::optional<model::JobExecution>> GetByID(const Context& ctx,
                                                             const model::ObjectID& id) const = 0;
  // All executions, newest first, without parameters and log text.
  virtual Result<std::vector<model::JobExecution>> ListSummaries(const Context& ctx) const = 0;
  // One page of summaries with the filters' total; a `before` of no execution fails with
  // model::kUnknownExecution.
  virtual Result<model::ExecutionPage> Page(const Context& ctx,
                                            const model::ExecutionQuery& query) const = 0;
  // The number of executions that the query's job and status filters match (its page, limit
  // and cap aside), counted exactly.
  virtual Result<int64_t> CountMatching(const Context& ctx,
                                        const model::ExecutionQuery& query) const = 0;
  // The `n` newest summaries.
  virtual Result<std::vector<model::JobExecution>> Newest(const Context& ctx, int64_t n) const = 0;
  // Executions created strictly after `after`, of `status` when it is not empty.
  virtual Result<int64_t> CountCreatedAfter(const Context& ctx, absl::Time after,
                                            const std::string& status) const = 0;
  // The start time of the newest execution that has one.
  virtual Result<std::optional<absl::Time>> NewestStart(const Context& ctx) const = 0;
  // The executions created at or after `since`, of `job` when given, with id, status, creation,
  // start and finish times only.
  virtual Result<std::vector<model::JobExecution>> CreatedSince(
      const Context& ctx, absl::Time since, const std::optional<model::ObjectID>& job) const = 0;
  // Marks `exec` (its id, trigger, start and creation times) failed with `message` as error and
  // log text, finished at `at` (its start when that is later), while it is still "running": the
  // end of a run whose runner is gone. Whether it was running.
  virtual Result<bool> FailRunning(const Context& ctx, const model::JobExecution& exec,
                                   const std::string& message, absl::Time at) const = 0;
  // Every "running" record, with id, job, runner, start and stop request only: the runs going
  // anywhere, or left by an instance that stopped.
  virtual Result<std::vector<model::JobExecution>> Running(const Context& ctx) const = 0;
  // Whether no execution of `exec`'s job was created after it (ties in time by id).
  virtual Result<bool> IsNewestOfJob(const Context& ctx, const model::JobExecution& exec) const = 0;
  // The `n` newest successful executions of `job`, newest first, with id, creation, start and
  // finish times and duration only.
  virtual Result<std::vector<model::JobExecution>> LastSucceeded(const Context& ctx,
                                                                 const model::ObjectID& job,
                                                                 int64_t n) const = 0;
};

}  // namespace sc::store
