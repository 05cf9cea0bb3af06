#include "internal/store/mongo/job_config_changes.h"

#include "internal/store/mongo/bson_codec.h"
#include "internal/store/mongo/job_config_store.h"

namespace sc::mongo {

std::shared_ptr<JobConfigChanges> NewJobConfigChanges(const Database& meta) {
  return std::make_shared<JobConfigChanges>(meta);
}

Result<std::vector<model::JobConfig>> JobConfigChanges::ChangedSince(const Context& ctx,
                                                                     absl::Time since) const {
  ScopedBson filter, sort;
  bson_t range;
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "updatedAt", &range);
  AppendTime(&range, "$gte", since);
  bson_append_document_end(filter.get(), &range);
  BSON_APPEND_INT32(sort.get(), "updatedAt", 1);
  FindOptions opts;
  opts.sort = sort.get();
  std::vector<model::JobConfig> out;
  Error err = coll_.Find(ctx, *filter.get(), opts, [&](const bson_t& doc) -> Error {
    auto job = DecodeJobConfig(doc);
    if (!job.ok()) return job.error();
    out.push_back(std::move(*job));
    return Error();
  });
  if (err) return err;
  return out;
}

Result<std::vector<model::ObjectID>> JobConfigChanges::AllIDs(const Context& ctx) const {
  ScopedBson filter, projection;
  BSON_APPEND_INT32(projection.get(), "_id", 1);
  FindOptions opts;
  opts.projection = projection.get();
  std::vector<model::ObjectID> out;
  Error err = coll_.Find(ctx, *filter.get(), opts, [&](const bson_t& doc) -> Error {
    model::ObjectID id;
    if (Error e = DocDecoder().OID("_id", &id).Decode(doc)) return e;
    out.push_back(id);
    return Error();
  });
  if (err) return err;
  return out;
}

}  // namespace sc::mongo
