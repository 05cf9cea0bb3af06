#include "internal/store/mongo/job_execution_store.h"

#include <algorithm>

#include "absl/time/clock.h"
#include "internal/store/model/words.h"
#include "internal/store/mongo/bson_codec.h"
#include "internal/store/mongo/errors.h"
#include "internal/store/mongo/store_internal.h"
#include "pkg/timeutil/timeutil.h"

namespace sc::mongo {
namespace {

using model::JobExecution;

// The marks of an execution's fields, one per kind of write or read (see RecordCodec).
enum : unsigned {
  // The outcome of a run, which UpdateResult writes.
  kOutcome = kFirstWriteFlag,
  // What a run cut off by its runner's stop is marked with.
  kCutOff = kFirstWriteFlag << 1,
  // What FailRunsCutOff reads of such a run.
  kCutOffRead = kFirstWriteFlag << 2,
  // A summary: what lists show, never the parameters or the log.
  kSummary = kFirstWriteFlag << 3,
  // What the retention reads of an old execution.
  kRetentionRead = kFirstWriteFlag << 4,
  // A stop request, which RequestStop writes.
  kStopRequest = kFirstWriteFlag << 5,
  // What StopRequested reads of a run asked to stop.
  kStopRead = kFirstWriteFlag << 6,
  // What RunningOf reads of a run going.
  kRunningRead = kFirstWriteFlag << 7,
  // What a running run's live write (UpdateLive) sets.
  kLive = kFirstWriteFlag << 8,
};

const RecordCodec<JobExecution>& Codec() {
  static const RecordCodec<JobExecution> kCodec{
      {"_id", &JobExecution::id,
       kOmitEmpty | kCutOffRead | kSummary | kRetentionRead | kStopRead | kRunningRead},
      {"jobConfigId", &JobExecution::job_config_id, kCutOffRead | kSummary},
      {"triggerType", &JobExecution::trigger_type, kCutOffRead | kSummary},
      {"status", &JobExecution::status, kOutcome | kCutOff | kSummary},
      {"paramsSnapshot", &JobExecution::params_snapshot},
      {"startedAt", &JobExecution::started_at,
       kOmitEmpty | kOutcome | kCutOffRead | kSummary | kRunningRead},
      {"finishedAt", &JobExecution::finished_at, kOmitEmpty | kOutcome | kCutOff | kSummary},
      {"durationMs", &JobExecution::duration_ms, kOutcome | kCutOff | kSummary},
      {"resultSummary", &JobExecution::result_summary, kOutcome | kCutOff | kSummary},
      {"errorMessage", &JobExecution::error_message, kOutcome | kCutOff | kSummary},
      {"logText", &JobExecution::log_text, kOutcome | kCutOff | kLive},
      {"logFile", &JobExecution::log_file, kOmitEmpty | kOutcome | kSummary | kRetentionRead},
      {"createdAt", &JobExecution::created_at, kCutOffRead | kSummary | kRetentionRead},
      {"runnerId", &JobExecution::runner_id, kOmitEmpty | kStopRead | kRunningRead},
      {"stopRequestedAt", &JobExecution::stop_requested_at,
       kOmitEmpty | kStopRequest | kRunningRead},
      {"stopRequestedBy", &JobExecution::stop_requested_by, kOmitEmpty | kStopRequest | kStopRead},
      {"attempt", &JobExecution::attempt, kOmitEmpty | kSummary},
      {"firstAttemptId", &JobExecution::first_attempt_id, kOmitEmpty | kSummary},
      {"progress", &JobExecution::progress, kOmitEmpty | kOutcome | kLive},
      {"result", &JobExecution::result, kOmitEmpty | kOutcome},
  };
  return kCodec;
}

// When a run cut off at `at` ended: never before it started, in whole milliseconds.
absl::Time FinishOf(const JobExecution& e, absl::Time at) {
  return std::max(e.started_at.value_or(e.created_at), timeutil::TruncateToMillis(at));
}

// Sorts newest created first, ties by id: the order of every list and page.
void AppendNewestFirst(bson_t* sort) {
  BSON_APPEND_INT32(sort, "createdAt", -1);
  BSON_APPEND_INT32(sort, "_id", -1);
}

// {jobConfigId: <id>, status: <status>} as far as the query sets them.
void AppendQueryFilter(bson_t* filter, const model::ExecutionQuery& q) {
  JobExecution match;
  match.status = q.status;
  if (q.job_id) {
    match.job_config_id = *q.job_id;
    Codec().Append(filter, match, {"jobConfigId"});
  }
  if (!q.status.empty()) Codec().Append(filter, match, {"status"});
  if (!q.trigger.empty()) {
    match.trigger_type = q.trigger;
    Codec().Append(filter, match, {"triggerType"});
  }
  if (q.from || q.to) {
    bson_t range;
    BSON_APPEND_DOCUMENT_BEGIN(filter, "createdAt", &range);
    if (q.from) AppendTime(&range, "$gte", *q.from);
    if (q.to) AppendTime(&range, "$lt", *q.to);
    bson_append_document_end(filter, &range);
  }
}

}  // namespace

Result<JobExecution> DecodeJobExecution(const bson_t& doc) {
  // One member of the wrong type (written by hand, or by another program) must not hide the
  // record, nor every history page it is on: it is read around, and says what it could not read.
  JobExecution e;
  if (Error err = Codec().DecodeAround(doc, e, e.unreadable)) return err;
  // Without its id the record cannot be named, shown or paged past.
  for (const std::string& key : e.unreadable) {
    if (key == "_id") return Error::New("error decoding key _id: not an ObjectID");
  }
  return e;
}

BsonPtr EncodeJobExecution(const JobExecution& e) { return Codec().Encode(e); }

std::shared_ptr<JobExecutionStore> NewJobExecutionStore(const Database& meta) {
  return std::make_shared<JobExecutionStore>(meta);
}

Result<std::vector<JobExecution>> JobExecutionStore::List(const Context& ctx) const {
  ScopedBson filter;
  return internal::FindSorted<JobExecution>(coll_, ctx, *filter.get(),
                                            internal::SortBy{"createdAt", -1}, DecodeJobExecution);
}

namespace {

Result<std::vector<JobExecution>> FindSummaries(const Collection& coll, const Context& ctx,
                                                const bson_t& filter, int64_t limit) {
  ScopedBson sort, projection;
  AppendNewestFirst(sort.get());
  Codec().AppendProjection(projection.get(), kSummary);
  FindOptions opts;
  opts.sort = sort.get();
  opts.projection = projection.get();
  opts.limit = limit;
  return internal::FindAll<JobExecution>(coll, ctx, filter, opts, DecodeJobExecution);
}

}  // namespace

Result<std::vector<JobExecution>> JobExecutionStore::ListSummaries(const Context& ctx) const {
  return FindSummaries(coll_, ctx, *NewDoc(), 0);
}

Result<std::vector<JobExecution>> JobExecutionStore::Newest(const Context& ctx, int64_t n) const {
  return FindSummaries(coll_, ctx, *NewDoc(), n);
}

Result<model::ExecutionPage> JobExecutionStore::Page(const Context& ctx,
                                                     const model::ExecutionQuery& q) const {
  // One deadline for the count and both reads.
  internal::ScopedDeadline op(ctx);
  ScopedBson filter;
  AppendQueryFilter(filter.get(), q);
  model::ExecutionPage page;
  if (q.total_cap > 0) {
    // One match more than the cap tells whether more match; the server stops counting there.
    auto counted = coll_.CountUpTo(op.ctx(), *filter.get(), q.total_cap + 1);
    if (!counted.ok()) return counted.error();
    page.total_capped = *counted > q.total_cap;
    page.total = std::min(*counted, q.total_cap);
  } else {
    auto total = coll_.Count(op.ctx(), *filter.get());
    if (!total.ok()) return total.error();
    page.total = *total;
  }

  if (q.before) {
    // The page goes on after the named record: older ones, and those of its very millisecond
    // with a smaller id.
    ScopedBson by_id, only_created;
    AppendIDFilter(by_id.get(), *q.before);
    Codec().AppendProjection(only_created.get(), {"createdAt"});
    FindOptions one;
    one.projection = only_created.get();
    auto found =
        internal::FindFirst<JobExecution>(coll_, op.ctx(), *by_id.get(), one, DecodeJobExecution);
    if (!found.ok()) return found.error();
    if (!*found) return model::kUnknownExecution;
    const JobExecution* anchor = &**found;
    bson_t either, older, same, created_lt, id_lt;
    BSON_APPEND_ARRAY_BEGIN(filter.get(), "$or", &either);
    BSON_APPEND_DOCUMENT_BEGIN(&either, "0", &older);
    BSON_APPEND_DOCUMENT_BEGIN(&older, "createdAt", &created_lt);
    AppendTime(&created_lt, "$lt", anchor->created_at);
    bson_append_document_end(&older, &created_lt);
    bson_append_document_end(&either, &older);
    BSON_APPEND_DOCUMENT_BEGIN(&either, "1", &same);
    AppendTime(&same, "createdAt", anchor->created_at);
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
    page.next = page.items.back().id;
  }
  return page;
}

Result<int64_t> JobExecutionStore::CountMatching(const Context& ctx,
                                                 const model::ExecutionQuery& q) const {
  ScopedBson filter;
  AppendQueryFilter(filter.get(), q);
  return coll_.Count(ctx, *filter.get());
}

Result<int64_t> JobExecutionStore::CountCreatedAfter(const Context& ctx, absl::Time after,
                                                     const std::string& status) const {
  JobExecution match;
  match.status = status;
  ScopedBson filter;
  bson_t range;
  if (!status.empty()) Codec().Append(filter.get(), match, {"status"});
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "createdAt", &range);
  AppendTime(&range, "$gt", after);
  bson_append_document_end(filter.get(), &range);
  return coll_.Count(ctx, *filter.get());
}

