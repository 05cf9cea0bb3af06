#include "internal/store/mongo/job_config_changes.h"

#include "internal/store/mongo/bson_codec.h"
#include "internal/store/mongo/job_config_store.h"
#include "internal/store/mongo/store_internal.h"

namespace sc::mongo {

std::shared_ptr<JobConfigChanges> NewJobConfigChanges(const Database& meta) {
  return std::make_shared<JobConfigChanges>(meta);
}

Result<std::vector<model::JobConfig>> JobConfigChanges::ChangedSince(const Context& ctx,
                                                                     absl::Time since) const {
  ScopedBson filter;
  bson_t range;
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "updatedAt", &range);
  AppendTime(&range, "$gte", since);
  bson_append_document_end(filter.get(), &range);
  return internal::FindSorted<model::JobConfig>(coll_, ctx, *filter.get(),
                                                internal::SortBy{"updatedAt", 1}, DecodeJobConfig);
}

Result<std::vector<model::ObjectID>> JobConfigChanges::AllIDs(const Context& ctx) const {
  ScopedBson filter, projection;
  BSON_APPEND_INT32(projection.get(), "_id", 1);
  FindOptions opts;
  opts.projection = projection.get();
  return internal::FindAll<model::ObjectID>(coll_, ctx, *filter.get(), opts,
                                            [](const bson_t& doc) -> Result<model::ObjectID> {
                                              auto job = DecodeJobConfig(doc);
                                              if (!job.ok()) return job.error();
                                              return job->ID;
                                            });
}

}  // namespace sc::mongo
