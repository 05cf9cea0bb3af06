// The reader and writer of the collection `job_executions` of the meta database.
//
// Stateless apart from its collection handle; safe for concurrent use. Every operation runs
// under its own 5-second deadline derived from the caller's context.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/store/job_executions.h"
#include "internal/store/model/job_execution.h"
#include "internal/store/mongo/client.h"
#include "internal/store/mongo/wrappers.h"

namespace sc::mongo {

class JobExecutionStore final : public store::JobExecutionLister {
 public:
  explicit JobExecutionStore(const Database& meta) : coll_(meta.collection("job_executions")) {}

  // All executions, newest first.
  Result<std::vector<model::JobExecution>> List(const Context& ctx) const;
  // As List, without the members a list never shows (parameters, log text): the
  // records' short form, which is what the history's list and the dashboard read.
  Result<std::vector<model::JobExecution>> ListSummaries(const Context& ctx) const override;
  // One page of summaries in the order newest created first (ties by id, newest first), the
  // count of all executions that match the filters, and the next page's start. A `before` that
  // names no execution fails with model::kUnknownExecution.
  Result<model::ExecutionPage> Page(const Context& ctx,
                                    const model::ExecutionQuery& query) const override;
  Result<int64_t> CountMatching(const Context& ctx,
                                const model::ExecutionQuery& query) const override;
  // The `n` newest summaries.
  Result<std::vector<model::JobExecution>> Newest(const Context& ctx, int64_t n) const override;
  // Executions created strictly after `after`, of `status` when it is not empty.
  Result<int64_t> CountCreatedAfter(const Context& ctx, absl::Time after,
                                    const std::string& status = "") const override;
  // The executions created at or after `since` (of `job` when given), newest first, with only
  // id, status, creation, start and finish times read: what the history's figures count.
  Result<std::vector<model::JobExecution>> CreatedSince(
      const Context& ctx, absl::Time since,
      const std::optional<model::ObjectID>& job) const override;
  // The start time of the newest execution (by creation) that has one.
  Result<std::optional<absl::Time>> NewestStart(const Context& ctx) const override;
  // Up to `limit` of the oldest finished executions ("success", "failed" or "skipped") created
  // before `cutoff`, with only id, log file and creation time read: one batch of the retention's
  // work. A record still "running" is never among them, however old.
  Result<std::vector<model::JobExecution>> OldestBefore(const Context& ctx, absl::Time cutoff,
                                                        int64_t limit) const;
  // Deletes the executions with these ids; returns how many went.
  Result<int64_t> DeleteByIDs(const Context& ctx, const std::vector<model::ObjectID>& ids) const;
  Result<std::optional<model::JobExecution>> GetByID(const Context& ctx,
                                                     const model::ObjectID& id) const override;
  // Inserts the record; fills in its id, and its creation time when that was not set. A record
  // whose id the caller set and which is stored already counts as inserted, so that an insert
  // whose reply was lost may be sent again.
  Error Create(const Context& ctx, model::JobExecution& exec) const override;
  // Writes the outcome fields of the record with the record's id; a missing record is no error.
  Error UpdateResult(const Context& ctx, const model::JobExecution& exec) const override;
  // One insert of all the records (their ids chosen here when not set) and one update command
  // per store::kMaxUpdateStatements outcomes; see store::JobExecutionStore.
  std::vector<Error> CreateMany(const Context& ctx,
                                const std::vector<model::JobExecution*>& execs) const override;
  std::vector<Error> UpdateResults(
      const Context& ctx, const std::vector<const model::JobExecution*>& execs) const override;
  Error UpdateLive(const Context& ctx, const model::JobExecution& exec) const override;
  // Marks failed up to `limit` executions still "running" that `runner` recorded, as runs cut
  // off when it stopped: finished at `last_alive` (its last sign of life, or the start when that
  // is later), `message` as error and log text, the summary of a failed run of its trigger.
  // A record completed meanwhile is left as it is. Returns how many running records it found, so
  // that a caller goes on while a batch comes back full. An empty runner matches nothing: records
  // that name no runner are never touched. With `marked`, the records this call marked failed are
  // added to it (id, job, creation and finish time). With `before_mark`, each record found is told
  // to it as it is about to be marked (id, job, trigger, creation, start and finish time, status
  // and error) before it is written; its error leaves that record and the rest of the batch as
  // they are and is returned.
  Result<int64_t> FailRunsCutOff(
      const Context& ctx, const std::string& runner, absl::Time last_alive,
      const std::string& message, int64_t limit, std::vector<model::JobExecution>* marked = nullptr,
      const std::function<Error(const model::JobExecution&)>& before_mark = nullptr) const;
  // Whether no execution of `exec`'s job was created after it (ties in time by id).
  Result<bool> IsNewestOfJob(const Context& ctx, const model::JobExecution& exec) const override;
  Result<std::vector<model::JobExecution>> LastSucceeded(const Context& ctx,
                                                         const model::ObjectID& job,
                                                         int64_t n) const override;
  Result<std::vector<model::JobExecution>> StopRequested(
      const Context& ctx, const std::vector<model::ObjectID>& ids) const override;
  Result<std::vector<model::JobExecution>> RunningOf(const Context& ctx,
                                                     const model::ObjectID& job) const override;
  Result<std::vector<model::JobExecution>> Running(const Context& ctx) const override;
  Result<bool> RequestStop(const Context& ctx, const model::ObjectID& id, const std::string& by,
                           absl::Time at) const override;
  Result<bool> FailRunning(const Context& ctx, const model::JobExecution& exec,
                           const std::string& message, absl::Time at) const override;

 private:
  // The "running" records, of `job` when given (with its id then, not read).
  Result<std::vector<model::JobExecution>> RunningWhere(
      const Context& ctx, const std::optional<model::ObjectID>& job) const;
  // Marks `e` failed with `message`, finished at `at` (or its start when later), if it is still
  // "running"; whether it was.
  Result<bool> MarkFailed(const Context& ctx, const model::JobExecution& e, absl::Time at,
                          const std::string& message) const;

  Collection coll_;
};

std::shared_ptr<JobExecutionStore> NewJobExecutionStore(const Database& meta);

Result<model::JobExecution> DecodeJobExecution(const bson_t& doc);
BsonPtr EncodeJobExecution(const model::JobExecution& exec);

}  // namespace sc::mongo
