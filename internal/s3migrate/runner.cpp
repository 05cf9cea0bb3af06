/*
 * Moves object records from one storage engine to another. RunOn validates the parameters, counts
 * the source records, then walks them with a cursor and hands each one to MigrateOne. That
 * function decodes the record, looks for a destination record of the same name, copies the object
 * and only then switches the engine field, so a failure before the switch leaves the record to a
 * later run. Run supplies the MongoDB collection and a copy step bound to one session, while RunOn
 * takes both from its caller.
 */
#include "internal/s3migrate/runner.h"

#include <utility>

#include "internal/store/mongo/bson_codec.h"
#include "internal/store/mongo/wrappers.h"
#include "pkg/json/decode.h"
#include "pkg/s3/copy_object.h"

namespace sc::s3migrate {

Result<Params> DecodeParams(std::string_view text) {
  // A null member leaves its field empty; ValidateParams later rejects the empty fields that a run
  // cannot do without.
  Params p;
  json::ObjectDecoder d("Params");
  d.String("sourceEngine", &p.SourceEngine)
      .String("sourceEndpoint", &p.SourceEndpoint)
      .String("sourceBucket", &p.SourceBucket)
      .String("sourceAccessKey", &p.SourceAccessKey)
      .String("sourceSecretKey", &p.SourceSecretKey)
      .String("sourceRegion", &p.SourceRegion)
      .String("destEngine", &p.DestEngine)
      .String("destEndpoint", &p.DestEndpoint)
      .String("destBucket", &p.DestBucket)
      .String("destAccessKey", &p.DestAccessKey)
      .String("destSecretKey", &p.DestSecretKey)
      .String("destRegion", &p.DestRegion);
  if (Error err = d.Decode(text)) return err;
  return p;
}

Error ValidateParams(const Params& p) {
  if (p.SourceEngine.empty()) return Error::New("sourceEngine is required");
  if (p.DestEngine.empty()) return Error::New("destEngine is required");
  // The comparison is exact, so "minio" and "MINIO" count as different. With equal engines the
  // destination check would find each source record itself and skip it.
  if (p.SourceEngine == p.DestEngine) {
    return Error::New("sourceEngine and destEngine must be different");
  }
  // The region is not checked because RunOn replaces an empty one with the default.
  if (p.SourceEndpoint.empty() || p.SourceBucket.empty() || p.SourceAccessKey.empty() ||
      p.SourceSecretKey.empty()) {
    return Error::New("source S3 config (endpoint, bucket, accessKey, secretKey) is required");
  }
  if (p.DestEndpoint.empty() || p.DestBucket.empty() || p.DestAccessKey.empty() ||
      p.DestSecretKey.empty()) {
    return Error::New("dest S3 config (endpoint, bucket, accessKey, secretKey) is required");
  }
  return Error();
}

Result<ObjectRecord> DecodeObjectRecord(const bson_t& doc) {
  ObjectRecord rec;
  mongo::DocDecoder d;
  d.String("name", &rec.Name)
      .String("engine", &rec.Engine)
      .String("key", &rec.Key)
      .Int64("size", &rec.Size)
      .String("content_type", &rec.ContentType);
  if (Error err = d.Decode(doc)) return err;
  return rec;
}

Result<bool> ObjectExistsInDest(const Context& ctx, const ObjectCollection& coll,
                                const std::string& dest_engine, const std::string& name) {
  mongo::ScopedBson filter;
  mongo::AppendString(filter.get(), "engine", dest_engine);
  mongo::AppendString(filter.get(), "name", name);
  // With a limit of 1 the answer is 0 or 1, however many records match.
  Result<int64_t> n = coll.Count(ctx, *filter.get(), 1);
  // A failed count is returned as an error and not as "absent", which would make MigrateOne go on
  // to copy the object.
  if (!n.ok()) return n.error();
  return *n > 0;
}

s3::PresignClient NewPresignClient(std::string endpoint, std::string access_key,
                                   std::string secret_key, std::string region) {
  return s3::NewPresignClient(std::move(endpoint), std::move(access_key), std::move(secret_key),
                              std::move(region));
}

Error CopyObject(const Context& ctx, const s3::PresignClient& src, const std::string& src_bucket,
                 const s3::PresignClient& dst, const std::string& dst_bucket,
                 const ObjectRecord& rec, const s3::CopyOptions& options,
                 s3::CopySession* session) {
  return s3::CopyObject(ctx, src, src_bucket, dst, dst_bucket,
                        s3::ObjectSpec{rec.Key, rec.Size, rec.ContentType}, options, session);
}

Error Run(const Context& ctx, const mongo::Database& business_db, Params params, const LogFunc& log,
          const RunOptions& options) {
  std::shared_ptr<const ObjectCollection> coll =
      NewMongoObjectCollection(business_db.collection(kObjectCollectionName));
  // Objects are copied one after the other on this thread, so one session serves the run.
  s3::CopySession session;
  // Binds the options and the session, which the CopyFunc signature does not carry. Both are
  // captured by reference, which holds because RunOn finishes before Run's locals go away.
  auto copy = [&options, &session](const Context& c, const s3::PresignClient& src,
                                   const std::string& src_bucket, const s3::PresignClient& dst,
                                   const std::string& dst_bucket, const ObjectRecord& rec) {
    return CopyObject(c, src, src_bucket, dst, dst_bucket, rec, options.copy, &session);
  };
  return RunOn(ctx, *coll, std::move(params), log, copy);
}

namespace {

// Each record delivered by the walk raises exactly one of these counts, so their sum is the number
// of records visited.
struct Counters {
  int64_t migrated = 0;
  int64_t skipped = 0;
  int64_t failed = 0;
};

// Takes one record through the skip check, the copy and the switch of its engine.
void MigrateOne(const Context& ctx, const ObjectCollection& coll, const Params& p,
                const s3::PresignClient& src, const s3::PresignClient& dst, const LogFunc& log,
                const CopyFunc& copy, const bson_t& doc, Counters* c) {
  Result<ObjectRecord> rec = DecodeObjectRecord(doc);
  if (!rec.ok()) {
    // No name can be logged here, since the failed decode yields no record.
    Logf(log, "decode error: %s", rec.error().message());
    ++c->failed;
    return;
  }
  Result<bool> exists = ObjectExistsInDest(ctx, coll, p.DestEngine, rec->Name);
  if (!exists.ok()) {
    Logf(log, "check dest error name=%s: %s", rec->Name, exists.error().message());
    ++c->failed;
    return;
  }
  // The source record is left as it is, so a later run meets it and skips it again while the
  // destination record exists.
  if (*exists) {
    ++c->skipped;
    return;
  }
  // The copy must come before the update. In the reverse order a failed copy would leave a record
  // naming an engine that lacks the object, and a later run, which selects by source engine, would
  // not find it.
  if (Error err = copy(ctx, src, p.SourceBucket, dst, p.DestBucket, *rec)) {
    Logf(log, "copy error name=%s: %s", rec->Name, err.message());
    ++c->failed;
    return;
  }
  mongo::ScopedBson filter;
  // The name alone is not enough, because records of other engines may share it.
  mongo::AppendString(filter.get(), "engine", p.SourceEngine);
  mongo::AppendString(filter.get(), "name", rec->Name);
  mongo::ScopedBson update;
  // The child document writes into the buffer of `update` and must be closed before `update` is
  // used. The result has the form {$set: {engine: "aws"}}, which leaves the record's other fields
  // alone.
  bson_t set;
  BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set);
  mongo::AppendString(&set, "engine", p.DestEngine);
  bson_append_document_end(update.get(), &set);
  Result<mongo::UpdateResult> updated = coll.UpdateOne(ctx, *filter.get(), *update.get());
  if (!updated.ok()) {
    Logf(log, "update engine error name=%s: %s", rec->Name, updated.error().message());
    ++c->failed;
    return;
  }
  ++c->migrated;
  // Tested only right after an increment, so the line appears once at 100, once at 200 and so on;
  // skips and failures in between cannot repeat it.
  if (c->migrated % kProgressEvery == 0) {
    Logf(log, "progress: migrated=%d skipped=%d failed=%d", c->migrated, c->skipped, c->failed);
  }
}

}  // namespace

