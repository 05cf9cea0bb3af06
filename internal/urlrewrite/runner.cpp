#include "internal/urlrewrite/runner.h"

#include <algorithm>
#include <optional>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "internal/store/mongo/wrappers.h"
#include "internal/urlrewrite/backup.h"
#include "internal/urlrewrite/cache.h"
#include "internal/urlrewrite/rewrite.h"
#include "pkg/json/decode.h"
#include "pkg/ratelimit/rate_limit.h"

namespace sc::urlrewrite {
namespace {

constexpr int64_t kDefaultSampleSize = 5;

// Sample lines up to the run's sample size; later lines are dropped while counting goes on.
class Samples {
 public:
  Samples(Summary* summary, int64_t limit) : summary_(summary), limit_(limit) {}
  bool HasRoom() const { return static_cast<int64_t>(summary_->samples.size()) < limit_; }
  int64_t Room() const { return limit_ - static_cast<int64_t>(summary_->samples.size()); }
  void Add(std::string line) {
    if (HasRoom()) summary_->samples.push_back(std::move(line));
  }

 private:
  Summary* summary_;
  int64_t limit_;
};

// The documents a pass read since its last write, with what it would log for each, so that a
// batch's sample lines come out in the order in which a pass over one document at a time would
// write them: a document's own lines, then its backup or update error.
class Batch {
 public:
  // `stop_at_update_error`: a failed update ends the pass (the message documents).
  Batch(const Context& ctx, const BusinessCollection& coll, const BusinessCollection* backups,
        const Params& p, const PaceFunc& pace, const SeenFunc& seen, Summary* summary,
        bool stop_at_update_error)
      : ctx_(ctx),
        coll_(coll),
        backups_(backups),
        p_(p),
        pace_(pace),
        seen_(seen),
        summary_(summary),
        samples_(summary, p.sample_size),
        stop_(stop_at_update_error),
        size_(static_cast<int64_t>(WriteBatchSize(p))) {}

  // Room left in the summary's samples before this batch's lines.
  int64_t Room() const { return samples_.Room(); }

  // A document just read (and counted): its sample lines and, when it changed, its changes.
  // Writes the batch once it holds as many documents as the cursor's batch. An error ends the
  // pass.
  [[nodiscard]] Error Add(std::vector<std::string> lines, DocChanges changed) {
    if (!lines.empty() || !changed.changes.empty()) {
      docs_.emplace_back(std::move(changed), std::move(lines), summary_->scanned,
                         summary_->updated);
    }
    if (summary_->scanned % size_ != 0) return Error();
    Error err = Flush();
    if (!err && seen_) seen_(*summary_);
    return err;
  }

  // Writes the documents held (apply mode) and adds their lines. When an update ends the pass,
  // the counts go back to those after the failed document, as if the pass had stopped there.
  [[nodiscard]] Error Flush() {
    std::vector<DocWrite> writes;
    if (p_.mode == kModeApply) {
      std::vector<DocChanges> changed;
      std::vector<size_t> at(docs_.size(), 0);  // per held document: its place in `changed`
      for (size_t i = 0; i < docs_.size(); ++i) {
        if (docs_[i].doc.changes.empty()) continue;
        at[i] = changed.size();
        changed.push_back(std::move(docs_[i].doc));
      }
      if (!changed.empty()) {
        summary_->backup_attempts += static_cast<int64_t>(changed.size());
        if (pace_) pace_(changed.size());
        std::vector<DocWrite> done = WriteBatch(ctx_, coll_, backups_, p_.batch_id, changed, stop_);
        writes.resize(docs_.size());
        for (size_t i = 0; i < docs_.size(); ++i) {
          if (docs_[i].changed) writes[i] = std::move(done[at[i]]);
        }
      }
    }
    std::vector<Held> docs = std::move(docs_);
    docs_.clear();
    for (size_t i = 0; i < docs.size(); ++i) {
      for (std::string& line : docs[i].lines) samples_.Add(std::move(line));
      if (writes.empty() || !docs[i].changed) continue;
      if (writes[i].backup_err) {
        ++summary_->failed;
        samples_.Add(absl::StrFormat("backup error: %s", writes[i].backup_err.message()));
      } else if (writes[i].update_err && stop_) {
        summary_->scanned = docs[i].scanned;
        summary_->updated = docs[i].updated;
        return writes[i].update_err.Wrap("update msg doc");
      } else if (writes[i].update_err) {
        ++summary_->failed;
        samples_.Add(absl::StrFormat("update error: %s", writes[i].update_err.message()));
      }
    }
    return Error();
  }

