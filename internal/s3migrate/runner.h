// The S3 migration job: moves every object of one storage engine to another S3-compatible
// service and switches each object record of the business collection `s3` to the new engine.
//
// One run walks the records of the source engine in batches (kRecordsPerBatch): one query finds
// the batch's names that already exist under the destination engine (those records are skipped),
// the other objects stream from the source bucket to the destination bucket through presigned
// URLs (`concurrency` at a time, each transfer thread over connections of its own), and one
// write switches the `engine` of the batch's copied records. Per-record failures are logged and
// counted and do not stop the walk; the records keep their source engine, so a repeated run picks
// up exactly what is left, and the run ends failed ("3 of 10 objects failed"). Source objects are
// never deleted. The secret keys are used only to sign and are never written to a log.
//
// The functions are stateless and safe to call from many threads at once; a `LogFunc` is called
// only from the run's own thread, and a batch's lines come in the order of its records whatever
// the concurrency.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "absl/strings/str_format.h"
#include "absl/time/time.h"
#include "internal/jobdef/param_spec.h"
#include "internal/s3migrate/object_collection.h"
#include "internal/store/mongo/client.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/s3/copy_object.h"
#include "pkg/s3/presign_client.h"

namespace sc::s3migrate {

// The business collection that holds one record per stored object.
inline constexpr const char* kObjectCollectionName = "s3";
// Records fetched per cursor round trip.
inline constexpr int32_t kCursorBatchSize = 100;
// Records that share one skip query and one switch: ten cursor batches. Each of those commands
// costs the stand-in database a fixed time that grows with the collection (at 100,000 records,
// about 0.2 s for a switch with the index of `s3`, and as much for a skip query without it),
// which a larger group spreads over more records; the group's copies run while the next
// group's query and the previous group's switch are under way.
inline constexpr int32_t kRecordsPerBatch = 1000;
// A progress line is written after every this many migrated objects.
inline constexpr int64_t kProgressEvery = 100;
// A run stops after this many copies in a row failed with the same error (the object's key aside):
// wrong keys, a missing bucket or a service that refuses every upload would otherwise fail each
// of millions of records in turn.
inline constexpr int64_t kMaxFailuresInARow = 20;
// The most transfers a run may have going at once.
inline constexpr int64_t kMaxConcurrency = 64;

// The run's parameters, decoded from the execution's parameter text. The JSON member names are
// the field names in lower camel case (`sourceEngine`, `destSecretKey`, ...).
struct Params {
  std::string source_engine;
  std::string source_endpoint;  // base URL: scheme, host, optional port (and path prefix)
  std::string source_bucket;
  std::string source_access_key;
  std::string source_secret_key;
  std::string source_region;  // empty: "us-east-1"

  std::string dest_engine;
  std::string dest_endpoint;
  std::string dest_bucket;
  std::string dest_access_key;
  std::string dest_secret_key;
  std::string dest_region;  // empty: "us-east-1"

