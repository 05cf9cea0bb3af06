/*
 * Stores the record of one object, then creates a migration job whose parameters point at the
 * ports of the two peers, returning the first error met. The peers must outlive the job's runs,
 * which connect to them.
 */
#include "internal/testutil/hanging_job.h"

#include "absl/strings/str_cat.h"
#include "internal/store/mongo/bson_codec.h"
#include "internal/store/mongo/job_config_store.h"

namespace sc::testutil {

Error CreateHangingJob(const mongo::Databases& dbs, const StalledPeer& source,
                       const StalledPeer& dest, model::JobConfig& job) {
  mongo::ScopedBson rec;
  mongo::AppendString(rec.get(), "name", "a.png");
  // Matches the job's `sourceEngine`.
  mongo::AppendString(rec.get(), "engine", "old");
  mongo::AppendString(rec.get(), "key", "a.png");
  // The same 5 bytes that the source's head announces as its Content-Length.
  BSON_APPEND_INT64(rec.get(), "size", 5);
  auto inserted = dbs.business_db.collection("s3").InsertOne(Context(), *rec.get());
  if (!inserted.ok()) return inserted.error();
  job.handler_key = "s3-migrate";
  job.default_params =
      absl::StrCat(R"({"sourceEngine":"old","sourceEndpoint":"http://127.0.0.1:)", source.port(),
                   R"(","sourceBucket":"b","sourceAccessKey":"k","sourceSecretKey":"s",)",
                   R"("destEngine":"new","destEndpoint":"http://127.0.0.1:)", dest.port(),
                   R"(","destBucket":"b","destAccessKey":"k","destSecretKey":"s"})");
  return mongo::JobConfigStore(dbs.meta_db).Create(Context(), job);
}

}  // namespace sc::testutil
