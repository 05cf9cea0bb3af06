/*
 * Reads job_configs through a callback that takes one document at a time. ChangedSince decodes
 * each document into a batch and sets undecodable ones aside, while AllIDs asks the server for ids
 * alone and decodes no job.
 */
#include "internal/store/mongo/job_config_changes.h"

#include "internal/store/mongo/bson_codec.h"
#include "internal/store/mongo/job_config_store.h"
#include "internal/store/mongo/store_internal.h"

namespace sc::mongo {

std::shared_ptr<JobConfigChanges> NewJobConfigChanges(const Database& meta) {
  return std::make_shared<JobConfigChanges>(meta);
}

namespace {

// A document's `_id` as the logs show it.
std::string IDText(const bson_t& doc) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &doc, "_id")) return "(none)";
  if (BSON_ITER_HOLDS_OID(&it)) {
    // Room for 24 hex digits and the terminating NUL that bson_oid_to_string writes.
    char hex[25];
    bson_oid_to_string(bson_iter_oid(&it), hex);
    return hex;
  }
  return "(not an ObjectID)";
}

}  // namespace

Result<model::JobConfigBatch> JobConfigChanges::ChangedSince(const Context& ctx,
                                                             absl::Time since) const {
  ScopedBson filter, order;
  bson_t range;
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "updatedAt", &range);
  // With $gt, a caller that passes the last update time it saw would miss a second job written in
  // that same millisecond.
  AppendTime(&range, "$gte", since);
  bson_append_document_end(filter.get(), &range);
  BSON_APPEND_INT32(order.get(), "updatedAt", 1);
  FindOptions options;
  options.sort = order.get();
  model::JobConfigBatch batch;
  Error err = coll_.Find(ctx, *filter.get(), options, [&](const bson_t& doc) -> Error {
    Result<model::JobConfig> job = DecodeJobConfig(doc);
    if (job.ok()) {
      batch.jobs.push_back(std::move(*job));
    } else {
      // The callback returns no error for a bad document either, so the read goes on to those
      // behind it.
      batch.unreadable.push_back({IDText(doc), job.error()});
    }
    return Error();
  });
  if (err) return err;
  return batch;
}

Result<std::vector<model::ObjectID>> JobConfigChanges::AllIDs(const Context& ctx) const {
  ScopedBson filter, projection;
  BSON_APPEND_INT32(projection.get(), "_id", 1);
  FindOptions opts;
  opts.projection = projection.get();
  std::vector<model::ObjectID> ids;
  Error err = coll_.Find(ctx, *filter.get(), opts, [&](const bson_t& doc) -> Error {
    bson_iter_t it;
    // An `_id` of another type is skipped without an error.
    if (bson_iter_init_find(&it, &doc, "_id") && BSON_ITER_HOLDS_OID(&it)) {
      ids.push_back(FromBsonOID(*bson_iter_oid(&it)));
    }
    return Error();
  });
  if (err) return err;
  return ids;
}

}  // namespace sc::mongo