Result<std::vector<JobExecution>> JobExecutionStore::CreatedSince(
    const Context& ctx, absl::Time since, const std::optional<model::ObjectID>& job) const {
  // {jobConfigId, createdAt} and {createdAt, _id} are both indexes, and the sort follows them.
  ScopedBson filter, sort, projection;
  if (job) {
    JobExecution match;
    match.job_config_id = *job;
    Codec().Append(filter.get(), match, {"jobConfigId"});
  }
  bson_t range;
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "createdAt", &range);
  AppendTime(&range, "$gte", since);
  bson_append_document_end(filter.get(), &range);
  AppendNewestFirst(sort.get());
  Codec().AppendProjection(projection.get(),
                           {"_id", "status", "createdAt", "startedAt", "finishedAt"});
  FindOptions opts;
  opts.sort = sort.get();
  opts.projection = projection.get();
  return internal::FindAll<JobExecution>(coll_, ctx, *filter.get(), opts, DecodeJobExecution);
}

Result<std::optional<absl::Time>> JobExecutionStore::NewestStart(const Context& ctx) const {
  ScopedBson filter, sort, projection;
  bson_t has_time;
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "startedAt", &has_time);
  BSON_APPEND_UTF8(&has_time, "$type", "date");
  bson_append_document_end(filter.get(), &has_time);
  AppendNewestFirst(sort.get());
  Codec().AppendProjection(projection.get(), {"startedAt"});
  FindOptions opts;
  opts.sort = sort.get();
  opts.projection = projection.get();
  auto found =
      internal::FindFirst<JobExecution>(coll_, ctx, *filter.get(), opts, DecodeJobExecution);
  if (!found.ok()) return found.error();
  if (!*found) return std::optional<absl::Time>();
  return (*found)->started_at;
}

