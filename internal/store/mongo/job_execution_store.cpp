#include "internal/store/mongo/job_execution_store.h"

#include <algorithm>

#include "absl/time/clock.h"
#include "internal/store/mongo/bson_codec.h"
#include "internal/store/mongo/store_internal.h"
#include "internal/store/model/words.h"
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

// Sorts newest created first, ties by id: the order of every list and page.
void AppendNewestFirst(bson_t* sort) {
  BSON_APPEND_INT32(sort, "createdAt", -1);
  BSON_APPEND_INT32(sort, "_id", -1);
}

// The members of a summary: what lists show, never the parameters or the log.
void AppendSummaryProjection(bson_t* projection) {
  for (const char* key : {"_id", "jobConfigId", "triggerType", "status", "startedAt",
                          "finishedAt", "durationMs", "resultSummary", "logFile", "createdAt"}) {
    BSON_APPEND_INT32(projection, key, 1);
  }
}

// {jobConfigId: <id>, status: <status>} as far as the query sets them.
void AppendQueryFilter(bson_t* filter, const model::ExecutionQuery& q) {
  if (q.jobID) AppendOID(filter, "jobConfigId", *q.jobID);
  if (!q.status.empty()) AppendString(filter, "status", q.status);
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
                  .String("runnerId", &e.RunnerID)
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
  if (!e.RunnerID.empty()) AppendString(doc.get(), "runnerId", e.RunnerID);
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
  return internal::FindAll<model::JobExecution>(coll_, ctx, *filter.get(), opts,
                                                DecodeJobExecution);
}

namespace {

Result<std::vector<model::JobExecution>> FindSummaries(const Collection& coll,
                                                       const Context& ctx, const bson_t& filter,
                                                       int64_t limit) {
  ScopedBson sort, projection;
  AppendNewestFirst(sort.get());
  AppendSummaryProjection(projection.get());
  FindOptions opts;
  opts.sort = sort.get();
  opts.projection = projection.get();
  opts.limit = limit;
  return internal::FindAll<model::JobExecution>(coll, ctx, filter, opts, DecodeJobExecution);
}

}  // namespace

Result<std::vector<model::JobExecution>> JobExecutionStore::ListSummaries(
    const Context& ctx) const {
  return FindSummaries(coll_, ctx, *NewDoc(), 0);
}

Result<std::vector<model::JobExecution>> JobExecutionStore::Newest(const Context& ctx,
                                                                   int64_t n) const {
  return FindSummaries(coll_, ctx, *NewDoc(), n);
}

Result<model::ExecutionPage> JobExecutionStore::Page(const Context& ctx,
                                                     const model::ExecutionQuery& q) const {
  // One deadline for the count and both reads.
  internal::OpDeadline op(ctx);
  ScopedBson filter;
  AppendQueryFilter(filter.get(), q);
  model::ExecutionPage page;
  auto total = coll_.Count(op.ctx(), *filter.get());
  if (!total.ok()) return total.error();
  page.total = *total;

  if (q.before) {
    // The page goes on after the named record: older ones, and those of its very millisecond
    // with a smaller id.
    ScopedBson by_id, only_created;
    AppendIDFilter(by_id.get(), *q.before);
    BSON_APPEND_INT32(only_created.get(), "createdAt", 1);
    FindOptions one;
    one.projection = only_created.get();
    auto found = coll_.FindOne(op.ctx(), *by_id.get(), one);
    if (!found.ok()) return found.error();
    if (!*found) return model::kUnknownExecution;
    auto anchor = DecodeJobExecution(*found->value());
    if (!anchor.ok()) return anchor.error();
    bson_t either, older, same, created_lt, id_lt;
    BSON_APPEND_ARRAY_BEGIN(filter.get(), "$or", &either);
    BSON_APPEND_DOCUMENT_BEGIN(&either, "0", &older);
    BSON_APPEND_DOCUMENT_BEGIN(&older, "createdAt", &created_lt);
    AppendTime(&created_lt, "$lt", anchor->CreatedAt);
    bson_append_document_end(&older, &created_lt);
    bson_append_document_end(&either, &older);
    BSON_APPEND_DOCUMENT_BEGIN(&either, "1", &same);
    AppendTime(&same, "createdAt", anchor->CreatedAt);
    BSON_APPEND_DOCUMENT_BEGIN(&same, "_id", &id_lt);
    AppendOID(&id_lt, "$lt", *q.before);
    bson_append_document_end(&same, &id_lt);
    bson_append_document_end(&either, &same);
    bson_append_array_end(filter.get(), &either);
  }
  // One record more than the page tells whether another page follows.
  auto items = FindSummaries(coll_, op.ctx(), *filter.get(), q.limit + 1);
  if (!items.ok()) return items.error();
  page.items = std::move(*items);
  if (static_cast<int64_t>(page.items.size()) > q.limit) {
    page.items.resize(static_cast<size_t>(q.limit));
    page.next = page.items.back().ID;
  }
  return page;
}