Error RunOn(const Context& ctx, const ObjectCollection& coll, Params params, const LogFunc& log,
            const CopyFunc& copy) {
  // Runs before the clients are built and the collection is queried, so bad parameters cost no
  // request and no log line.
  if (Error err = ValidateParams(params)) return err;
  // The parameters are this function's own copy, so the defaults do not reach the caller.
  if (params.SourceRegion.empty()) params.SourceRegion = std::string(s3::kDefaultRegion);
  if (params.DestRegion.empty()) params.DestRegion = std::string(s3::kDefaultRegion);

  const s3::PresignClient src = NewPresignClient(params.SourceEndpoint, params.SourceAccessKey,
                                                 params.SourceSecretKey, params.SourceRegion);
  const s3::PresignClient dst = NewPresignClient(params.DestEndpoint, params.DestAccessKey,
                                                 params.DestSecretKey, params.DestRegion);

  mongo::ScopedBson filter;
  mongo::AppendString(filter.get(), "engine", params.SourceEngine);
  // A limit of 0 counts all matching records.
  Result<int64_t> total = coll.Count(ctx, *filter.get(), 0);
  if (!total.ok()) return total.error().Wrap("count source objects");
  Logf(log, "source engine=%s count=%d", params.SourceEngine, *total);
  if (*total == 0) {
    Logf(log, "no objects to migrate");
    return Error();
  }

  Counters c;
  // Tells a query that failed at the start, which returns without a summary, from a walk that
  // broke after some records, which logs its counts first.
  int64_t seen = 0;
  mongo::FindOptions options;
  options.batchSize = kCursorBatchSize;
  // The callback reports success whatever MigrateOne met, so a failed record does not stop the
  // walk and `walked` holds only Find's own error.
  Error walked = coll.Find(ctx, *filter.get(), options, [&](const bson_t& doc) {
    ++seen;
    MigrateOne(ctx, coll, params, src, dst, log, copy, doc, &c);
    return Error();
  });
  // Nothing delivered: the query itself failed.
  if (walked && seen == 0) return walked.Wrap("find source objects");
  // The total was counted before the walk, so the three counts can add up to less: a cursor that
  // breaks after two of three records gives migrated=2 and total=3.
  Logf(log, "complete: migrated=%d skipped=%d failed=%d total=%d", c.migrated, c.skipped, c.failed,
       *total);
  // A walk cut short (a broken cursor, a cancelled run) left records unvisited: the run did not
  // finish its work and must not be reported as a success.
  if (walked) return walked.Wrap("find source objects");
  return Error();
}

}  // namespace sc::s3migrate
