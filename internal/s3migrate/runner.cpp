#include "internal/s3migrate/runner.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/s3migrate/rate_limit.h"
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

namespace {

struct Counters {
  int64_t migrated = 0;
  int64_t skipped = 0;
  int64_t failed = 0;
};

// One record of a batch on its way through the steps; `line` is its failure, logged when the
// batch is done so that lines keep the order of the records.
struct Slot {
  enum class State { kPending, kSkipped, kFailed, kCopied, kMigrated, kNotReached };
  mongo::BsonPtr doc;
  ObjectRecord rec;
  State state = State::kPending;
  std::string line;
  Error copy_err;
};

// The `$set` of the switch to `engine`.
mongo::BsonPtr SetEngine(const std::string& engine) {
  mongo::BsonPtr update = mongo::NewDoc();
  bson_t set;
  BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set);
  mongo::AppendString(&set, "engine", engine);
  bson_append_document_end(update.get(), &set);
  return update;
}

// What a batch of records shares: the run's settings, its copy steps and its limits.
class BatchRunner {
 public:
  BatchRunner(const Context& ctx, const ObjectCollection& coll, const Params& p, const LogFunc& log,
              const CopierFactory& new_copier)
      : ctx_(ctx),
        coll_(coll),
        p_(p),
        log_(log),
        src_(NewPresignClient(p.SourceEndpoint, p.SourceAccessKey, p.SourceSecretKey,
                              p.SourceRegion)),
        dst_(NewPresignClient(p.DestEndpoint, p.DestAccessKey, p.DestSecretKey, p.DestRegion)),
        limit_(p.MaxObjectsPerSecond, p.MaxBytesPerSecond),
        new_copier_(new_copier) {}

  const Counters& counters() const { return c_; }

  // Takes the batch's records through the skip check, the copies and the switch, then logs
  // their lines and counts them, in the order of the records.
  void Process(std::vector<mongo::BsonPtr> docs) {
    std::vector<Slot> slots(docs.size());
    for (size_t i = 0; i < docs.size(); ++i) {
      slots[i].doc = std::move(docs[i]);
      Result<ObjectRecord> rec = DecodeObjectRecord(*slots[i].doc);
      if (rec.ok()) {
        slots[i].rec = std::move(*rec);
      } else {
        Fail(slots[i], absl::StrFormat("decode error: %s", rec.error().message()));
      }
    }
    if (ctx_.Done()) {
      // A cancelled run starts nothing more: the batch's records are left as they are.
      for (Slot& s : slots) {
        if (s.state == Slot::State::kPending) s.state = Slot::State::kNotReached;
      }
    } else {
      CheckDest(slots);
      Copy(slots);
      Switch(slots);
    }
    Report(slots);
  }

 private:
  static void Fail(Slot& s, std::string line) {
    s.state = Slot::State::kFailed;
    s.line = std::move(line);
  }

  // One query for the names of the batch that exist under the destination engine; when it
  // fails, one count per record, as the per-record errors need.
  void CheckDest(std::vector<Slot>& slots) {
    mongo::BsonPtr filter = mongo::NewDoc();
    mongo::AppendString(filter.get(), "engine", p_.DestEngine);
    bson_t name, in;
    BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "name", &name);
    BSON_APPEND_ARRAY_BEGIN(&name, "$in", &in);
    int n = 0;
    for (const Slot& s : slots) {
      if (s.state != Slot::State::kPending) continue;
      mongo::AppendString(&in, std::to_string(n++).c_str(), s.rec.Name);
    }
    bson_append_array_end(&name, &in);
    bson_append_document_end(filter.get(), &name);
    if (n == 0) return;