Result<std::vector<JobExecution>> JobExecutionStore::OldestBefore(const Context& ctx,
                                                                  absl::Time cutoff,
                                                                  int64_t limit) const {
  ScopedBson filter, sort, projection;
  bson_t range, status, finished;
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "createdAt", &range);
  AppendTime(&range, "$lt", cutoff);
  bson_append_document_end(filter.get(), &range);
  // The finished statuses named rather than "running" excluded: a run that outlives the retention
  // keeps its record until its outcome is written, and a status nobody here wrote is never
  // deleted. An $in of strings keeps the filter one that the indexes answer with the sort and the
  // limit (on our stand-in server $ne and $nin would read the whole collection).
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "status", &status);
  BSON_APPEND_ARRAY_BEGIN(&status, "$in", &finished);
  AppendString(&finished, "0", model::Word(model::RunStatus::kSuccess));
  AppendString(&finished, "1", model::Word(model::RunStatus::kFailed));
  AppendString(&finished, "2", model::Word(model::RunStatus::kSkipped));
  bson_append_array_end(&status, &finished);
  bson_append_document_end(filter.get(), &status);
  BSON_APPEND_INT32(sort.get(), "createdAt", 1);
  BSON_APPEND_INT32(sort.get(), "_id", 1);
  Codec().AppendProjection(projection.get(), kRetentionRead);
  FindOptions opts;
  opts.sort = sort.get();
  opts.projection = projection.get();
  opts.limit = limit;
  return internal::FindAll<JobExecution>(coll_, ctx, *filter.get(), opts, DecodeJobExecution);
}