  // Transfers under way at once, 1 to kMaxConcurrency; absent: 1 (one object after the other).
  int64_t concurrency = 1;
  // Objects of at least this many bytes (by their record's size) go up as a multipart upload;
  // absent or 0: s3::kDefaultMultipartThreshold.
  int64_t multipart_threshold = 0;
  // Bytes per part of a multipart upload, at least s3::kMinPartSize; absent or 0: derived from
  // the object's size (s3::PartSizeFor).
  int64_t part_size = 0;
  // Limits of the starts of copies; 0 (or absent): no limit.
  double max_objects_per_second = 0;
  int64_t max_bytes_per_second = 0;
};

// Decodes the parameter text: a JSON object (or null) whose members are matched without regard
// to case, an exact match preferred; other members are ignored, a member of the wrong JSON type
// fails, and an empty text fails with "EOF".
[[nodiscard]] Result<Params> DecodeParams(std::string_view text);

// What DecodeParams and ValidateParams take, member by member, for the operator's form.
const std::vector<jobdef::ParamSpec>& ParamSpecs();

// Checks the required parameters, in this order, ending at the first failure:
//   "sourceEngine is required", "destEngine is required",
//   "sourceEngine and destEngine must be different",
//   "source S3 config (endpoint, bucket, accessKey, secretKey) is required",
//   "dest S3 config (endpoint, bucket, accessKey, secretKey) is required",
// then the ranges of the tuning parameters ("concurrency must be between 1 and 64", ...).
[[nodiscard]] Error ValidateParams(const Params& p);

// One record of `s3` as the job reads it; other members are neither read nor changed.
struct ObjectRecord {
  std::string name;          // with Engine, identifies the record
  std::string engine;        // the storage service that holds the object
  std::string key;           // the object's key, the same in both buckets
  int64_t size = 0;          // the upload's length when the download declares none
  std::string content_type;  // sent with the upload when not empty
};

// Decodes one document strictly: a member of the wrong BSON type fails
// ("error decoding key size: ...").
[[nodiscard]] Result<ObjectRecord> DecodeObjectRecord(const bson_t& doc);

// A run's counts of records so far.
struct Counters {
  int64_t migrated = 0;
  int64_t skipped = 0;
  int64_t failed = 0;
  int64_t bytes = 0;  // the sizes (by their records) of the migrated objects
};

// Told the counts so far of the `total` records: once they are counted, after each batch, and at
// the end (also of a run that fails after counting). Called from the run's own thread.
using CountsFunc = std::function<void(const Counters& counts, int64_t total)>;

// Writes one finished line to the run's log.
using LogFunc = std::function<void(const std::string& line)>;

template <typename... Args>
void Logf(const LogFunc& log, const absl::FormatSpec<Args...>& format, const Args&... args) {
  if (log) log(absl::StrFormat(format, args...));
}

// Whether `s3` holds a record of `destEngine` named `name` (a count limited to 1). The
// destination storage service itself is not asked.
[[nodiscard]] Result<bool> ObjectExistsInDest(const Context& ctx, const ObjectCollection& coll,
                                              const std::string& dest_engine,
                                              const std::string& name);

// The presigning client of one service (path style, static keys). Contacts nothing, never fails.
[[nodiscard]] s3::PresignClient NewPresignClient(std::string endpoint, std::string access_key,
                                                 std::string secret_key, std::string region);

// Streams the object `rec.Key` from `srcBucket` to `dstBucket` (one presigned GET, one presigned
// PUT, no retries) within the limits of `options`, over the connections of `session` when one is
// given; the error texts are those of s3::CopyObject ("source object not found: %s", "download
// status: %s", "upload: %w", "upload status: %s", ...).
[[nodiscard]] Error CopyObject(const Context& ctx, const s3::PresignClient& src,
                               const std::string& src_bucket, const s3::PresignClient& dst,
                               const std::string& dst_bucket, const ObjectRecord& rec,
                               const s3::CopyOptions& options = {},
                               s3::CopySession* session = nullptr);

// The copy step, replaceable in tests.
using CopyFunc = std::function<Error(const Context& ctx, const s3::PresignClient& src,
                                     const std::string& src_bucket, const s3::PresignClient& dst,
                                     const std::string& dst_bucket, const ObjectRecord& rec)>;
// Makes the copy step of one transfer thread; each result is called by that thread alone.
using CopierFactory = std::function<CopyFunc()>;

// How a run copies its objects. The defaults (connect time-out 10 s, a copy that moves no byte
// for 60 s fails) keep a peer that stops answering from holding the run; tests shorten them.
// The multipart settings of the parameters override those of `copy`.
struct RunOptions {
  s3::CopyOptions copy;
};

// The note a run logs when `s3` has no index for its lookups.
inline constexpr const char* kNoIndexNote =
    "note: collection s3 has no index on {engine: 1, name: 1}, so each batch's skip check "
    "reads the whole collection; set CREATE_BUSINESS_INDEXES=true to create it";

// How long each service has to answer the check of its keys.
inline constexpr absl::Duration kCheckTimeout = absl::Seconds(30);

// Asks each service whether it takes its keys for its bucket (s3::CheckBucketAccess), the source
// first; fails with the side that refused and why ("check source service: bucket old: 403
// Forbidden (SignatureDoesNotMatch)").
[[nodiscard]] Error CheckServices(const Context& ctx, const Params& p);

// Runs the migration over the collection `s3` of `businessDB`. Fails only when the parameters are
// invalid (the validateParams texts), when the records cannot be counted ("count source objects:
// %w"), when a service refuses its keys once they are counted and before any is read (the
// CheckServices texts), when the records cannot be queried, or when the walk over them stops early
// ("find source objects: %w": the cursor broke or `ctx` was cancelled; the final counts are logged
// first), or when any record failed ("%d of %d objects failed", after the final counts). Per-record
// failures are logged and counted and do not stop the walk, unless kMaxFailuresInARow copies in a
// row failed alike: then no further copy starts and the run fails with "stopped after 20 failed
// copies in a row: <the last one's line>". Each transfer thread of the run keeps connections of its
// own, shared with no other run.
[[nodiscard]] Error Run(const Context& ctx, const mongo::Database& business_db, Params params,
                        const LogFunc& log, const RunOptions& options = {},
                        const CountsFunc& counts = nullptr);

// Run over any collection with any copy step; with a concurrency above 1, `copy` is called from
// several threads at once.
[[nodiscard]] Error RunOn(const Context& ctx, const ObjectCollection& coll, Params params,
                          const LogFunc& log, const CopyFunc& copy,
                          const CountsFunc& counts = nullptr);
// The check of the services before the walk (CheckServices in a real run; none in tests).
using CheckFunc = std::function<Error(const Context& ctx, const Params& p)>;
// As RunOn, with a copy step of its own for each transfer thread, and `check` called once the
// records are counted (and there are any): when it fails, the run fails with its error and reads
// no record.
[[nodiscard]] Error RunOnEach(const Context& ctx, const ObjectCollection& coll, Params params,
                              const LogFunc& log, const CopierFactory& new_copier,
                              const CountsFunc& counts = nullptr, const CheckFunc& check = nullptr);

}  // namespace sc::s3migrate
