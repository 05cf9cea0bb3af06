/*
 * Drives one migration from checked parameters to a final verdict. Run binds the MongoDB
 * collection and the real copy step, RunOn takes both from its caller, and both end in RunOnEach,
 * which validates, counts, checks the services, walks the source records and hands them in batches
 * to a BatchRunner. The batch runner's counters and its reason for giving up flow back into the
 * log, the counts callback and the returned error. The order matters: validation comes before any
 * contact, the count before the check, and Finish before the final counts are read.
 */
#include "internal/s3migrate/runner.h"

#include <set>
#include <utility>
#include <vector>

#include "internal/s3migrate/batch_runner.h"
#include "internal/store/mongo/bson_codec.h"
#include "internal/store/mongo/wrappers.h"
#include "pkg/json/decode.h"
#include "pkg/s3/copy_object.h"
#include "pkg/s3/object_io.h"

namespace sc::s3migrate {

// The decoder is given a pointer to each field and fills it when Decode runs. A member that is
// absent or null leaves the field's default, so no `concurrency` gives 1; an explicit 0 is stored
// as 0 and left for ValidateParams to refuse.
Result<Params> DecodeParams(std::string_view text) {
  Params p;
  json::ObjectDecoder d("Params");
  // These names, the specs in ParamSpecs and the texts of ValidateParams speak of the same
  // members; a parameter added to one needs the others too.
  d.String("sourceEngine", &p.source_engine)
      .String("sourceEndpoint", &p.source_endpoint)
      .String("sourceBucket", &p.source_bucket)
      .String("sourceAccessKey", &p.source_access_key)
      .String("sourceSecretKey", &p.source_secret_key)
      .String("sourceRegion", &p.source_region)
      .String("destEngine", &p.dest_engine)
      .String("destEndpoint", &p.dest_endpoint)
      .String("destBucket", &p.dest_bucket)
      .String("destAccessKey", &p.dest_access_key)
      .String("destSecretKey", &p.dest_secret_key)
      .String("destRegion", &p.dest_region)
      .Int64("concurrency", &p.concurrency)
      .Int64("multipartThreshold", &p.multipart_threshold)
      .Int64("partSize", &p.part_size)
      .Double("maxObjectsPerSecond", &p.max_objects_per_second)
      .Int64("maxBytesPerSecond", &p.max_bytes_per_second);
  if (Error err = d.Decode(text)) return err;
  return p;
}

// The list is built on the first call by a lambda that initialises a function-local static. C++
// runs that initialisation once even when several threads arrive together, and the returned
// reference stays valid until the program ends.
const std::vector<jobdef::ParamSpec>& ParamSpecs() {
  using jobdef::ParamType;
  static const std::vector<jobdef::ParamSpec> kSpecs = [] {
    std::vector<jobdef::ParamSpec> out;
    // The two services are described alike.
    for (const std::string side : {"source", "dest"}) {
      // Member names carry the short prefix `dest`, while the texts for the operator spell out
      // `destination`.
      const std::string which = side == "source" ? "source" : "destination";
      out.push_back({.name = side + "Engine",
                     .required = true,
                     .description = side == "source"
                                        ? "The engine name of the records whose objects move."
                                        : "The engine name the moved records get; not the "
                                          "source's."});
      out.push_back({.name = side + "Endpoint",
                     .required = true,
                     .description = "Base URL of the " + which +
                                    " service: scheme, host, optional port and path."});
      out.push_back(
          {.name = side + "Bucket", .required = true, .description = "The " + which + " bucket."});
      out.push_back({.name = side + "AccessKey",
                     .required = true,
                     .description = "The access key id for the " + which + " service."});
      out.push_back(
          {.name = side + "SecretKey",
           .required = true,
           .description = "The secret key for the " + which + " service; used only to sign."});
      // The region is the one service setting that is not required: RunOnEach fills in the default
      // when it is empty. `default_json` holds JSON text, hence the inner quotes.
      out.push_back({.name = side + "Region",
                     .default_json = "\"us-east-1\"",
                     .description = "The region the " + which + " requests are signed for."});
    }
    out.push_back({.name = "concurrency",
                   .type = ParamType::kInteger,
                   .default_json = "1",
                   .minimum = 1,
                   .maximum = static_cast<double>(kMaxConcurrency),
                   .description = "How many objects are copied at once."});
    // The default threshold is formatted into the text from the constant, so the text follows when
    // the constant changes.
    out.push_back({.name = "multipartThreshold",
                   .type = ParamType::kInteger,
                   .default_json = "0",
                   .minimum = 0,
                   .description =
                       absl::StrFormat("Objects of at least this many bytes go up in parts; 0: %d.",
                                       s3::kDefaultMultipartThreshold)});
    // 0 lies below the minimum, so `zero_allowed` has to admit it as the default; ValidateParams
    // makes the same exception.
    out.push_back({.name = "partSize",
                   .type = ParamType::kInteger,
                   .default_json = "0",
                   .minimum = static_cast<double>(s3::kMinPartSize),
                   .maximum = static_cast<double>(s3::kMaxPartSize),
                   .zero_allowed = true,
                   .description = "Bytes per part of an upload in parts; 0: from the object's "
                                  "size."});
    // A number and not an integer, so that rates below one are possible: 0.5 starts one object
    // every two seconds.
    out.push_back({.name = "maxObjectsPerSecond",
                   .type = ParamType::kNumber,
                   .default_json = "0",
                   .minimum = 0,
                   .description = "The most copies started per second; 0: no limit."});
    out.push_back({.name = "maxBytesPerSecond",
                   .type = ParamType::kInteger,
                   .default_json = "0",
                   .minimum = 0,
                   .description = "The most bytes of copies started per second; 0: no limit."});
    return out;
  }();
  return kSpecs;
}

Error ValidateParams(const Params& p) {
  if (p.source_engine.empty()) return Error::New("sourceEngine is required");
  if (p.dest_engine.empty()) return Error::New("destEngine is required");
  // The comparison is exact, so `minio` and `MINIO` count as two engines. With equal engines each
  // source record would itself be the destination record that makes the run skip it.
  if (p.source_engine == p.dest_engine) {
    return Error::New("sourceEngine and destEngine must be different");
  }
  if (p.source_endpoint.empty() || p.source_bucket.empty() || p.source_access_key.empty() ||
      p.source_secret_key.empty()) {
    return Error::New("source S3 config (endpoint, bucket, accessKey, secretKey) is required");
  }
  if (p.dest_endpoint.empty() || p.dest_bucket.empty() || p.dest_access_key.empty() ||
      p.dest_secret_key.empty()) {
    return Error::New("dest S3 config (endpoint, bucket, accessKey, secretKey) is required");
  }
  if (p.concurrency < 1 || p.concurrency > kMaxConcurrency) {
    return Error::Format("concurrency must be between 1 and %d, not %d", kMaxConcurrency,
                         p.concurrency);
  }
  if (p.multipart_threshold < 0) {
    return Error::New("multipartThreshold must not be negative");
  }
  // 0 asks for a derived size, so only other values are held to the range. Both ends are allowed.
  if (p.part_size != 0 && (p.part_size < s3::kMinPartSize || p.part_size > s3::kMaxPartSize)) {
    return Error::Format("partSize must be between %d and %d bytes, not %d", s3::kMinPartSize,
                         s3::kMaxPartSize, p.part_size);
  }
  if (!(p.max_objects_per_second >= 0)) {  // NaN fails too
    return Error::New("maxObjectsPerSecond must not be negative");
  }
  if (p.max_bytes_per_second < 0) return Error::New("maxBytesPerSecond must not be negative");
  return Error();
}

// `size` may be stored as a 32-bit or a 64-bit integer, and a record without `content_type`
// decodes with an empty one. When a member fails, the error is returned in place of the
// half-filled record.
Result<ObjectRecord> DecodeObjectRecord(const bson_t& doc) {
  ObjectRecord rec;
  mongo::DocDecoder d;
  d.String("name", &rec.name)
      .String("engine", &rec.engine)
      .String("key", &rec.key)
      .Int64("size", &rec.size)
      .String("content_type", &rec.content_type);
  if (Error err = d.Decode(doc)) return err;
  return rec;
}

// With a limit of 1 the answer is the same for one record of that name or many. A failed count is
// passed on as an error and not read as `false`, which would let an object be copied that may
// exist already.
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

// Only the key, size and content type reach the transfer; the record's name and engine matter to
// the collection alone.
Error CopyObject(const Context& ctx, const s3::PresignClient& src, const std::string& src_bucket,
                 const s3::PresignClient& dst, const std::string& dst_bucket,
                 const ObjectRecord& rec, const s3::CopyOptions& options,
                 s3::CopySession* session) {
  return s3::CopyObject(ctx, src, src_bucket, dst, dst_bucket,
                        s3::ObjectSpec{rec.key, rec.size, rec.content_type}, options, session);
}

Error CheckServices(const Context& ctx, const Params& p) {
  // The members are references into `p`, so the keys are not copied here; `p` outlives the array,
  // which ends with this call.
  struct Side {
    const char* name;
    const std::string& endpoint;
    const std::string& access_key;
    const std::string& secret_key;
    const std::string& region;
    const std::string& bucket;
  };
  const Side sides[] = {
      {"source", p.source_endpoint, p.source_access_key, p.source_secret_key, p.source_region,
       p.source_bucket},
      {"dest", p.dest_endpoint, p.dest_access_key, p.dest_secret_key, p.dest_region, p.dest_bucket},
  };
  for (const Side& side : sides) {
    // Each service gets a time-out of its own, so a slow source does not use up the destination's
    // time. Together the two checks may take 2 * 30 = 60 seconds.
    auto [check_ctx, cancel] = Context::WithTimeout(ctx, kCheckTimeout);
    Error err = s3::CheckBucketAccess(
        check_ctx, NewPresignClient(side.endpoint, side.access_key, side.secret_key, side.region),
        side.bucket);
    // Ends the derived context before the result is looked at, so that the early return and the
    // next turn of the loop both leave none behind.
    cancel();
    if (err) return err.Wrapf("check %s service: bucket %s", side.name, side.bucket);
  }
  return Error();
}

Error Run(const Context& ctx, const mongo::Database& business_db, Params params, const LogFunc& log,
          const RunOptions& options, const CountsFunc& counts) {
  std::shared_ptr<const ObjectCollection> coll =
      NewMongoObjectCollection(business_db, kObjectCollectionName);
  // The parameters win over `options.copy` only when they are above 0, so 0 keeps the caller's
  // setting. A negative value is passed over here as well, and RunOnEach refuses it before any
  // copy starts.
  s3::CopyOptions copy_options = options.copy;
  if (params.multipart_threshold > 0) copy_options.multipart_threshold = params.multipart_threshold;
  if (params.part_size > 0) copy_options.part_size = params.part_size;
  // One session per transfer thread: libcurl's connections serve one thread at a time.
  auto new_copier = [copy_options]() -> CopyFunc {
    // Made inside the factory, so each copier gets its own session. std::function needs a copyable
    // target, hence the shared pointer; it keeps the session alive as long as any copy of that
    // copier exists.
    auto session = std::make_shared<s3::CopySession>();
    return [copy_options, session](const Context& c, const s3::PresignClient& src,
                                   const std::string& src_bucket, const s3::PresignClient& dst,
                                   const std::string& dst_bucket, const ObjectRecord& rec) {
      return CopyObject(c, src, src_bucket, dst, dst_bucket, rec, copy_options, session.get());
    };
  };
  return RunOnEach(ctx, *coll, std::move(params), log, new_copier, counts, CheckServices);
}

Error RunOn(const Context& ctx, const ObjectCollection& coll, Params params, const LogFunc& log,
            const CopyFunc& copy, const CountsFunc& counts) {
  // The factory hands out copies of the same `copy`, so state it refers to is shared by the
  // transfer threads. No check is passed on, so no service is asked before the walk.
  return RunOnEach(
      ctx, coll, std::move(params), log, [&copy] { return copy; }, counts);
}

Error RunOnEach(const Context& ctx, const ObjectCollection& coll, Params params, const LogFunc& log,
                const CopierFactory& new_copier, const CountsFunc& counts, const CheckFunc& check) {
  if (Error err = ValidateParams(params)) return err;
  // Filled in after the validation, which does not ask for a region, and before the check and the
  // copies, which sign with it.
  if (params.source_region.empty()) params.source_region = std::string(s3::kDefaultRegion);
  if (params.dest_region.empty()) params.dest_region = std::string(s3::kDefaultRegion);

  mongo::ScopedBson filter;
  mongo::AppendString(filter.get(), "engine", params.source_engine);
  // A limit of 0 counts without a cap. The number is taken once and stays the total of each later
  // report, even if records are added during the walk.
  Result<int64_t> total = coll.Count(ctx, *filter.get(), 0);
  if (!total.ok()) return total.error().Wrap("count source objects");
  Logf(log, "source engine=%s count=%d", params.source_engine, *total);
  auto tell = [&counts, total = *total](const Counters& c) {
    if (counts) counts(c, total);
  };
  // Reports zero counts at once, so a caller learns the total before the first batch, also when
  // there is nothing to do.
  tell(Counters{});
  if (*total == 0) {
    Logf(log, "no objects to migrate");
    return Error();
  }
  // Wrong keys fail the run before it reads a record, instead of failing every copy.
  if (Error err = check ? check(ctx, params) : Error()) return err;
  // Only a collection known to lack the index is worth a note; a failed listing says nothing.
  if (Result<bool> indexed = coll.HasEngineNameIndex(ctx); indexed.ok() && !*indexed) {
    Logf(log, "%s", kNoIndexNote);
  }

  BatchRunner batches(ctx, coll, params, log, new_copier);
  std::vector<mongo::BsonPtr> batch;
  std::set<std::string> names;  // of the batch's records
  // An empty batch is left alone: with 2,000 records of different names the walk itself flushes
  // twice, and the flush after it must not report again.
  auto flush = [&] {
    if (batch.empty()) return;
    batches.Process(std::move(batch));
    tell(batches.counters());
    // A moved-from vector is in an unspecified state; clearing it makes it ready for the next
    // batch.
    batch.clear();
    names.clear();
  };
  // Tells a query that failed outright from a walk that broke after some records; only the second
  // has counts worth logging.
  int64_t seen = 0;
  mongo::FindOptions options;
  options.batch_size = kCursorBatchSize;
  Error walked = coll.Find(ctx, *filter.get(), options, [&](const bson_t& doc) {
    ++seen;
    // A name seen again waits for the batch before it: one after the other, its first record's
    // switch makes the later one a skip, and a batch must decide the same.
    bson_iter_t it;
    // A record whose `name` is absent or not a text is not tracked here but still joins the batch,
    // so the walk does not lose it.
    if (bson_iter_init_find(&it, &doc, "name") && BSON_ITER_HOLDS_UTF8(&it) &&
        !names.insert(bson_iter_utf8(&it, nullptr)).second) {
      flush();
      // The flush emptied the set, so the name goes in again; otherwise a third record of that
      // name would join the same batch. For a, b, a the batches are {a, b} and {a}.
      names.insert(bson_iter_utf8(&it, nullptr));
    }
    // The document is only lent to the callback, since a MongoDB cursor reuses it on its next
    // step, so the batch keeps a copy.
    batch.push_back(mongo::CopyDoc(doc));
    if (batch.size() == static_cast<size_t>(kRecordsPerBatch)) flush();
    // Ends the walk; the reason is the runner's, not the cursor's.
    if (!batches.GaveUp().empty()) return Error::New("gave up");
    return Error();
  });
  // Hands on the records left over when the walk ended, also when it broke: they were delivered
  // and can still be migrated.
  flush();
  batches.Finish();
  // Nothing delivered: the query itself failed.
  if (walked && seen == 0) return walked.Wrap("find source objects");
  const Counters& c = batches.counters();
  tell(c);
  Logf(log, "complete: migrated=%d skipped=%d failed=%d total=%d", c.migrated, c.skipped, c.failed,
       *total);
  // Asked before `walked`, because giving up may have ended the walk with the bare error `gave
  // up`, and the caller should get the real reason.
  if (std::string last = batches.GaveUp(); !last.empty()) {
    return Error::Format("stopped after %d failed copies in a row: %s", kMaxFailuresInARow, last);
  }
  // A walk cut short (a broken cursor, a cancelled run) left records unvisited: the run did not
  // finish its work and must not be reported as a success.
  if (walked) return walked.Wrap("find source objects");
  // The last batch is processed after Find has returned, so a cancellation during its copies
  // leaves `walked` without an error and shows up only here.
  if (Error err = ctx.Err()) return err.Wrap("find source objects");
  // Records left on the source engine are work not done, whatever else went well.
  if (c.failed > 0) return Error::Format("%d of %d objects failed", c.failed, *total);
  return Error();
}

}  // namespace sc::s3migrate