Result<int64_t> JobExecutionStore::DeleteByIDs(const Context& ctx,
                                               const std::vector<model::ObjectID>& ids) const {
  if (ids.empty()) return int64_t{0};
  ScopedBson filter;
  AppendIDsFilter(filter.get(), ids);
  return coll_.DeleteMany(ctx, *filter.get());
}

Result<std::optional<JobExecution>> JobExecutionStore::GetByID(const Context& ctx,
                                                               const model::ObjectID& id) const {
  return internal::FindByID<JobExecution>(coll_, ctx, id, DecodeJobExecution);
}

Error JobExecutionStore::Create(const Context& ctx, JobExecution& exec) const {
  JobExecution doc = exec;
  if (doc.created_at == absl::UnixEpoch()) doc.created_at = internal::StoreNow();
  auto id = coll_.InsertOne(ctx, *EncodeJobExecution(doc));
  // A record whose id the caller chose and which is stored already is this record: an insert
  // retried after its reply was lost.
  if (!id.ok() && !(id.error().Is(kErrDuplicateKey) && !exec.id.IsZero())) return id.error();
  if (id.ok() && *id) doc.id = **id;
  exec = std::move(doc);
  return Error();
}

Error JobExecutionStore::UpdateResult(const Context& ctx, const JobExecution& e) const {
  ScopedBson set;
  Codec().Append(set.get(), e, kOutcome);
  return internal::SetByID(coll_, ctx, e.id, *set.get());
}

std::vector<Error> JobExecutionStore::CreateMany(const Context& ctx,
                                                 const std::vector<JobExecution*>& execs) const {
  std::vector<BsonPtr> docs;
  std::vector<WriteStatement> statements;
  docs.reserve(execs.size());
  statements.reserve(execs.size());
  const absl::Time now = internal::StoreNow();
  for (JobExecution* exec : execs) {
    // A known id makes a record sent again alone (after a refused command) count as inserted.
    if (exec->id.IsZero()) exec->id = model::ObjectID::New();
    if (exec->created_at == absl::UnixEpoch()) exec->created_at = now;
    docs.push_back(EncodeJobExecution(*exec));
    statements.push_back({nullptr, docs.back().get()});
  }
  return internal::WriteInBulk(coll_, ctx, statements,
                               [&](size_t i) { return Create(ctx, *execs[i]); });
}

std::vector<Error> JobExecutionStore::UpdateResults(
    const Context& ctx, const std::vector<const JobExecution*>& execs) const {
  std::vector<BsonPtr> docs;
  std::vector<WriteStatement> statements;
  docs.reserve(2 * execs.size());
  statements.reserve(execs.size());
  for (const JobExecution* e : execs) {
    BsonPtr filter = NewDoc(), update = NewDoc();
    ScopedBson set;
    AppendIDFilter(filter.get(), e->id);
    Codec().Append(set.get(), *e, kOutcome);
    BSON_APPEND_DOCUMENT(update.get(), "$set", set.get());
    statements.push_back({filter.get(), update.get()});
    docs.push_back(std::move(filter));
    docs.push_back(std::move(update));
  }
  return internal::WriteInBulk(coll_, ctx, statements,
                               [&](size_t i) { return UpdateResult(ctx, *execs[i]); });
}

Error JobExecutionStore::UpdateLive(const Context& ctx, const JobExecution& e) const {
  JobExecution running;
  running.id = e.id;
  running.status = model::Word(model::RunStatus::kRunning);
  ScopedBson filter, set, update;
  Codec().Append(filter.get(), running, {"_id", "status"});
  Codec().Append(set.get(), e, kLive);
  BSON_APPEND_DOCUMENT(update.get(), "$set", set.get());
  return coll_.UpdateOne(ctx, *filter.get(), *update.get()).error();
}

