/*
 * Keeps one heartbeat document per instance, keyed by the instance's id, and takes it from live to
 * swept to deleted. Beat and Put upsert the document and reset `swept`; ListUnswept finds the
 * candidates, MarkSwept flags one only while its heartbeat is still the one the caller saw, and
 * DeleteSweptBefore removes old flagged ones. Filters and `$set` documents are filled from a
 * RunnerRecord by the same codec that decodes, so stored names and types agree between reads and
 * writes.
 */
#include "internal/store/mongo/worker_registry_store.h"

#include "internal/store/mongo/bson_codec.h"
#include "internal/store/mongo/store_internal.h"

namespace sc::mongo {

namespace {

// A heartbeat writes every member but the id.
constexpr unsigned kBeat = kFirstWriteFlag;

const RecordCodec<RunnerRecord>& Codec() {
  static const RecordCodec<RunnerRecord> kCodec{
      {"_id", &RunnerRecord::id},
      {"name", &RunnerRecord::name, kBeat},
      {"kind", &RunnerRecord::kind, kBeat},
      {"host", &RunnerRecord::host, kBeat},
      {"pid", &RunnerRecord::pid, kBeat},
      {"startedAt", &RunnerRecord::started_at, kBeat},
      {"heartbeatAt", &RunnerRecord::heartbeat_at, kBeat},
      {"staleAfterMs", &RunnerRecord::stale_after, kBeat},
      {"swept", &RunnerRecord::swept, kBeat},
      {"zone", &RunnerRecord::zone, kOmitEmpty | kBeat},
  };
  return kCodec;
}

}  // namespace

Result<RunnerRecord> DecodeRunnerRecord(const bson_t& doc) { return Codec().Decode(doc); }

std::shared_ptr<WorkerRegistryStore> NewWorkerRegistryStore(const Database& meta) {
  return std::make_shared<WorkerRegistryStore>(meta);
}

Error WorkerRegistryStore::Put(const Context& ctx, const RunnerRecord& r) const {
  // A beat clears the swept mark: the instance is alive again.
  RunnerRecord beat = r;
  beat.swept = false;
  ScopedBson filter, set, update;
  // When the upsert creates the document, it takes `_id` from this equality filter; the `$set`
  // holds the other members only.
  Codec().Append(filter.get(), beat, {"_id"});
  Codec().Append(set.get(), beat, kBeat);
  BSON_APPEND_DOCUMENT(update.get(), "$set", set.get());
  return coll_.UpdateOne(ctx, *filter.get(), *update.get(), /*upsert=*/true).error();
}

Result<absl::Time> WorkerRegistryStore::Beat(const Context& ctx, const RunnerRecord& r) const {
  // One clock for every instance: the server's. A host whose clock is off neither looks stopped
  // nor keeps a stopped instance looking alive.
  RunnerRecord beat = r;
  beat.swept = false;
  ScopedBson filter, set, now, update;
  Codec().Append(filter.get(), beat, {"_id"});
  // The members are named one by one to leave heartbeatAt out: MongoDB refuses an update in which
  // `$set` and `$currentDate` touch the same field.
  Codec().Append(set.get(), beat,
                 {"name", "kind", "host", "pid", "startedAt", "staleAfterMs", "swept", "zone"});
  // `true` asks `$currentDate` for a BSON date, the type tested for below.
  BSON_APPEND_BOOL(now.get(), "heartbeatAt", true);
  BSON_APPEND_DOCUMENT(update.get(), "$set", set.get());
  BSON_APPEND_DOCUMENT(update.get(), "$currentDate", now.get());
  // The server chose the time, so it has to be read back from the returned document; UpdateOne
  // would not hand it over.
  auto doc = coll_.FindOneAndUpdate(ctx, *filter.get(), *update.get(), /*upsert=*/true);
  if (!doc.ok()) return doc.error();
  if (!*doc) return Error::New("heartbeat: the server returned no document");
  bson_iter_t it;
  if (!bson_iter_init_find(&it, (*doc)->get(), "heartbeatAt") || !BSON_ITER_HOLDS_DATE_TIME(&it)) {
    return Error::New("heartbeat: the server returned no time");
  }
  return absl::FromUnixMillis(bson_iter_date_time(&it));
}

Result<std::vector<RunnerRecord>> WorkerRegistryStore::ListUnswept(const Context& ctx) const {
  ScopedBson filter;
  bson_t ne;
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "swept", &ne);
  // `$ne: true` also matches a document without a `swept` member, which a test for `false` would
  // miss.
  BSON_APPEND_BOOL(&ne, "$ne", true);
  bson_append_document_end(filter.get(), &ne);
  return internal::FindAll<RunnerRecord>(coll_, ctx, *filter.get(), FindOptions{},
                                         DecodeRunnerRecord);
}

Result<std::vector<RunnerRecord>> WorkerRegistryStore::ListInstances(const Context& ctx) const {
  ScopedBson everything;
  return internal::FindAll<RunnerRecord>(coll_, ctx, *everything.get(), FindOptions{},
                                         DecodeRunnerRecord);
}

Result<bool> WorkerRegistryStore::MarkSwept(const Context& ctx, const std::string& id,
                                            absl::Time heartbeat_at) const {
  RunnerRecord swept;
  swept.id = id;
  swept.heartbeat_at = heartbeat_at;
  swept.swept = true;
  ScopedBson filter, set, update;
  // The heartbeat in the filter makes this a compare-and-set. If the caller saw a beat of 12:00:05
  // and another lands at 12:00:06 before this write, nothing matches and the result is false.
  Codec().Append(filter.get(), swept, {"_id", "heartbeatAt"});
  Codec().Append(set.get(), swept, {"swept"});
  BSON_APPEND_DOCUMENT(update.get(), "$set", set.get());
  // Unlike Beat and Put this asks for no upsert, so a document deleted meanwhile does not come
  // back holding little more than the mark.
  auto res = coll_.UpdateOne(ctx, *filter.get(), *update.get());
  if (!res.ok()) return res.error();
  // Counts the match, not a change: a document already swept with the same heartbeat also gives
  // true.
  return res->matched > 0;
}

Result<int64_t> WorkerRegistryStore::DeleteSweptBefore(const Context& ctx, absl::Time cutoff,
                                                       int64_t limit) const {
  // Only those still swept and still that old at the delete: an instance that came back keeps
  // its document.
  RunnerRecord swept;
  swept.swept = true;
  ScopedBson filter;
  bson_t range;
  Codec().Append(filter.get(), swept, {"swept"});
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "heartbeatAt", &range);
  AppendTime(&range, "$lt", cutoff);
  bson_append_document_end(filter.get(), &range);
  return internal::DeleteFirst(coll_, ctx, *filter.get(), limit);
}

Result<std::optional<RunnerRecord>> WorkerRegistryStore::Get(const Context& ctx,
                                                             const std::string& id) const {
  RunnerRecord named;
  named.id = id;
  ScopedBson filter;
  Codec().Append(filter.get(), named, {"_id"});
  return internal::FindFirst<RunnerRecord>(coll_, ctx, *filter.get(), FindOptions{},
                                           DecodeRunnerRecord);
}

}  // namespace sc::mongo
