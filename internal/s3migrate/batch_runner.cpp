#include "internal/s3migrate/batch_runner.h"

#include <algorithm>
#include <atomic>
#include <tuple>
#include <utility>

#include "absl/strings/str_format.h"
#include "absl/strings/str_replace.h"
#include "internal/store/mongo/bson_codec.h"

namespace sc::s3migrate {

// One record of a batch on its way through the steps; `line` is its failure, logged when the
// batch is done so that lines keep the order of the records.
struct BatchRunner::Slot {
  enum class State { kPending, kSkipped, kFailed, kCopied, kMigrated, kNotReached };
  mongo::BsonPtr doc;
  ObjectRecord rec;
  State state = State::kPending;
  std::string line;
};

struct BatchRunner::Batch {
  std::vector<Slot> slots;
  std::set<std::string> names;
  std::vector<std::thread> threads;  // its copies, while under way
};

namespace {

// How long the switch of copied records may take once the run has been stopped.
constexpr absl::Duration kSwitchAfterStop = absl::Seconds(30);

// The `$set` of the switch to `engine`.
mongo::BsonPtr SetEngine(const std::string& engine) {
  mongo::BsonPtr update = mongo::NewDoc();
  bson_t set;
  BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set);
  mongo::AppendString(&set, "engine", engine);
  bson_append_document_end(update.get(), &set);
  return update;
}

}  // namespace

BatchRunner::BatchRunner(const Context& ctx, const ObjectCollection& coll, const Params& p,
                         const LogFunc& log, const CopierFactory& new_copier)
    : ctx_(ctx),
      coll_(coll),
      p_(p),
      log_(log),
      src_(NewPresignClient(p.source_endpoint, p.source_access_key, p.source_secret_key,
                            p.source_region)),
      dst_(NewPresignClient(p.dest_endpoint, p.dest_access_key, p.dest_secret_key, p.dest_region)),
      limit_(p.max_objects_per_second, p.max_bytes_per_second),
      new_copier_(new_copier) {}

BatchRunner::~BatchRunner() {
  if (pending_) WaitCopies(*pending_);
}

void BatchRunner::Process(std::vector<mongo::BsonPtr> docs) {
  auto b = std::make_unique<Batch>();
  b->slots.resize(docs.size());
  for (size_t i = 0; i < docs.size(); ++i) {
    Slot& s = b->slots[i];
    s.doc = std::move(docs[i]);
    Result<ObjectRecord> rec = DecodeObjectRecord(*s.doc);
    if (rec.ok()) {
      s.rec = std::move(*rec);
      b->names.insert(s.rec.name);
    } else {
      Fail(s, absl::StrFormat("decode error: %s", rec.error().message()));
    }
  }
  // A name of the batch under way waits for its switch: one after the other, that switch makes
  // the later record a skip, and the batches must decide the same.
  if (pending_ && std::any_of(b->names.begin(), b->names.end(), [this](const std::string& n) {
        return pending_->names.contains(n);
      })) {
    Drain();
  }
  if (ctx_.Done() || giving_up_) {
    // A cancelled run starts nothing more: the batch's records are left as they are.
    for (Slot& s : b->slots) {
      if (s.state == Slot::State::kPending) s.state = Slot::State::kNotReached;
    }
  } else {
    CheckDest(*b);
  }
  if (pending_) WaitCopies(*pending_);
  StartCopies(*b);
  Drain();
  pending_ = std::move(b);
  // One transfer thread copies on this thread: nothing to overlap.
  if (p_.concurrency == 1) Drain();
}

void BatchRunner::Finish() { Drain(); }

void BatchRunner::Drain() {
  if (!pending_) return;
  WaitCopies(*pending_);
  Switch(*pending_);
  Report(*pending_);
  pending_.reset();
}

void BatchRunner::Fail(Slot& s, std::string line) {
  s.state = Slot::State::kFailed;
  s.line = std::move(line);
}

// One query for the names of the batch that exist under the destination engine; when it
// fails, one count per record, as the per-record errors need.
void BatchRunner::CheckDest(Batch& b) {
  std::vector<Slot>& slots = b.slots;
  mongo::BsonPtr filter = mongo::NewDoc();
  mongo::AppendString(filter.get(), "engine", p_.dest_engine);
  bson_t name, in;
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "name", &name);
  BSON_APPEND_ARRAY_BEGIN(&name, "$in", &in);
  int n = 0;
  for (const Slot& s : slots) {
    if (s.state != Slot::State::kPending) continue;
    mongo::AppendString(&in, std::to_string(n++).c_str(), s.rec.name);
  }
  bson_append_array_end(&name, &in);
  bson_append_document_end(filter.get(), &name);
  if (n == 0) return;

  mongo::BsonPtr projection = mongo::NewDoc();
  BSON_APPEND_INT32(projection.get(), "name", 1);
  mongo::FindOptions options;
  options.projection = projection.get();
  options.batch_size = kRecordsPerBatch;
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
      Result<bool> exists = ObjectExistsInDest(ctx_, coll_, p_.dest_engine, s.rec.name);
      if (!exists.ok()) {
        Fail(s,
             absl::StrFormat("check dest error name=%s: %s", s.rec.name, exists.error().message()));
        continue;
      }
      if (*exists) s.state = Slot::State::kSkipped;
    } else if (existing.contains(s.rec.name)) {
      s.state = Slot::State::kSkipped;
    }
  }
}