Result<int64_t> JobExecutionStore::FailRunsCutOff(
    const Context& ctx, const std::string& runner, absl::Time last_alive,
    const std::string& message, int64_t limit, std::vector<JobExecution>* marked,
    const std::function<Error(const JobExecution&)>& before_mark) const {
  if (runner.empty()) return int64_t{0};
  JobExecution running;
  running.runner_id = runner;
  running.status = model::Word(model::RunStatus::kRunning);
  ScopedBson filter, projection;
  Codec().Append(filter.get(), running, {"runnerId", "status"});
  Codec().AppendProjection(projection.get(), kCutOffRead);
  FindOptions opts;
  opts.projection = projection.get();
  opts.limit = limit;
  auto found = internal::FindAll<JobExecution>(coll_, ctx, *filter.get(), opts, DecodeJobExecution);
  if (!found.ok()) return found.error();
  for (const JobExecution& e : *found) {
    if (before_mark) {
      JobExecution ending = e;
      ending.status = model::Word(model::RunStatus::kFailed);
      ending.error_message = message;
      ending.finished_at = FinishOf(e, last_alive);
      if (Error err = before_mark(ending)) return err;
    }
    auto updated = MarkFailed(ctx, e, last_alive, message);
    if (!updated.ok()) return updated.error();
    if (marked && *updated) {
      JobExecution m;
      m.id = e.id;
      m.job_config_id = e.job_config_id;
      m.trigger_type = e.trigger_type;
      m.created_at = e.created_at;
      m.finished_at = FinishOf(e, last_alive);
      marked->push_back(std::move(m));
    }
  }
  return static_cast<int64_t>(found->size());
}

Result<bool> JobExecutionStore::MarkFailed(const Context& ctx, const JobExecution& e, absl::Time at,
                                           const std::string& message) const {
  JobExecution running;
  running.status = model::Word(model::RunStatus::kRunning);
  const absl::Time finished = FinishOf(e, at);
  JobExecution failed;
  failed.status = model::Word(model::RunStatus::kFailed);
  failed.finished_at = finished;
  failed.duration_ms = absl::ToInt64Milliseconds(finished - e.started_at.value_or(e.created_at));
  // Anything but a manual run's word counts as scheduled.
  failed.result_summary = model::RunSummary(
      model::ParseTriggerKind(e.trigger_type).value_or(model::TriggerKind::kSchedule),
      /*succeeded=*/false);
  failed.error_message = message;
  failed.log_text = message;
  ScopedBson one, set, update;
  AppendIDFilter(one.get(), e.id);
  // A run that finished meanwhile keeps its own outcome.
  Codec().Append(one.get(), running, {"status"});
  Codec().Append(set.get(), failed, kCutOff);
  BSON_APPEND_DOCUMENT(update.get(), "$set", set.get());
  auto updated = coll_.UpdateOne(ctx, *one.get(), *update.get());
  if (!updated.ok()) return updated.error();
  return updated->matched > 0;
}

Result<bool> JobExecutionStore::FailRunning(const Context& ctx, const JobExecution& exec,
                                            const std::string& message, absl::Time at) const {
  return MarkFailed(ctx, exec, at, message);
}

Result<bool> JobExecutionStore::RequestStop(const Context& ctx, const model::ObjectID& id,
                                            const std::string& by, absl::Time at) const {
  JobExecution asked;
  asked.status = model::Word(model::RunStatus::kRunning);
  asked.stop_requested_at = timeutil::TruncateToMillis(at);
  asked.stop_requested_by = by;
  ScopedBson filter, set, update;
  AppendIDFilter(filter.get(), id);
  Codec().Append(filter.get(), asked, {"status"});
  // The first request stands: the run is stopped once, in the name of whoever asked first.
  bson_t unset;
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "stopRequestedAt", &unset);
  BSON_APPEND_BOOL(&unset, "$exists", false);
  bson_append_document_end(filter.get(), &unset);
  Codec().Append(set.get(), asked, kStopRequest);
  BSON_APPEND_DOCUMENT(update.get(), "$set", set.get());
  auto updated = coll_.UpdateOne(ctx, *filter.get(), *update.get());
  if (!updated.ok()) return updated.error();
  return updated->matched > 0;
}

