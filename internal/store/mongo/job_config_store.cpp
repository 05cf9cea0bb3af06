#include "internal/store/mongo/job_config_store.h"

#include "internal/store/mongo/bson_codec.h"
#include "internal/store/mongo/store_internal.h"
#include "internal/store/model/words.h"

namespace sc::mongo {
Result<model::JobConfig> DecodeJobConfig(const bson_t& doc) {
  model::JobConfig job;
  Error err = DocDecoder()
                  .OID("_id", &job.ID)
                  .String("name", &job.Name)
                  .String("handlerKey", &job.HandlerKey)
                  .Bool("enabled", &job.Enabled)
                  .String("scheduleType", &job.ScheduleType)
                  .String("scheduleValue", &job.ScheduleValue)
                  .String("defaultParams", &job.DefaultParams)
                  .String("lastStatus", &job.LastStatus)
                  .OptionalTime("lastRunAt", &job.LastRunAt)
                  .OptionalTime("nextRunAt", &job.NextRunAt)
                  .Time("createdAt", &job.CreatedAt)
                  .Time("updatedAt", &job.UpdatedAt)
                  .Decode(doc);
  if (err) return err;
  return job;
}

BsonPtr EncodeJobConfig(const model::JobConfig& job) {
  BsonPtr doc = NewDoc();
  if (!job.ID.IsZero()) AppendOID(doc.get(), "_id", job.ID);
  AppendString(doc.get(), "name", job.Name);
  AppendString(doc.get(), "handlerKey", job.HandlerKey);
  BSON_APPEND_BOOL(doc.get(), "enabled", job.Enabled);
  AppendString(doc.get(), "scheduleType", job.ScheduleType);
  AppendString(doc.get(), "scheduleValue", job.ScheduleValue);
  AppendString(doc.get(), "defaultParams", job.DefaultParams);
  AppendString(doc.get(), "lastStatus", job.LastStatus);
  if (job.LastRunAt) AppendTime(doc.get(), "lastRunAt", *job.LastRunAt);
  if (job.NextRunAt) AppendTime(doc.get(), "nextRunAt", *job.NextRunAt);
  AppendTime(doc.get(), "createdAt", job.CreatedAt);
  AppendTime(doc.get(), "updatedAt", job.UpdatedAt);
  return doc;
}

std::shared_ptr<JobConfigStore> NewJobConfigStore(const Database& meta) {
  return std::make_shared<JobConfigStore>(meta);
}

Result<std::vector<model::JobConfig>> JobConfigStore::ListWhere(const Context& ctx,
                                                                const bson_t& filter) const {
  ScopedBson sort;
  BSON_APPEND_INT32(sort.get(), "updatedAt", -1);
  FindOptions opts;
  opts.sort = sort.get();
  return internal::FindAll<model::JobConfig>(coll_, ctx, filter, opts, DecodeJobConfig);
}

Result<std::vector<model::JobConfig>> JobConfigStore::List(const Context& ctx) const {
  ScopedBson filter;
  return ListWhere(ctx, *filter.get());
}

Result<std::vector<model::JobConfig>> JobConfigStore::ListEnabled(const Context& ctx) const {
  ScopedBson filter;
  BSON_APPEND_BOOL(filter.get(), "enabled", true);
  return ListWhere(ctx, *filter.get());
}

Result<std::optional<model::JobConfig>> JobConfigStore::GetByID(
    const Context& ctx, const model::ObjectID& id) const {
  ScopedBson filter;
  AppendIDFilter(filter.get(), id);
  auto found = coll_.FindOne(ctx, *filter.get());
  if (!found.ok()) return found.error();
  if (!*found) return std::optional<model::JobConfig>();
  auto job = DecodeJobConfig(*found->value());
  if (!job.ok()) return job.error();
  return std::optional<model::JobConfig>(std::move(*job));
}

Error JobConfigStore::Create(const Context& ctx, model::JobConfig& job) const {
  model::JobConfig doc = job;
  doc.CreatedAt = doc.UpdatedAt = internal::StoreNow();
  if (doc.LastStatus.empty()) doc.LastStatus = model::Word(model::RunStatus::kIdle);
  auto id = coll_.InsertOne(ctx, *EncodeJobConfig(doc));
  if (!id.ok()) return id.error();
  if (*id) doc.ID = **id;
  job = std::move(doc);
  return Error();
}

Error JobConfigStore::Update(const Context& ctx, model::JobConfig& job) const {
  absl::Time now = internal::StoreNow();
  ScopedBson set;
  AppendString(set.get(), "name", job.Name);
  AppendString(set.get(), "handlerKey", job.HandlerKey);
  BSON_APPEND_BOOL(set.get(), "enabled", job.Enabled);
  AppendString(set.get(), "scheduleType", job.ScheduleType);
  AppendString(set.get(), "scheduleValue", job.ScheduleValue);
  AppendString(set.get(), "defaultParams", job.DefaultParams);
  AppendTime(set.get(), "updatedAt", now);
  if (Error err = internal::SetByID(coll_, ctx, job.ID, *set.get())) return err;
  job.UpdatedAt = now;
  return Error();
}

Error JobConfigStore::ToggleEnabled(const Context& ctx, const model::ObjectID& id,
                                    bool enabled) const {
  ScopedBson set;
  BSON_APPEND_BOOL(set.get(), "enabled", enabled);
  AppendTime(set.get(), "updatedAt", internal::StoreNow());
  return internal::SetByID(coll_, ctx, id, *set.get());
}

Error JobConfigStore::UpdateRunState(const Context& ctx, const model::ObjectID& id,
                                     const std::string& status,
                                     std::optional<absl::Time> last_run_at) const {
  ScopedBson set;
  AppendString(set.get(), "lastStatus", status);
  AppendTime(set.get(), "updatedAt", internal::StoreNow());
  if (last_run_at) AppendTime(set.get(), "lastRunAt", *last_run_at);
  return internal::SetByID(coll_, ctx, id, *set.get());
}

Error JobConfigStore::UpdateNextRunAt(const Context& ctx, const model::ObjectID& id,
                                      std::optional<absl::Time> next_run_at) const {
  ScopedBson set;
  AppendTime(set.get(), "updatedAt", internal::StoreNow());
  if (next_run_at) {
    AppendTime(set.get(), "nextRunAt", *next_run_at);
  } else {
    BSON_APPEND_NULL(set.get(), "nextRunAt");
  }
  return internal::SetByID(coll_, ctx, id, *set.get());
}

Error JobConfigStore::UpsertByHandlerKey(const Context& ctx, const model::JobConfig& job) const {
  absl::Time now = internal::StoreNow();
  ScopedBson filter, set, on_insert, update;
  AppendString(filter.get(), "handlerKey", job.HandlerKey);
  AppendString(set.get(), "name", job.Name);
  AppendString(set.get(), "handlerKey", job.HandlerKey);
  AppendString(set.get(), "scheduleType", job.ScheduleType);
  AppendString(set.get(), "scheduleValue", job.ScheduleValue);
  AppendString(set.get(), "defaultParams", job.DefaultParams);
  AppendTime(set.get(), "updatedAt", now);
  BSON_APPEND_BOOL(on_insert.get(), "enabled", false);
  AppendString(on_insert.get(), "lastStatus", model::Word(model::RunStatus::kIdle));
  AppendTime(on_insert.get(), "createdAt", now);
  BSON_APPEND_DOCUMENT(update.get(), "$set", set.get());
  BSON_APPEND_DOCUMENT(update.get(), "$setOnInsert", on_insert.get());
  auto res = coll_.UpdateOne(ctx, *filter.get(), *update.get(), /*upsert=*/true);
  return res.error();
}

Result<model::JobCounts> JobConfigStore::Count(const Context& ctx) const {
  internal::OpDeadline op(ctx);
  model::JobCounts out;
  ScopedBson all, enabled, failed;
  BSON_APPEND_BOOL(enabled.get(), "enabled", true);
  AppendString(failed.get(), "lastStatus", model::Word(model::RunStatus::kFailed));
  for (auto [filter, into] : {std::pair{all.get(), &out.total},
                              std::pair{enabled.get(), &out.enabled},
                              std::pair{failed.get(), &out.lastFailed}}) {
    auto n = coll_.Count(op.ctx(), *filter);
    if (!n.ok()) return n.error();
    *into = *n;
  }
  return out;
}

Result<std::vector<model::JobConfig>> JobConfigStore::Labels(
    const Context& ctx, const std::vector<model::ObjectID>& ids) const {
  std::vector<model::JobConfig> out;
  if (ids.empty()) return out;
  ScopedBson filter, projection;
  AppendIDsFilter(filter.get(), ids);
  BSON_APPEND_INT32(projection.get(), "name", 1);
  BSON_APPEND_INT32(projection.get(), "scheduleType", 1);
  FindOptions opts;
  opts.projection = projection.get();
  Error err = coll_.Find(ctx, *filter.get(), opts, [&](const bson_t& doc) -> Error {
    model::JobConfig job;
    Error bad = DocDecoder()
                    .OID("_id", &job.ID)
                    .String("name", &job.Name)
                    .String("scheduleType", &job.ScheduleType)
                    .Decode(doc);
    if (bad) return bad;
    out.push_back(std::move(job));
    return Error();
  });
  if (err) return err;
  return out;
}

}  // namespace sc::mongo