    mongo::BsonPtr projection = mongo::NewDoc();
    BSON_APPEND_INT32(projection.get(), "name", 1);
    mongo::FindOptions options;
    options.projection = projection.get();
    options.batchSize = kCursorBatchSize;
    std::set<std::string> existing;
    Error err = coll_.Find(ctx_, *filter, options, [&existing](const bson_t& doc) {
      bson_iter_t it;
      if (bson_iter_init_find(&it, &doc, "name") && BSON_ITER_HOLDS_UTF8(&it)) {
        existing.insert(bson_iter_utf8(&it, nullptr));
      }
      return Error();
    });
    for (Slot& s : slots) {
      if (s.state != Slot::State::kPending) continue;
      if (err) {
        Result<bool> exists = ObjectExistsInDest(ctx_, coll_, p_.DestEngine, s.rec.Name);
        if (!exists.ok()) {
          Fail(s, absl::StrFormat("check dest error name=%s: %s", s.rec.Name,
                                  exists.error().message()));
          continue;
        }
        if (*exists) s.state = Slot::State::kSkipped;
      } else if (existing.contains(s.rec.Name)) {
        s.state = Slot::State::kSkipped;
      }
    }
  }

  // Copies one record's object, unless the run was cancelled before it could start.
  void CopyOne(const CopyFunc& copy, Slot& s) {
    if (ctx_.Done() || limit_.Wait(ctx_, s.rec.Size)) {
      s.state = Slot::State::kNotReached;
      return;
    }
    if (Error err = copy(ctx_, src_, p_.SourceBucket, dst_, p_.DestBucket, s.rec)) {
      Fail(s, absl::StrFormat("copy error name=%s: %s", s.rec.Name, err.message()));
      return;
    }
    s.state = Slot::State::kCopied;
  }

  // The batch's copies, `Concurrency` at a time: each transfer thread takes the next record
  // not yet taken, with its own copy step (and so its own connections).
  void Copy(std::vector<Slot>& slots) {
    std::vector<Slot*> todo;
    for (Slot& s : slots) {
      if (s.state == Slot::State::kPending) todo.push_back(&s);
    }
    if (todo.empty()) return;
    const size_t threads = std::min(todo.size(), static_cast<size_t>(p_.Concurrency));
    while (copiers_.size() < threads) copiers_.push_back(new_copier_());
    if (threads == 1) {
      for (Slot* s : todo) CopyOne(copiers_[0], *s);
      return;
    }
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    pool.reserve(threads);
    for (size_t t = 0; t < threads; ++t) {
      pool.emplace_back([this, &todo, &next, t] {
        for (size_t i = next++; i < todo.size(); i = next++) CopyOne(copiers_[t], *todo[i]);
      });
    }
    for (std::thread& th : pool) th.join();
  }

  // One write switches every copied record of the batch, selected by `_id` and the source
  // engine; when it fails, one update per record (by engine and name), as the per-record errors
  // need. A single statement however many records: the stand-in database never answers an
  // update command of 100 statements or more, and the batch holds up to 100 records.
  // Copies that finished before a cancellation are still switched (under a deadline of its own),
  // so that a stopped run leaves no copied object unrecorded.
  void Switch(std::vector<Slot>& slots) {
    std::vector<Slot*> copied;
    for (Slot& s : slots) {
      if (s.state == Slot::State::kCopied) copied.push_back(&s);
    }
    if (copied.empty()) return;
    Context ctx = ctx_;
    Context::CancelFunc cancel;
    if (ctx_.Done()) std::tie(ctx, cancel) = Context::WithTimeout(Context(), kSwitchAfterStop);
    const mongo::BsonPtr update = SetEngine(p_.DestEngine);

    bool by_ids = true;
    mongo::BsonPtr filter = mongo::NewDoc();
    bson_t id, in;
    BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "_id", &id);
    BSON_APPEND_ARRAY_BEGIN(&id, "$in", &in);
    int n = 0;
    for (const Slot* s : copied) {
      bson_iter_t it;
      if (!bson_iter_init_find(&it, s->doc.get(), "_id")) {
        by_ids = false;
        break;
      }
      bson_append_iter(&in, std::to_string(n++).c_str(), -1, &it);
    }
    bson_append_array_end(&id, &in);
    bson_append_document_end(filter.get(), &id);
    mongo::AppendString(filter.get(), "engine", p_.SourceEngine);
    if (by_ids && coll_.UpdateMany(ctx, *filter, *update).ok()) {
      for (Slot* s : copied) s->state = Slot::State::kMigrated;
    } else {
      for (Slot* s : copied) {
        mongo::ScopedBson one;
        mongo::AppendString(one.get(), "engine", p_.SourceEngine);
        mongo::AppendString(one.get(), "name", s->rec.Name);
        Result<mongo::UpdateResult> updated = coll_.UpdateOne(ctx, *one.get(), *update);
        if (!updated.ok()) {
          Fail(*s, absl::StrFormat("update engine error name=%s: %s", s->rec.Name,
                                   updated.error().message()));
          continue;
        }
        s->state = Slot::State::kMigrated;
      }
    }
    if (cancel) cancel();
  }

  void Report(const std::vector<Slot>& slots) {
    for (const Slot& s : slots) {
      switch (s.state) {
        case Slot::State::kSkipped:
          ++c_.skipped;
          break;
        case Slot::State::kFailed:
          Logf(log_, "%s", s.line);
          ++c_.failed;
          break;
        case Slot::State::kMigrated:
          ++c_.migrated;
          if (c_.migrated % kProgressEvery == 0) {
            Logf(log_, "progress: migrated=%d skipped=%d failed=%d", c_.migrated, c_.skipped,
                 c_.failed);
          }
          break;
        default:
          break;
      }
    }
  }

  // How long the switch of copied records may take once the run has been stopped.
  static constexpr absl::Duration kSwitchAfterStop = absl::Seconds(30);

  const Context& ctx_;
  const ObjectCollection& coll_;
  const Params& p_;
  const LogFunc& log_;
  const s3::PresignClient src_;
  const s3::PresignClient dst_;
  RateLimit limit_;
  const CopierFactory& new_copier_;
  std::vector<CopyFunc> copiers_;  // one per transfer thread, kept from batch to batch
  Counters c_;
};

}  // namespace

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
    if (batch.size() == static_cast<size_t>(kCursorBatchSize)) flush();
    return Error();
  });
  flush();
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
