// The reader and writer of the collection `job_configs` of the meta database. Code that writes
// the collection directly (the demo fill tool) does so through this store's field table.
//
// Stateless apart from its collection handle; safe for concurrent use. Every operation runs
// under its own 5-second deadline derived from the caller's context.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/store/job_configs.h"
#include "internal/store/model/job_config.h"
#include "internal/store/mongo/bson_codec.h"
#include "internal/store/mongo/client.h"
#include "internal/store/mongo/wrappers.h"

namespace sc::mongo {

inline constexpr char kJobConfigsCollection[] = "job_configs";

class JobConfigStore final : public store::JobConfigLister,
                             public store::JobConfigStore,
                             public store::JobConfigUpserter {
 public:
  explicit JobConfigStore(const Database& meta) : coll_(meta.collection(kJobConfigsCollection)) {}

  // All jobs, most recently updated first.
  Result<std::vector<model::JobConfig>> List(const Context& ctx) const override;
  // The enabled jobs, most recently updated first.
  Result<std::vector<model::JobConfig>> ListEnabled(const Context& ctx) const override;
  // The job with that id, or none.
  Result<std::optional<model::JobConfig>> GetByID(const Context& ctx,
                                                  const model::ObjectID& id) const override;
  // Inserts the job; fills in its id, creation and update times, and "idle" for an empty status.
  Error Create(const Context& ctx, model::JobConfig& job) const override;
  // Overwrites name, handler key, enabled flag, schedule and default parameters of the stored
  // job with the record's id; sets the record's update time. A missing job is no error.
  Error Update(const Context& ctx, model::JobConfig& job) const override;
  Error ToggleEnabled(const Context& ctx, const model::ObjectID& id, bool enabled) const override;
  // Records the outcome of a run; `last_run_at` is written only when given.
  using store::JobRunStateWriter::UpdateRunState;
  Error UpdateRunState(const Context& ctx, const model::ObjectID& id, const std::string& status,
                       std::optional<absl::Time> last_run_at,
                       std::optional<absl::Time> next_run_at) const override;
  // One update command per store::kMaxUpdateStatements jobs; see store::JobRunStateWriter.
  std::vector<Error> UpdateRunStates(
      const Context& ctx, const std::vector<store::RunStateChange>& changes) const override;
  // Stores the next run time, or null when none is given.
  Error UpdateNextRunAt(const Context& ctx, const model::ObjectID& id,
                        std::optional<absl::Time> next_run_at) const override;
  // Stores the next run time when the stored one is earlier or absent, in one conditional update.
  Error AdvanceNextRunAt(const Context& ctx, const model::ObjectID& id,
                         absl::Time next_run_at) const override;
  // Stores why the worker cannot schedule the job; an empty text removes it.
  Error SetScheduleError(const Context& ctx, const model::ObjectID& id,
                         const std::string& error) const override;
  // The dashboard's figures about jobs, each a count by the server.
  Result<model::JobCounts> Count(const Context& ctx) const override;
  // The jobs with these ids with only their id, name and schedule type read (what lists of
  // executions show of their jobs); ids of no job are left out.
  Result<std::vector<model::JobConfig>> Labels(
      const Context& ctx, const std::vector<model::ObjectID>& ids) const override;
  // Inserts a disabled, idle job for a new handler key; for a known one overwrites name,
  // schedule and default parameters and keeps everything else.
  Error UpsertByHandlerKey(const Context& ctx, const model::JobConfig& job) const override;
  // Deletes the document; whether there was one.
  Result<bool> Delete(const Context& ctx, const model::ObjectID& id) const override;

 private:
  Result<std::vector<model::JobConfig>> ListWhere(const Context& ctx, const bson_t& filter) const;
  Collection coll_;
};

std::shared_ptr<JobConfigStore> NewJobConfigStore(const Database& meta);

// The marks of a job's fields, one per kind of write (see RecordCodec).
enum JobConfigFields : unsigned {
  // What a definition gives: name, handler key, schedule and default parameters.
  kJobDefinition = kFirstWriteFlag,
  kJobEnabled = kFirstWriteFlag << 1,
  kJobLastStatus = kFirstWriteFlag << 2,
  // The update time, which every change writes.
  kJobUpdatedAt = kFirstWriteFlag << 3,
  // The creation time, written only when the document is created.
  kJobInsertOnly = kFirstWriteFlag << 4,
  // What lists of executions show of their job: the name and the schedule type.
  kJobLabel = kFirstWriteFlag << 5,
};

// The field table of `job_configs`, for code that writes or reads the collection directly.
const RecordCodec<model::JobConfig>& JobConfigCodec();

// Record <-> document mapping, shared with code that reads the collection directly.
Result<model::JobConfig> DecodeJobConfig(const bson_t& doc);
BsonPtr EncodeJobConfig(const model::JobConfig& job);

}  // namespace sc::mongo
