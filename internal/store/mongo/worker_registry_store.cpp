#include "internal/store/mongo/worker_registry_store.h"

#include "internal/store/mongo/bson_codec.h"
#include "internal/store/mongo/store_internal.h"

namespace sc::mongo {

Result<RunnerRecord> DecodeRunnerRecord(const bson_t& doc) {
  RunnerRecord r;
  int64_t stale_ms = 0;
  Error err = DocDecoder()
                  .String("_id", &r.ID)
                  .String("kind", &r.Kind)
                  .String("host", &r.Host)
                  .Int64("pid", &r.Pid)
                  .Time("startedAt", &r.StartedAt)
                  .Time("heartbeatAt", &r.HeartbeatAt)
                  .Int64("staleAfterMs", &stale_ms)
                  .Bool("swept", &r.Swept)
                  .Decode(doc);
  if (err) return err;
  r.StaleAfter = absl::Milliseconds(stale_ms);
  return r;
}

std::shared_ptr<WorkerRegistryStore> NewWorkerRegistryStore(const Database& meta) {
  return std::make_shared<WorkerRegistryStore>(meta);
}

Error WorkerRegistryStore::Beat(const Context& ctx, const RunnerRecord& r) const {
  ScopedBson filter, set, update;
  AppendString(filter.get(), "_id", r.ID);
  AppendString(set.get(), "kind", r.Kind);
  AppendString(set.get(), "host", r.Host);
  BSON_APPEND_INT64(set.get(), "pid", r.Pid);
  AppendTime(set.get(), "startedAt", r.StartedAt);
  AppendTime(set.get(), "heartbeatAt", r.HeartbeatAt);
  BSON_APPEND_INT64(set.get(), "staleAfterMs", absl::ToInt64Milliseconds(r.StaleAfter));
  BSON_APPEND_BOOL(set.get(), "swept", false);
  BSON_APPEND_DOCUMENT(update.get(), "$set", set.get());
  return coll_.UpdateOne(ctx, *filter.get(), *update.get(), /*upsert=*/true).error();
}

Result<std::vector<RunnerRecord>> WorkerRegistryStore::ListUnswept(const Context& ctx) const {
  ScopedBson filter;
  bson_t ne;
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "swept", &ne);
  BSON_APPEND_BOOL(&ne, "$ne", true);
  bson_append_document_end(filter.get(), &ne);
  std::vector<RunnerRecord> out;
  Error err = coll_.Find(ctx, *filter.get(), FindOptions{}, [&](const bson_t& doc) -> Error {
    auto r = DecodeRunnerRecord(doc);
    if (!r.ok()) return r.error();
    out.push_back(std::move(*r));
    return Error();
  });
  if (err) return err;
  return out;
}

Result<bool> WorkerRegistryStore::MarkSwept(const Context& ctx, const std::string& id,
                                            absl::Time heartbeat_at) const {
  ScopedBson filter, set, update;
  AppendString(filter.get(), "_id", id);
  AppendTime(filter.get(), "heartbeatAt", heartbeat_at);
  BSON_APPEND_BOOL(set.get(), "swept", true);
  BSON_APPEND_DOCUMENT(update.get(), "$set", set.get());
  auto res = coll_.UpdateOne(ctx, *filter.get(), *update.get());
  if (!res.ok()) return res.error();
  return res->matched > 0;
}

Result<int64_t> WorkerRegistryStore::DeleteSweptBefore(const Context& ctx, absl::Time cutoff,
                                                       int64_t limit) const {
  // Only those still swept and still that old at the delete: an instance that came back keeps
  // its document.
  ScopedBson filter;
  bson_t range;
  BSON_APPEND_BOOL(filter.get(), "swept", true);
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "heartbeatAt", &range);
  AppendTime(&range, "$lt", cutoff);
  bson_append_document_end(filter.get(), &range);
  return internal::DeleteFirst(coll_, ctx, *filter.get(), limit);
}

Result<std::optional<RunnerRecord>> WorkerRegistryStore::Get(const Context& ctx,
                                                             const std::string& id) const {
  ScopedBson filter;
  AppendString(filter.get(), "_id", id);
  auto found = coll_.FindOne(ctx, *filter.get());
  if (!found.ok()) return found.error();
  if (!*found) return std::optional<RunnerRecord>();
  auto r = DecodeRunnerRecord(*found->value());
  if (!r.ok()) return r.error();
  return std::optional<RunnerRecord>(std::move(*r));
}

}  // namespace sc::mongo
