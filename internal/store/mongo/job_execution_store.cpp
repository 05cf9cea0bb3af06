#include "internal/store/mongo/job_execution_store.h"

#include "absl/time/clock.h"
#include "internal/store/mongo/bson_codec.h"
#include "pkg/timeutil/timeutil.h"

namespace sc::mongo {
namespace {

void AppendOptionalTime(bson_t* doc, const char* key, const std::optional<absl::Time>& t) {
  if (t) {
    AppendTime(doc, key, *t);
  } else {
    BSON_APPEND_NULL(doc, key);
  }
}

}  // namespace

Result<model::JobExecution> DecodeJobExecution(const bson_t& doc) {
  model::JobExecution e;
  Error err = DocDecoder()
                  .OID("_id", &e.ID)
                  .OID("jobConfigId", &e.JobConfigID)
                  .String("triggerType", &e.TriggerType)
                  .String("status", &e.Status)
                  .String("paramsSnapshot", &e.ParamsSnapshot)
                  .OptionalTime("startedAt", &e.StartedAt)
                  .OptionalTime("finishedAt", &e.FinishedAt)
                  .Int64("durationMs", &e.DurationMs)
                  .String("resultSummary", &e.ResultSummary)
                  .String("errorMessage", &e.ErrorMessage)
                  .String("logText", &e.LogText)
                  .String("logFile", &e.LogFile)
                  .Time("createdAt", &e.CreatedAt)
                  .Decode(doc);
  if (err) return err;
  return e;
}

BsonPtr EncodeJobExecution(const model::JobExecution& e) {
  BsonPtr doc = NewDoc();
  if (!e.ID.IsZero()) AppendOID(doc.get(), "_id", e.ID);
  AppendOID(doc.get(), "jobConfigId", e.JobConfigID);
  AppendString(doc.get(), "triggerType", e.TriggerType);
  AppendString(doc.get(), "status", e.Status);
  AppendString(doc.get(), "paramsSnapshot", e.ParamsSnapshot);
  if (e.StartedAt) AppendTime(doc.get(), "startedAt", *e.StartedAt);
  if (e.FinishedAt) AppendTime(doc.get(), "finishedAt", *e.FinishedAt);
  BSON_APPEND_INT64(doc.get(), "durationMs", e.DurationMs);
  AppendString(doc.get(), "resultSummary", e.ResultSummary);
  AppendString(doc.get(), "errorMessage", e.ErrorMessage);
  AppendString(doc.get(), "logText", e.LogText);
  if (!e.LogFile.empty()) AppendString(doc.get(), "logFile", e.LogFile);
  AppendTime(doc.get(), "createdAt", e.CreatedAt);
  return doc;
}

std::shared_ptr<JobExecutionStore> NewJobExecutionStore(const Database& meta) {
  return std::make_shared<JobExecutionStore>(meta);
}

Result<std::vector<model::JobExecution>> JobExecutionStore::List(const Context& ctx) const {
  ScopedBson filter, sort;
  BSON_APPEND_INT32(sort.get(), "createdAt", -1);
  FindOptions opts;
  opts.sort = sort.get();
  std::vector<model::JobExecution> out;
  Error err = coll_.Find(ctx, *filter.get(), opts, [&](const bson_t& doc) -> Error {
    auto e = DecodeJobExecution(doc);
    if (!e.ok()) return e.error();
    out.push_back(std::move(*e));
    return Error();
  });
  if (err) return err;
  return out;
}

Result<std::optional<model::JobExecution>> JobExecutionStore::GetByID(
    const Context& ctx, const model::ObjectID& id) const {
  ScopedBson filter;
  AppendIDFilter(filter.get(), id);
  auto found = coll_.FindOne(ctx, *filter.get());
  if (!found.ok()) return found.error();
  if (!*found) return std::optional<model::JobExecution>();
  auto e = DecodeJobExecution(*found->value());
  if (!e.ok()) return e.error();
  return std::optional<model::JobExecution>(std::move(*e));
}

Error JobExecutionStore::Create(const Context& ctx, model::JobExecution& exec) const {
  model::JobExecution doc = exec;
  if (doc.CreatedAt == absl::UnixEpoch()) doc.CreatedAt = timeutil::TruncateToMillis(absl::Now());
  auto id = coll_.InsertOne(ctx, *EncodeJobExecution(doc));
  if (!id.ok()) return id.error();
  if (*id) doc.ID = **id;
  exec = std::move(doc);
  return Error();
}

Error JobExecutionStore::UpdateResult(const Context& ctx, const model::JobExecution& e) const {
  ScopedBson filter, set, update;
  AppendIDFilter(filter.get(), e.ID);
  AppendString(set.get(), "status", e.Status);
  AppendOptionalTime(set.get(), "startedAt", e.StartedAt);
  AppendOptionalTime(set.get(), "finishedAt", e.FinishedAt);
  BSON_APPEND_INT64(set.get(), "durationMs", e.DurationMs);
  AppendString(set.get(), "resultSummary", e.ResultSummary);
  AppendString(set.get(), "errorMessage", e.ErrorMessage);
  AppendString(set.get(), "logText", e.LogText);
  AppendString(set.get(), "logFile", e.LogFile);
  BSON_APPEND_DOCUMENT(update.get(), "$set", set.get());
  return coll_.UpdateOne(ctx, *filter.get(), *update.get()).error();
}

}  // namespace sc::mongo