 private:
  struct Held {
    Held(DocChanges d, std::vector<std::string> l, int64_t s, int64_t u)
        : doc(std::move(d)),
          changed(!doc.changes.empty()),
          lines(std::move(l)),
          scanned(s),
          updated(u) {}
    DocChanges doc;
    bool changed;
    std::vector<std::string> lines;
    int64_t scanned;  // the summary's counts once the document was read
    int64_t updated;
  };

  const Context& ctx_;
  const BusinessCollection& coll_;
  const BusinessCollection* backups_;
  const Params& p_;
  const PaceFunc& pace_;
  const SeenFunc& seen_;
  Summary* summary_;
  Samples samples_;
  bool stop_;
  int64_t size_;
  std::vector<Held> docs_;
};

// The cursor's batch size: one write batch per batch of the cursor.
mongo::FindOptions BatchedFind(const Params& p) {
  mongo::FindOptions options;
  options.batch_size = static_cast<int32_t>(WriteBatchSize(p));
  return options;
}

void AppendRegex(bson_t* doc, const char* key, const std::string& pattern) {
  bson_append_regex(doc, key, -1, pattern.c_str(), "");
}

}  // namespace

size_t WriteBatchSize(const Params& p) {
  if (p.max_docs_per_second > 0 &&
      p.max_docs_per_second < static_cast<double>(kMaxUpdateStatements)) {
    return std::max<size_t>(1, static_cast<size_t>(p.max_docs_per_second));
  }
  return kMaxUpdateStatements;
}

Result<Params> DecodeParams(std::string_view text) {
  Params p;
  json::ObjectDecoder d("Params");
  d.String("oldPrefix", &p.old_prefix)
      .String("newPrefix", &p.new_prefix)
      .String("mode", &p.mode)
      .String("batchId", &p.batch_id)
      .Int64("sampleSize", &p.sample_size)
      .Double("maxDocsPerSecond", &p.max_docs_per_second);
  if (Error err = d.Decode(text)) return err;
  return p;
}

const std::vector<jobdef::ParamSpec>& ParamSpecs() {
  using jobdef::ParamType;
  static const std::vector<jobdef::ParamSpec> kSpecs = [] {
    const std::vector<std::string> rewriting = {kModeDryRun, kModeApply};
    const std::vector<std::string> of_a_batch = {kModeRollback, kModeInvalidateCache};
    std::vector<jobdef::ParamSpec> out(6);
    out[0] = {.name = "oldPrefix",
              .when_param = "mode",
              .when_values = rewriting,
              .description = "The URL prefix to replace, e.g. https://old-cdn.example.com/."};
    out[1] = {.name = "newPrefix",
              .when_param = "mode",
              .when_values = rewriting,
              .description = "The prefix that takes its place."};
    out[2] = {.name = "mode",
              .default_json = absl::StrFormat("\"%s\"", kModeDryRun),
              .allowed = {kModeDryRun, kModeApply, kModeRollback, kModeInvalidateCache},
              .description =
                  "dry-run counts and samples what would change; apply rewrites with "
                  "backups under a batch; rollback restores a batch; invalidate-cache "
                  "drops the message cache of a batch."};
    out[3] = {.name = "batchId",
              .when_param = "mode",
              .when_values = of_a_batch,
              .description =
                  "The batch to roll back or whose cache to drop; for an apply, the "
                  "name of the batch it writes (default: urlrewrite-<time>)."};
    out[4] = {.name = "sampleSize",
              .type = ParamType::kInteger,
              .default_json = absl::StrFormat("%d", kDefaultSampleSize),
              .description = "How many example changes each target logs; below 1 means 5."};
    out[5] = {.name = "maxDocsPerSecond",
              .type = ParamType::kNumber,
              .default_json = "0",
              .minimum = 0,
              .description =
                  "The most documents an apply or a rollback writes per second; 0: no "
                  "limit."};
    return out;
  }();
  return kSpecs;
}

Error ValidateParams(const Params& p) {
  if (!p.mode.empty() && p.mode != kModeDryRun && p.mode != kModeApply && p.mode != kModeRollback &&
      p.mode != kModeInvalidateCache) {
    return Error::Format("invalid mode: %s", p.mode);
  }
  if (!(p.max_docs_per_second >= 0)) {
    return Error::Format("maxDocsPerSecond must be 0 (no limit) or a positive number, got %g",
                         p.max_docs_per_second);
  }
  if (p.mode == kModeRollback || p.mode == kModeInvalidateCache) {
    if (p.batch_id.empty()) return Error::Format("batchId is required for %s", p.mode);
    return Error();
  }
  if (p.old_prefix.empty() || p.new_prefix.empty()) {
    return Error::New("oldPrefix and newPrefix are required");
  }
  return Error();
}

RunResult Run(const Context& ctx, const mongo::Database& db, Params p, const RedisConfig& redis,
              const LogFunc& log, const TargetsFunc& targets) {
  return Run(ctx, MongoBusinessDatabase(db), std::move(p), redis, log, targets);
}

RunResult Run(const Context& ctx, const BusinessDatabase& db, Params p, const RedisConfig& redis,
              const LogFunc& log, const TargetsFunc& targets) {
  if (Error err = ValidateParams(p)) return {"", err};
  if (p.sample_size < 1) p.sample_size = kDefaultSampleSize;
  if (p.mode.empty()) p.mode = kModeDryRun;
  if (p.mode == kModeApply && p.batch_id.empty()) {
    p.batch_id =
        "urlrewrite-" + absl::FormatTime("%Y%m%d%H%M%S", absl::Now(), absl::LocalTimeZone());
  }
  const std::shared_ptr<const BusinessCollection> backups = db.collection(kBackupCollection);
  RateLimit limit(p.max_docs_per_second, 0);
  PaceFunc pace;
  if (!limit.Unlimited()) {
    // A cancelled run wakes at once; its writes then fail with the cancellation.
    pace = [&limit, &ctx](size_t docs) { (void)limit.Wait(ctx, static_cast<double>(docs)); };
  }

  if (p.mode == kModeRollback) return {p.batch_id, RollbackBatch(ctx, *backups, db, p, log, pace)};
  if (p.mode == kModeInvalidateCache) {
    return {p.batch_id, InvalidateBatchCache(ctx, db, redis, p, log)};
  }

  std::vector<Summary> summaries;
  summaries.reserve(kPlainTargets.size() + 1);
  auto tell = [&] {
    if (targets) targets(summaries, summaries.size());
  };
  // The target under way, after each of its batches.
  SeenFunc seen;
  if (targets) {
    seen = [&](const Summary& so_far) {
      std::vector<Summary> now = summaries;
      now.push_back(so_far);
      targets(now, summaries.size());
    };
  }
  auto log_summaries = [&] {
    for (const Summary& s : summaries) {
      Logf(log, "[%s] scanned=%d updated=%d", s.collection, s.scanned, s.updated);
      for (const std::string& sample : s.samples) {
        Logf(log, "[%s] sample: %s", s.collection, sample);
      }
    }
  };
  // An apply run that may have written backups reports its batch, the operator's only handle for
  // rolling back what was already changed.
  auto failed_batch = [&] {
    int64_t attempts = 0;
    for (const Summary& s : summaries) attempts += s.backup_attempts;
    return attempts > 0 ? p.batch_id : "";
  };
  for (const PlainTarget& t : kPlainTargets) {
    summaries.push_back(RewriteSimpleFieldCollection(ctx, *db.collection(t.collection),
                                                     backups.get(), t.field, p, pace, seen));
    tell();
    if (Error err = summaries.back().err) {
      // Documents were left unvisited: show the counts so far and end the run as failed.
      log_summaries();
      return {failed_batch(), err.Wrapf("rewrite %s", summaries.back().collection)};
    }
  }
  Summary msgs;
  if (Error err = RewriteMsgCollection(ctx, *db.collection(kMsgCollection), backups.get(), p, &msgs,
                                       pace, seen)) {
    const bool unvisited = static_cast<bool>(msgs.err);
    summaries.push_back(std::move(msgs));
    tell();
    if (unvisited) log_summaries();
    return {failed_batch(), err.Wrap("rewrite msg collection")};
  }
  summaries.push_back(std::move(msgs));
  tell();
  log_summaries();
  if (p.mode == kModeApply) {
    Logf(log, "apply complete, batch_id=%s", p.batch_id);
  } else {
    Logf(log, "dry-run complete, rerun with mode=apply to write changes");
  }
  // Documents left as they were, which should have changed or could not be told apart, are work
  // not done: the run fails, with the batch that holds what was changed.
  int64_t failed = 0;
  for (const Summary& s : summaries) failed += s.failed;
  if (failed > 0) {
    return {p.batch_id, Error::Format("%d document%s failed", failed, failed == 1 ? "" : "s")};
  }
  return {p.batch_id, Error()};
}

Summary RewriteSimpleFieldCollection(const Context& ctx, const BusinessCollection& coll,
                                     const BusinessCollection* backups,
                                     const std::string& field_path, const Params& p,
                                     const PaceFunc& pace, const SeenFunc& seen) {
  Summary summary;
  summary.collection = coll.name() + "." + field_path;
  const bool apply = p.mode == kModeApply;
  Batch batch(ctx, coll, backups, p, pace, seen, &summary, /*stop_at_update_error=*/false);

  mongo::ScopedBson filter;
  AppendRegex(filter.get(), field_path.c_str(), "^" + EscapeRegexPrefix(p.old_prefix));

  Error err = coll.Find(ctx, *filter.get(), BatchedFind(p), [&](const bson_t& doc) -> Error {
    ++summary.scanned;
    std::vector<std::string> lines;
    DocChanges changed;
    auto done = [&] { return batch.Add(std::move(lines), std::move(changed)); };
    bson_iter_t id;
    if (Error bad = ValidateDocument(doc)) {
      ++summary.failed;
      lines.push_back(absl::StrFormat("decode error: %s", bad.message()));
      return done();
    }
    if (!bson_iter_init_find(&id, &doc, "_id")) {
      ++summary.failed;
      lines.emplace_back("decode error: document has no _id");
      return done();
    }
    std::optional<std::string_view> old_value = NestedString(doc, field_path);
    if (!old_value) return done();
    std::optional<std::string> new_value =
        RewriteStringValue(*old_value, p.old_prefix, p.new_prefix);
    if (!new_value) return done();
    ++summary.updated;
    // Lines beyond the room before this batch would be dropped anyway.
    if (batch.Room() > 0) lines.push_back(absl::StrFormat("%s -> %s", *old_value, *new_value));
    if (apply) {
      changed.id = BsonValue(*bson_iter_value(&id));
      changed.changes.push_back({field_path, std::string(*old_value), std::move(*new_value)});
    }
    return done();
  });
  // What was read before a failing query or cursor is still written; a failure here cannot end
  // the pass, which continues past failed updates.
  (void)batch.Flush();
  // A query or cursor that fails leaves documents unvisited: the counts so far stand, and the
  // error ends the run.
  if (err) {
    summary.samples.push_back(absl::StrFormat("find error: %s", err.message()));
    summary.err = err.Wrap("find docs");
  }
  return summary;
}

Error RewriteMsgCollection(const Context& ctx, const BusinessCollection& msgs,
                           const BusinessCollection* backups, const Params& p, Summary* summary,
                           const PaceFunc& pace, const SeenFunc& seen) {
  *summary = Summary();
  summary->collection = msgs.name();
  const bool apply = p.mode == kModeApply;
  Batch batch(ctx, msgs, backups, p, pace, seen, summary, /*stop_at_update_error=*/true);

  // Contents may carry the URL anywhere (inside JSON); avatars begin with it.
  const std::string escaped = EscapeRegexPrefix(p.old_prefix);
  mongo::ScopedBson filter;
  bson_t any, content, avatar;
  bson_append_array_begin(filter.get(), "$or", 3, &any);
  bson_append_document_begin(&any, "0", 1, &content);
  AppendRegex(&content, "msgs.msg.content", escaped);
  bson_append_document_end(&any, &content);
  bson_append_document_begin(&any, "1", 1, &avatar);
  AppendRegex(&avatar, "msgs.msg.sender_face_url", "^" + escaped);
  bson_append_document_end(&any, &avatar);
  bson_append_array_end(filter.get(), &any);

  Error update_failed;
  Error err = msgs.Find(ctx, *filter.get(), BatchedFind(p), [&](const bson_t& raw) -> Error {
    ++summary->scanned;
    MsgDoc doc;
    if (Error bad = DecodeMsgDoc(raw, &doc)) {
      ++summary->failed;
      update_failed = batch.Add({absl::StrFormat("decode error: %s", bad.message())}, {});
      return update_failed;
    }
    MsgFieldUpdates found = CollectMsgFieldUpdates(doc, p.old_prefix, p.new_prefix, batch.Room());
    DocChanges changed;
    if (!found.changes.empty()) {
      ++summary->updated;
      if (apply) changed = {doc.id, std::move(found.changes)};
    }
    update_failed = batch.Add(std::move(found.samples), std::move(changed));
    return update_failed;
  });
  // What was read before a failing query or cursor is still written.
  if (!update_failed) update_failed = batch.Flush();
  if (update_failed) return update_failed;
  if (err) {
    summary->err = err.Wrap("find msg docs");
    return summary->err;
  }
  return Error();
}

MsgFieldUpdates CollectMsgFieldUpdates(const MsgDoc& doc, std::string_view old_prefix,
                                       std::string_view new_prefix, int64_t budget) {
  MsgFieldUpdates out;
  auto sample = [&](std::string line) {
    if (static_cast<int64_t>(out.samples.size()) < budget) out.samples.push_back(std::move(line));
  };
  for (size_t i = 0; i < doc.msgs.size(); ++i) {
    const std::optional<MsgPayload>& msg = doc.msgs[i].msg;
    if (!msg) continue;
    if (!msg->content.empty()) {
      // Content that is neither JSON nor begins with the prefix is left alone without a word.
      Result<std::optional<std::string>> content =
          RewriteJSONContent(msg->content, old_prefix, new_prefix);
      if (content.ok() && content->has_value()) {
        out.changes.push_back(
            {absl::StrFormat("msgs.%d.msg.content", i), msg->content, std::move(**content)});
        sample(absl::StrFormat("doc=%s msgs.%d.msg.content updated", doc.doc, i));
      }
    }
    if (!msg->sender_face_url.empty()) {
      if (auto avatar = RewriteStringValue(msg->sender_face_url, old_prefix, new_prefix)) {
        out.changes.push_back({absl::StrFormat("msgs.%d.msg.sender_face_url", i),
                               msg->sender_face_url, std::move(*avatar)});
        sample(absl::StrFormat("doc=%s msgs.%d.msg.sender_face_url updated", doc.doc, i));
      }
    }
  }
  return out;
}

}  // namespace sc::urlrewrite
