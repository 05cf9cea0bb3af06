/*
 * Keeps job records in MongoDB through one codec table whose flags sort the fields into groups. An
 * update fills a JobConfig, appends only the groups or named fields it means to change, and so
 * leaves the rest of the stored job as it was. Edits of the definition, run states and schedule
 * times can therefore come from different callers without undoing one another. Among the updates,
 * AdvanceNextRunAt and SetScheduleError alone keep updatedAt, because readers follow changes by
 * that time.
 */
#include "internal/store/mongo/job_config_store.h"

#include "internal/store/model/words.h"
#include "internal/store/mongo/bson_codec.h"
#include "internal/store/mongo/store_internal.h"

namespace sc::mongo {

using model::JobConfig;

// lastRunAt, nextRunAt, scheduleError and scheduleSince belong to no group, so an update by group
// does not touch them; a method that means to set one appends it by name. A new field needs a line
// here, and its flags decide which updates carry it.
const RecordCodec<JobConfig>& JobConfigCodec() {
  static const RecordCodec<JobConfig> kCodec{
      {"_id", &JobConfig::id, kOmitEmpty},
      {"name", &JobConfig::name, kJobDefinition | kJobLabel},
      {"handlerKey", &JobConfig::handler_key, kJobDefinition},
      {"enabled", &JobConfig::enabled, kJobEnabled},
      {"scheduleType", &JobConfig::schedule_type, kJobDefinition | kJobLabel},
      {"scheduleValue", &JobConfig::schedule_value, kJobDefinition},
      {"defaultParams", &JobConfig::default_params, kJobDefinition},
      {"timeout", &JobConfig::timeout, kOmitEmpty | kJobDefinition},
      {"overlap", &JobConfig::overlap, kOmitEmpty | kJobDefinition},
      {"retries", &JobConfig::retries, kOmitEmpty | kJobDefinition},
      {"retryDelay", &JobConfig::retry_delay, kOmitEmpty | kJobDefinition},
      {"catchUp", &JobConfig::catch_up, kOmitEmpty | kJobDefinition},
      {"alerts", &JobConfig::alerts, kOmitEmpty | kJobDefinition},
      {"lastStatus", &JobConfig::last_status, kJobLastStatus},
      {"lastRunAt", &JobConfig::last_run_at, kOmitEmpty},
      {"nextRunAt", &JobConfig::next_run_at, kOmitEmpty},
      {"scheduleError", &JobConfig::schedule_error, kOmitEmpty},
      {"scheduleSince", &JobConfig::schedule_since, kOmitEmpty},
      {"createdAt", &JobConfig::created_at, kJobInsertOnly},
      {"updatedAt", &JobConfig::updated_at, kJobUpdatedAt},
  };
  return kCodec;
}

Result<JobConfig> DecodeJobConfig(const bson_t& doc) { return JobConfigCodec().Decode(doc); }

BsonPtr EncodeJobConfig(const JobConfig& job) { return JobConfigCodec().Encode(job); }

std::shared_ptr<JobConfigStore> NewJobConfigStore(const Database& meta) {
  return std::make_shared<JobConfigStore>(meta);
}

Result<std::vector<JobConfig>> JobConfigStore::ListWhere(const Context& ctx,
                                                         const bson_t& filter) const {
  return internal::FindSorted<JobConfig>(coll_, ctx, filter, internal::kNewestUpdateFirst,
                                         DecodeJobConfig);
}

Result<std::vector<JobConfig>> JobConfigStore::List(const Context& ctx) const {
  ScopedBson filter;
  return ListWhere(ctx, *filter.get());
}

Result<std::vector<JobConfig>> JobConfigStore::ListEnabled(const Context& ctx) const {
  JobConfig enabled;
  enabled.enabled = true;
  ScopedBson filter;
  JobConfigCodec().Append(filter.get(), enabled, kJobEnabled);
  return ListWhere(ctx, *filter.get());
}

Result<std::optional<JobConfig>> JobConfigStore::GetByID(const Context& ctx,
                                                         const model::ObjectID& id) const {
  return internal::FindByID<JobConfig>(coll_, ctx, id, DecodeJobConfig);
}

Error JobConfigStore::Create(const Context& ctx, JobConfig& job) const {
  // Works on a copy, so the caller's job stays as it was when the insert fails.
  JobConfig doc = job;
  doc.created_at = doc.updated_at = internal::StoreNow();
  if (!doc.schedule_since) doc.schedule_since = doc.created_at;
  if (doc.last_status.empty()) doc.last_status = model::Word(model::RunStatus::kIdle);
  auto id = coll_.InsertOne(ctx, *EncodeJobConfig(doc));
  if (!id.ok()) return id.error();
  if (*id) doc.id = **id;
  job = std::move(doc);
  return Error();
}

// Writes the definition, the enabled flag and the update time. The last status, run times and
// schedule error are left out, so that an edit made from an older copy of the job does not put
// back an old run state.
Error JobConfigStore::Update(const Context& ctx, JobConfig& job) const {
  JobConfig edited = job;
  edited.updated_at = internal::StoreNow();
  ScopedBson set;
  JobConfigCodec().Append(set.get(), edited, kJobDefinition | kJobEnabled | kJobUpdatedAt);
  // Left out when empty, so that the stored time survives an edit that does not carry one.
  if (edited.schedule_since) JobConfigCodec().Append(set.get(), edited, {"scheduleSince"});
  if (Error err = internal::SetByID(coll_, ctx, job.id, *set.get())) return err;
  job.updated_at = edited.updated_at;
  return Error();
}

Error JobConfigStore::ToggleEnabled(const Context& ctx, const model::ObjectID& id,
                                    bool enabled) const {
  // The other members of this record hold their defaults; the flags below keep those from being
  // written.
  JobConfig change;
  change.enabled = enabled;
  change.updated_at = internal::StoreNow();
  change.schedule_since = change.updated_at;
  ScopedBson set;
  JobConfigCodec().Append(set.get(), change, kJobEnabled | kJobUpdatedAt);
  // Enabled again, the job starts its schedule afresh.
  if (enabled) JobConfigCodec().Append(set.get(), change, {"scheduleSince"});
  return internal::SetByID(coll_, ctx, id, *set.get());
}

namespace {

// The filter and update of a run-state write.
void AppendRunState(bson_t* filter, bson_t* update, const store::RunStateChange& c) {
  // Shared by the single and the bulk write, so both send the same form of documents.
  JobConfig change;
  change.last_status = c.status;
  change.updated_at = internal::StoreNow();
  change.last_run_at = c.last_run_at;
  ScopedBson set;
  JobConfigCodec().Append(set.get(), change, kJobLastStatus | kJobUpdatedAt);
  // Without a run time the stored one is kept; appended by name regardless, it would be written as
  // null.
  if (c.last_run_at) JobConfigCodec().Append(set.get(), change, {"lastRunAt"});
  AppendIDFilter(filter, c.id);
  BSON_APPEND_DOCUMENT(update, "$set", set.get());
  if (!c.next_run_at) return;
  // Only forward, as AdvanceNextRunAt moves it: a date is greater than null or none.
  ScopedBson forward;
  BSON_APPEND_DATE_TIME(forward.get(), "nextRunAt", absl::ToUnixMillis(*c.next_run_at));
  BSON_APPEND_DOCUMENT(update, "$max", forward.get());
}

}  // namespace

Error JobConfigStore::UpdateRunState(const Context& ctx, const model::ObjectID& id,
                                     const std::string& status,
                                     std::optional<absl::Time> last_run_at,
                                     std::optional<absl::Time> next_run_at) const {
  ScopedBson filter, update;
  AppendRunState(filter.get(), update.get(), {id, status, last_run_at, next_run_at});
  return coll_.UpdateOne(ctx, *filter.get(), *update.get()).error();
}

std::vector<Error> JobConfigStore::UpdateRunStates(
    const Context& ctx, const std::vector<store::RunStateChange>& changes) const {
  // docs owns the documents while statements holds plain pointers to them, so docs must live until
  // the bulk write returns. Each change adds two documents: 3 changes give 6 documents and 3
  // statements.
  std::vector<BsonPtr> docs;
  std::vector<WriteStatement> statements;
  docs.reserve(2 * changes.size());
  statements.reserve(changes.size());
  for (const store::RunStateChange& c : changes) {
    BsonPtr filter = NewDoc(), update = NewDoc();
    AppendRunState(filter.get(), update.get(), c);
    // The pointers are taken before the moves below, which leave filter and update null.
    statements.push_back({filter.get(), update.get()});
    docs.push_back(std::move(filter));
    docs.push_back(std::move(update));
  }
  // Statement i and change i belong together; the callback sends that one change alone, with
  // documents built anew and a fresh update time.
  return internal::WriteInBulk(coll_, ctx, statements, [&](size_t i) {
    const store::RunStateChange& c = changes[i];
    return UpdateRunState(ctx, c.id, c.status, c.last_run_at, c.next_run_at);
  });
}

// Unlike AdvanceNextRunAt, this may move the time backwards or clear it, and it counts as a change
// of the job.
Error JobConfigStore::UpdateNextRunAt(const Context& ctx, const model::ObjectID& id,
                                      std::optional<absl::Time> next_run_at) const {
  JobConfig change;
  change.updated_at = internal::StoreNow();
  change.next_run_at = next_run_at;
  ScopedBson set;
  // No time is written as null, which clears a stored one.
  JobConfigCodec().Append(set.get(), change, kJobUpdatedAt);
  JobConfigCodec().Append(set.get(), change, {"nextRunAt"});
  return internal::SetByID(coll_, ctx, id, *set.get());
}

Error JobConfigStore::AdvanceNextRunAt(const Context& ctx, const model::ObjectID& id,
                                       absl::Time next_run_at) const {
  JobConfig change;
  change.next_run_at = next_run_at;
  // Only forward: every member of a cluster sends it for each due time, and the first one's
  // write leaves the others' matching nothing. The update time stays, so that reloads do not
  // take the move for a change of the job.
  ScopedBson filter, set, update;
  AppendIDFilter(filter.get(), id);
  // Adds to the id a choice of two conditions: nextRunAt earlier than the new time, or null. With
  // 10:05 stored, a call for 10:00 matches nothing and one for 10:10 writes.
  bson_t any, earlier, lt, unset;
  BSON_APPEND_ARRAY_BEGIN(filter.get(), "$or", &any);
  BSON_APPEND_DOCUMENT_BEGIN(&any, "0", &earlier);
  BSON_APPEND_DOCUMENT_BEGIN(&earlier, "nextRunAt", &lt);
  BSON_APPEND_DATE_TIME(&lt, "$lt", absl::ToUnixMillis(next_run_at));
  bson_append_document_end(&earlier, &lt);
  bson_append_document_end(&any, &earlier);
  BSON_APPEND_DOCUMENT_BEGIN(&any, "1", &unset);
  // Equality with null matches both a stored null and a missing field, neither of which $lt with a
  // date would match.
  BSON_APPEND_NULL(&unset, "nextRunAt");
  bson_append_document_end(&any, &unset);
  bson_append_array_end(filter.get(), &any);
  JobConfigCodec().Append(set.get(), change, {"nextRunAt"});
  BSON_APPEND_DOCUMENT(update.get(), "$set", set.get());
  return coll_.UpdateOne(ctx, *filter.get(), *update.get()).error();
}

Error JobConfigStore::SetScheduleError(const Context& ctx, const model::ObjectID& id,
                                       const std::string& error) const {
  // Not a change of the job either: the update time stays.
  ScopedBson filter, fields, update;
  AppendIDFilter(filter.get(), id);
  // An empty text removes the field; $unset ignores the value given with it.
  if (error.empty()) {
    BSON_APPEND_UTF8(fields.get(), "scheduleError", "");
    BSON_APPEND_DOCUMENT(update.get(), "$unset", fields.get());
  } else {
    JobConfig change;
    change.schedule_error = error;
    JobConfigCodec().Append(fields.get(), change, {"scheduleError"});
    BSON_APPEND_DOCUMENT(update.get(), "$set", fields.get());
  }
  return coll_.UpdateOne(ctx, *filter.get(), *update.get()).error();
}

// Matches on the handler key. A job already there gets the new definition and update time but
// keeps its enabled flag, last status and creation time; these three are written only on insert.
Error JobConfigStore::UpsertByHandlerKey(const Context& ctx, const JobConfig& job) const {
  const RecordCodec<JobConfig>& codec = JobConfigCodec();
  JobConfig defined = job;
  defined.updated_at = internal::StoreNow();
  // A job the sync creates starts disabled and idle.
  JobConfig fresh;
  fresh.last_status = model::Word(model::RunStatus::kIdle);
  fresh.created_at = defined.updated_at;
  ScopedBson filter, set, on_insert, update;
  codec.Append(filter.get(), job, {"handlerKey"});
  // The groups of these two documents must not overlap: the server refuses an update that names
  // one path under both $set and $setOnInsert.
  codec.Append(set.get(), defined, kJobDefinition | kJobUpdatedAt);
  codec.Append(on_insert.get(), fresh, kJobEnabled | kJobLastStatus | kJobInsertOnly);
  BSON_APPEND_DOCUMENT(update.get(), "$set", set.get());
  BSON_APPEND_DOCUMENT(update.get(), "$setOnInsert", on_insert.get());
  auto res = coll_.UpdateOne(ctx, *filter.get(), *update.get(), /*upsert=*/true);
  return res.error();
}

Result<model::JobCounts> JobConfigStore::Count(const Context& ctx) const {
  // One deadline covers all three counts. They are separate reads, so a write in between can show
  // in one number and not in another.
  internal::ScopedDeadline op(ctx);
  JobConfig enabled_job, failed_job;
  enabled_job.enabled = true;
  failed_job.last_status = model::Word(model::RunStatus::kFailed);
  model::JobCounts out;
  ScopedBson all, enabled, failed;
  JobConfigCodec().Append(enabled.get(), enabled_job, kJobEnabled);
  JobConfigCodec().Append(failed.get(), failed_job, kJobLastStatus);
  // The empty filter counts every job, and a job that is enabled and failed last counts in all
  // three. The first failure returns its error and drops the numbers so far.
  for (auto [filter, into] :
       {std::pair{all.get(), &out.total}, std::pair{enabled.get(), &out.enabled},
        std::pair{failed.get(), &out.last_failed}}) {
    auto n = coll_.Count(op.ctx(), *filter);
    if (!n.ok()) return n.error();
    *into = *n;
  }
  return out;
}

Result<std::vector<JobConfig>> JobConfigStore::Labels(
    const Context& ctx, const std::vector<model::ObjectID>& ids) const {
  // No ids means no jobs, answered without asking the server.
  if (ids.empty()) return std::vector<JobConfig>();
  ScopedBson filter, projection;
  AppendIDsFilter(filter.get(), ids);
  // Asks only for the fields flagged kJobLabel, name and schedule type. The definition's other
  // members come back as defaults, so such a record must not be passed to Update, which would
  // store them.
  JobConfigCodec().AppendProjection(projection.get(), kJobLabel);
  FindOptions opts;
  opts.projection = projection.get();
  return internal::FindAll<JobConfig>(coll_, ctx, *filter.get(), opts, DecodeJobConfig);
}

Result<bool> JobConfigStore::Delete(const Context& ctx, const model::ObjectID& id) const {
  return internal::DeleteByID(coll_, ctx, id);
}

}  // namespace sc::mongo