Result<int64_t> JobExecutionStore::CountCreatedAfter(const Context& ctx, absl::Time after,
                                                     const std::string& status) const {
  ScopedBson filter;
  bson_t range;
  if (!status.empty()) AppendString(filter.get(), "status", status);
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "createdAt", &range);
  AppendTime(&range, "$gt", after);
  bson_append_document_end(filter.get(), &range);
  return coll_.Count(ctx, *filter.get());
}

Result<std::optional<absl::Time>> JobExecutionStore::NewestStart(const Context& ctx) const {
  ScopedBson filter, sort, projection;
  bson_t has_time;
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "startedAt", &has_time);
  BSON_APPEND_UTF8(&has_time, "$type", "date");
  bson_append_document_end(filter.get(), &has_time);
  AppendNewestFirst(sort.get());
  BSON_APPEND_INT32(projection.get(), "startedAt", 1);
  FindOptions opts;
  opts.sort = sort.get();
  opts.projection = projection.get();
  auto found = coll_.FindOne(ctx, *filter.get(), opts);
  if (!found.ok()) return found.error();
  if (!*found) return std::optional<absl::Time>();
  auto e = DecodeJobExecution(*found->value());
  if (!e.ok()) return e.error();
  return e->StartedAt;
}

Result<std::vector<model::JobExecution>> JobExecutionStore::OldestBefore(const Context& ctx,
                                                                         absl::Time cutoff,
                                                                         int64_t limit) const {
  ScopedBson filter, sort, projection;
  bson_t range;
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "createdAt", &range);
  AppendTime(&range, "$lt", cutoff);
  bson_append_document_end(filter.get(), &range);
  BSON_APPEND_INT32(sort.get(), "createdAt", 1);
  BSON_APPEND_INT32(sort.get(), "_id", 1);
  for (const char* key : {"_id", "logFile", "createdAt"}) {
    BSON_APPEND_INT32(projection.get(), key, 1);
  }
  FindOptions opts;
  opts.sort = sort.get();
  opts.projection = projection.get();
  opts.limit = limit;
  return internal::FindAll<model::JobExecution>(coll_, ctx, *filter.get(), opts,
                                                DecodeJobExecution);
}

Result<int64_t> JobExecutionStore::DeleteByIDs(const Context& ctx,
                                               const std::vector<model::ObjectID>& ids) const {
  if (ids.empty()) return int64_t{0};
  ScopedBson filter;
  AppendIDsFilter(filter.get(), ids);
  return coll_.DeleteMany(ctx, *filter.get());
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
  if (doc.CreatedAt == absl::UnixEpoch()) doc.CreatedAt = internal::StoreNow();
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

Result<int64_t> JobExecutionStore::FailRunsCutOff(const Context& ctx, const std::string& runner,
                                                  absl::Time last_alive,
                                                  const std::string& message,
                                                  int64_t limit) const {
  if (runner.empty()) return int64_t{0};
  ScopedBson filter, projection;
  AppendString(filter.get(), "runnerId", runner);
  AppendString(filter.get(), "status", model::Word(model::RunStatus::kRunning));
  for (const char* key : {"_id", "triggerType", "startedAt", "createdAt"}) {
    BSON_APPEND_INT32(projection.get(), key, 1);
  }
  FindOptions opts;
  opts.projection = projection.get();
  opts.limit = limit;
  auto found = internal::FindAll<model::JobExecution>(coll_, ctx, *filter.get(), opts,
                                                      DecodeJobExecution);
  if (!found.ok()) return found.error();
  for (const model::JobExecution& e : *found) {
    // The run ended some time after its runner's last sign of life; never before it started.
    const absl::Time started = e.StartedAt.value_or(e.CreatedAt);
    const absl::Time finished = std::max(started, timeutil::TruncateToMillis(last_alive));
    ScopedBson one, set, update;
    AppendIDFilter(one.get(), e.ID);
    // A run that finished meanwhile keeps its own outcome.
    AppendString(one.get(), "status", model::Word(model::RunStatus::kRunning));
    AppendString(set.get(), "status", model::Word(model::RunStatus::kFailed));
    AppendTime(set.get(), "finishedAt", finished);
    BSON_APPEND_INT64(set.get(), "durationMs", absl::ToInt64Milliseconds(finished - started));
    AppendString(set.get(), "resultSummary", model::RunSummary(model::Is(e.TriggerType, model::TriggerKind::kManual)
                                          ? model::TriggerKind::kManual
                                          : model::TriggerKind::kSchedule,
                                      /*succeeded=*/false));
    AppendString(set.get(), "errorMessage", message);
    AppendString(set.get(), "logText", message);
    BSON_APPEND_DOCUMENT(update.get(), "$set", set.get());
    auto updated = coll_.UpdateOne(ctx, *one.get(), *update.get());
    if (!updated.ok()) return updated.error();
  }
  return static_cast<int64_t>(found->size());
}

}  // namespace sc::mongo