Result<std::vector<JobExecution>> JobExecutionStore::StopRequested(
    const Context& ctx, const std::vector<model::ObjectID>& ids) const {
  if (ids.empty()) return std::vector<JobExecution>();
  // By _id and {$type: "date"} rather than $exists, which our stand-in server answers through
  // its indexes.
  ScopedBson filter, projection;
  AppendIDsFilter(filter.get(), ids);
  bson_t asked;
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "stopRequestedAt", &asked);
  BSON_APPEND_UTF8(&asked, "$type", "date");
  bson_append_document_end(filter.get(), &asked);
  Codec().AppendProjection(projection.get(), kStopRead);
  FindOptions opts;
  opts.projection = projection.get();
  return internal::FindAll<JobExecution>(coll_, ctx, *filter.get(), opts, DecodeJobExecution);
}

Result<std::vector<JobExecution>> JobExecutionStore::RunningWhere(
    const Context& ctx, const std::optional<model::ObjectID>& job) const {
  // {jobConfigId, status} and {status} have indexes of their own.
  JobExecution going;
  going.status = model::Word(model::RunStatus::kRunning);
  ScopedBson filter, projection;
  if (job) {
    going.job_config_id = *job;
    Codec().Append(filter.get(), going, {"jobConfigId", "status"});
    Codec().AppendProjection(projection.get(), kRunningRead);
  } else {
    Codec().Append(filter.get(), going, {"status"});
    Codec().AppendProjection(projection.get(), kRunningRead);
    Codec().AppendProjection(projection.get(), {"jobConfigId"});
  }
  FindOptions opts;
  opts.projection = projection.get();
  return internal::FindAll<JobExecution>(coll_, ctx, *filter.get(), opts, DecodeJobExecution);
}

Result<std::vector<JobExecution>> JobExecutionStore::LastSucceeded(const Context& ctx,
                                                                   const model::ObjectID& job,
                                                                   int64_t n) const {
  // {jobConfigId, status, createdAt, _id}, an index of its own, in the order of the sort.
  JobExecution done;
  done.job_config_id = job;
  done.status = model::Word(model::RunStatus::kSuccess);
  ScopedBson filter, sort, projection;
  Codec().Append(filter.get(), done, {"jobConfigId", "status"});
  AppendNewestFirst(sort.get());
  Codec().AppendProjection(projection.get(),
                           {"_id", "createdAt", "startedAt", "finishedAt", "durationMs"});
  FindOptions opts;
  opts.sort = sort.get();
  opts.projection = projection.get();
  opts.limit = n;
  return internal::FindAll<JobExecution>(coll_, ctx, *filter.get(), opts, DecodeJobExecution);
}

Result<std::vector<JobExecution>> JobExecutionStore::RunningOf(const Context& ctx,
                                                               const model::ObjectID& job) const {
  return RunningWhere(ctx, job);
}

Result<std::vector<JobExecution>> JobExecutionStore::Running(const Context& ctx) const {
  return RunningWhere(ctx, std::nullopt);
}

Result<bool> JobExecutionStore::IsNewestOfJob(const Context& ctx, const JobExecution& exec) const {
  // {jobConfigId: J, $or: [{createdAt: {$gt: t}}, {createdAt: t, _id: {$gt: id}}]}, served by
  // the index on the job and time.
  ScopedBson filter;
  JobExecution of_job;
  of_job.job_config_id = exec.job_config_id;
  Codec().Append(filter.get(), of_job, {"jobConfigId"});
  bson_t any, later, tie, gt, id_gt;
  BSON_APPEND_ARRAY_BEGIN(filter.get(), "$or", &any);
  BSON_APPEND_DOCUMENT_BEGIN(&any, "0", &later);
  BSON_APPEND_DOCUMENT_BEGIN(&later, "createdAt", &gt);
  AppendTime(&gt, "$gt", exec.created_at);
  bson_append_document_end(&later, &gt);
  bson_append_document_end(&any, &later);
  BSON_APPEND_DOCUMENT_BEGIN(&any, "1", &tie);
  AppendTime(&tie, "createdAt", exec.created_at);
  BSON_APPEND_DOCUMENT_BEGIN(&tie, "_id", &id_gt);
  AppendOID(&id_gt, "$gt", exec.id);
  bson_append_document_end(&tie, &id_gt);
  bson_append_document_end(&any, &tie);
  bson_append_array_end(filter.get(), &any);
  auto n = coll_.Count(ctx, *filter.get(), 1);
  if (!n.ok()) return n.error();
  return *n == 0;
}

}  // namespace sc::mongo