// Copies one record's object, unless the run was cancelled before it could start.
void BatchRunner::CopyOne(const CopyFunc& copy, Slot& s) {
  if (ctx_.Done() || giving_up_ || limit_.Wait(ctx_, 1, s.rec.size)) {
    s.state = Slot::State::kNotReached;
    return;
  }
  Error err = copy(ctx_, src_, p_.source_bucket, dst_, p_.dest_bucket, s.rec);
  std::lock_guard lock(streak_mu_);
  if (!err) {
    s.state = Slot::State::kCopied;
    streak_ = 0;
    return;
  }
  Fail(s, absl::StrFormat("copy error name=%s: %s", s.rec.name, err.message()));
  // A cancellation is no failure of the copies; their kind leaves out what names the object.
  if (ctx_.Done()) return;
  std::string kind =
      s.rec.key.empty() ? err.message() : absl::StrReplaceAll(err.message(), {{s.rec.key, ""}});
  if (kind == streak_kind_) {
    ++streak_;
  } else {
    streak_kind_ = std::move(kind);
    streak_ = 1;
  }
  if (streak_ >= kMaxFailuresInARow && !giving_up_) {
    gave_up_ = s.line;
    giving_up_ = true;
  }
}

std::string BatchRunner::GaveUp() const {
  std::lock_guard lock(streak_mu_);
  return gave_up_;
}

// The batch's copies, `Concurrency` at a time: each transfer thread takes the next record not
// yet taken, with its own copy step (and so its own connections). With one, they run here.
void BatchRunner::StartCopies(Batch& b) {
  std::vector<Slot*> todo;
  for (Slot& s : b.slots) {
    if (s.state == Slot::State::kPending) todo.push_back(&s);
  }
  if (todo.empty()) return;
  const size_t threads = std::min(todo.size(), static_cast<size_t>(p_.concurrency));
  while (copiers_.size() < threads) copiers_.push_back(new_copier_());
  if (p_.concurrency == 1) {
    for (Slot* s : todo) CopyOne(copiers_[0], *s);
    return;
  }
  auto next = std::make_shared<std::atomic<size_t>>(0);
  auto work = std::make_shared<std::vector<Slot*>>(std::move(todo));
  b.threads.reserve(threads);
  for (size_t t = 0; t < threads; ++t) {
    b.threads.emplace_back([this, work, next, t] {
      for (size_t i = (*next)++; i < work->size(); i = (*next)++) CopyOne(copiers_[t], *(*work)[i]);
    });
  }
}

void BatchRunner::WaitCopies(Batch& b) {
  for (std::thread& t : b.threads) t.join();
  b.threads.clear();
}

// One write switches every copied record of the batch, selected by `_id` and the source
// engine; when it fails, one update per record (by engine and name), as the per-record errors
// need. A single statement however many records: the released stand-in database never answers
// an update command of 100 statements or more (our build is mended), and a batch holds up to
// kRecordsPerBatch records; one statement is also one pass over the collection where the
// stand-in makes each statement cost one.
// Copies that finished before a cancellation are still switched (under a deadline of its own),
// so that a stopped run leaves no copied object unrecorded.
void BatchRunner::Switch(Batch& b) {
  std::vector<Slot>& slots = b.slots;
  std::vector<Slot*> copied;
  for (Slot& s : slots) {
    if (s.state == Slot::State::kCopied) copied.push_back(&s);
  }
  if (copied.empty()) return;
  Context ctx = ctx_;
  Context::CancelFunc cancel;
  if (ctx_.Done()) std::tie(ctx, cancel) = Context::WithTimeout(Context(), kSwitchAfterStop);
  const mongo::BsonPtr update = SetEngine(p_.dest_engine);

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
  mongo::AppendString(filter.get(), "engine", p_.source_engine);
  if (by_ids && coll_.UpdateMany(ctx, *filter, *update).ok()) {
    for (Slot* s : copied) s->state = Slot::State::kMigrated;
  } else {
    for (Slot* s : copied) {
      mongo::ScopedBson one;
      mongo::AppendString(one.get(), "engine", p_.source_engine);
      mongo::AppendString(one.get(), "name", s->rec.name);
      Result<mongo::UpdateResult> updated = coll_.UpdateOne(ctx, *one.get(), *update);
      if (!updated.ok()) {
        Fail(*s, absl::StrFormat("update engine error name=%s: %s", s->rec.name,
                                 updated.error().message()));
        continue;
      }
      s->state = Slot::State::kMigrated;
    }
  }
  if (cancel) cancel();
}

void BatchRunner::Report(const Batch& b) {
  const std::vector<Slot>& slots = b.slots;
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
        c_.bytes += s.rec.size;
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

}  // namespace sc::s3migrate
