#include "internal/s3migrate/runner.h"

#include <set>
#include <utility>
#include <vector>

#include "internal/s3migrate/batch_runner.h"
#include "internal/store/mongo/bson_codec.h"
#include "internal/store/mongo/wrappers.h"
#include "pkg/json/decode.h"
#include "pkg/s3/copy_object.h"

namespace sc::s3migrate {

Result<Params> DecodeParams(std::string_view text) {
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
      .String("destRegion", &p.DestRegion)
      .Int64("concurrency", &p.Concurrency)
      .Int64("multipartThreshold", &p.MultipartThreshold)
      .Int64("partSize", &p.PartSize)
      .Double("maxObjectsPerSecond", &p.MaxObjectsPerSecond)
      .Int64("maxBytesPerSecond", &p.MaxBytesPerSecond);
  if (Error err = d.Decode(text)) return err;
  return p;
}

Error ValidateParams(const Params& p) {
  if (p.SourceEngine.empty()) return Error::New("sourceEngine is required");
  if (p.DestEngine.empty()) return Error::New("destEngine is required");
  if (p.SourceEngine == p.DestEngine) {
    return Error::New("sourceEngine and destEngine must be different");
  }
  if (p.SourceEndpoint.empty() || p.SourceBucket.empty() || p.SourceAccessKey.empty() ||
      p.SourceSecretKey.empty()) {
    return Error::New("source S3 config (endpoint, bucket, accessKey, secretKey) is required");
  }
  if (p.DestEndpoint.empty() || p.DestBucket.empty() || p.DestAccessKey.empty() ||
      p.DestSecretKey.empty()) {
    return Error::New("dest S3 config (endpoint, bucket, accessKey, secretKey) is required");
  }
  if (p.Concurrency < 1 || p.Concurrency > kMaxConcurrency) {
    return Error::Format("concurrency must be between 1 and %d, not %d", kMaxConcurrency,
                         p.Concurrency);
  }
  if (p.MultipartThreshold < 0) {
    return Error::New("multipartThreshold must not be negative");
  }
  if (p.PartSize != 0 && (p.PartSize < s3::kMinPartSize || p.PartSize > s3::kMaxPartSize)) {
    return Error::Format("partSize must be between %d and %d bytes, not %d", s3::kMinPartSize,
                         s3::kMaxPartSize, p.PartSize);
  }
  if (!(p.MaxObjectsPerSecond >= 0)) {  // NaN fails too
    return Error::New("maxObjectsPerSecond must not be negative");
  }
  if (p.MaxBytesPerSecond < 0) return Error::New("maxBytesPerSecond must not be negative");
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
  Result<int64_t> n = coll.Count(ctx, *filter.get(), 1);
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
      NewMongoObjectCollection(business_db, kObjectCollectionName);
  s3::CopyOptions copy_options = options.copy;
  if (params.MultipartThreshold > 0) copy_options.multipart_threshold = params.MultipartThreshold;
  if (params.PartSize > 0) copy_options.part_size = params.PartSize;
  // One session per transfer thread: libcurl's connections serve one thread at a time.
  auto new_copier = [copy_options]() -> CopyFunc {
    auto session = std::make_shared<s3::CopySession>();
    return [copy_options, session](const Context& c, const s3::PresignClient& src,
                                   const std::string& src_bucket, const s3::PresignClient& dst,
                                   const std::string& dst_bucket, const ObjectRecord& rec) {
      return CopyObject(c, src, src_bucket, dst, dst_bucket, rec, copy_options, session.get());
    };
  };
  return RunOnEach(ctx, *coll, std::move(params), log, new_copier);
}

Error RunOn(const Context& ctx, const ObjectCollection& coll, Params params, const LogFunc& log,
            const CopyFunc& copy) {
  return RunOnEach(ctx, coll, std::move(params), log, [&copy] { return copy; });
}

Error RunOnEach(const Context& ctx, const ObjectCollection& coll, Params params, const LogFunc& log,
                const CopierFactory& new_copier) {
  if (Error err = ValidateParams(params)) return err;
  if (params.SourceRegion.empty()) params.SourceRegion = std::string(s3::kDefaultRegion);
  if (params.DestRegion.empty()) params.DestRegion = std::string(s3::kDefaultRegion);

  mongo::ScopedBson filter;
  mongo::AppendString(filter.get(), "engine", params.SourceEngine);
  Result<int64_t> total = coll.Count(ctx, *filter.get(), 0);
  if (!total.ok()) return total.error().Wrap("count source objects");
  Logf(log, "source engine=%s count=%d", params.SourceEngine, *total);
  if (*total == 0) {
    Logf(log, "no objects to migrate");
    return Error();
  }
  // Only a collection known to lack the index is worth a note; a failed listing says nothing.
  if (Result<bool> indexed = coll.HasEngineNameIndex(ctx); indexed.ok() && !*indexed) {
    Logf(log, "%s", kNoIndexNote);
  }

  BatchRunner batches(ctx, coll, params, log, new_copier);
  std::vector<mongo::BsonPtr> batch;
  std::set<std::string> names;  // of the batch's records
  auto flush = [&] {
    if (batch.empty()) return;
    batches.Process(std::move(batch));
    batch.clear();
    names.clear();
  };
  int64_t seen = 0;
  mongo::FindOptions options;
  options.batchSize = kCursorBatchSize;
  Error walked = coll.Find(ctx, *filter.get(), options, [&](const bson_t& doc) {
    ++seen;
    // A name seen again waits for the batch before it: one after the other, its first record's
    // switch makes the later one a skip, and a batch must decide the same.
    bson_iter_t it;
    if (bson_iter_init_find(&it, &doc, "name") && BSON_ITER_HOLDS_UTF8(&it) &&
        !names.insert(bson_iter_utf8(&it, nullptr)).second) {
      flush();
      names.insert(bson_iter_utf8(&it, nullptr));
    }
    batch.push_back(mongo::CopyDoc(doc));
    if (batch.size() == static_cast<size_t>(kRecordsPerBatch)) flush();
    return Error();
  });
  flush();
  batches.Finish();
  // Nothing delivered: the query itself failed.
  if (walked && seen == 0) return walked.Wrap("find source objects");
  const Counters& c = batches.counters();
  Logf(log, "complete: migrated=%d skipped=%d failed=%d total=%d", c.migrated, c.skipped, c.failed,
       *total);
  // A walk cut short (a broken cursor, a cancelled run) left records unvisited: the run did not
  // finish its work and must not be reported as a success.
  if (walked) return walked.Wrap("find source objects");
  if (Error err = ctx.Err()) return err.Wrap("find source objects");
  return Error();
}

}  // namespace sc::s3migrate
