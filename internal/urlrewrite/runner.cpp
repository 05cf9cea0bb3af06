/*
 * Carries out one URL rewrite run and returns its batch ID and error. Run validates the parameters
 * and fills in defaults, then either hands an existing batch to rollback or cache invalidation, or
 * walks the plain-field targets and after them the message documents. Both rewrite passes stream
 * documents from a regex query, compute the new strings in memory and, in apply mode, insert
 * backup records before updating a document. Counts and sample lines gather in one Summary per
 * target, which Run logs at the end or when a query fails.
 */
#include "internal/urlrewrite/runner.h"

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "internal/store/mongo/wrappers.h"
#include "internal/urlrewrite/backup.h"
#include "internal/urlrewrite/cache.h"
#include "internal/urlrewrite/rewrite.h"
#include "pkg/json/decode.h"

namespace sc::urlrewrite {
namespace {

constexpr int64_t kDefaultSampleSize = 5;

// Sample lines up to the run's sample size; later lines are dropped while counting goes on.
class Samples {
 public:
  Samples(Summary* summary, int64_t limit) : summary_(summary), limit_(limit) {}
  bool HasRoom() const { return static_cast<int64_t>(summary_->Samples.size()) < limit_; }
  int64_t Room() const { return limit_ - static_cast<int64_t>(summary_->Samples.size()); }
  void Add(std::string line) {
    if (HasRoom()) summary_->Samples.push_back(std::move(line));
  }

 private:
  Summary* summary_;
  int64_t limit_;
};

// {_id: <id>}
void AppendIDFilter(bson_t* filter, const bson_value_t& id) {
  bson_append_value(filter, "_id", 3, &id);
}

// {$set: {<path>: <new value>, ...}}
void AppendSet(bson_t* update, const std::vector<FieldUpdate>& changes) {
  // Shares the buffer of update, so nothing else may be appended to update until the matching end
  // call closes it.
  bson_t set;
  bson_append_document_begin(update, "$set", 4, &set);
  for (const FieldUpdate& c : changes) {
    // With a dotted path $set replaces one nested value: msgs.3.msg.content touches entry 3 and
    // leaves its siblings alone.
    bson_append_utf8(&set, c.Path.data(), static_cast<int>(c.Path.size()), c.NewValue.data(),
                     static_cast<int>(c.NewValue.size()));
  }
  bson_append_document_end(update, &set);
}

// Puts all changes of the document into one $set, so MongoDB applies them together or not at all.
Error UpdateByID(const Context& ctx, const BusinessCollection& coll, const bson_value_t& id,
                 const std::vector<FieldUpdate>& changes) {
  mongo::ScopedBson filter, update;
  AppendIDFilter(filter.get(), id);
  AppendSet(update.get(), changes);
  return coll.UpdateOne(ctx, *filter.get(), *update.get());
}

void AppendRegex(bson_t* doc, const char* key, const std::string& pattern) {
  bson_append_regex(doc, key, -1, pattern.c_str(), "");
}

}  // namespace

Result<Params> DecodeParams(std::string_view text) {
  Params p;
  json::ObjectDecoder d("Params");
  d.String("oldPrefix", &p.OldPrefix)
      .String("newPrefix", &p.NewPrefix)
      .String("mode", &p.Mode)
      .String("batchId", &p.BatchID)
      .Int64("sampleSize", &p.SampleSize);
  if (Error err = d.Decode(text)) return err;
  return p;
}

Error ValidateParams(const Params& p) {
  // Checked first, so an unknown mode is reported even when the prefixes are missing too. An empty
  // mode passes because Run later turns it into a dry run.
  if (!p.Mode.empty() && p.Mode != kModeDryRun && p.Mode != kModeApply && p.Mode != kModeRollback &&
      p.Mode != kModeInvalidateCache) {
    return Error::Format("invalid mode: %s", p.Mode);
  }
  if (p.Mode == kModeRollback || p.Mode == kModeInvalidateCache) {
    if (p.BatchID.empty()) return Error::Format("batchId is required for %s", p.Mode);
    return Error();
  }
  if (p.OldPrefix.empty() || p.NewPrefix.empty()) {
    return Error::New("oldPrefix and newPrefix are required");
  }
  return Error();
}

RunResult Run(const Context& ctx, const mongo::Database& db, Params p, const RedisConfig& redis,
              const LogFunc& log) {
  return Run(ctx, MongoBusinessDatabase(db), std::move(p), redis, log);
}

RunResult Run(const Context& ctx, const BusinessDatabase& db, Params p, const RedisConfig& redis,
              const LogFunc& log) {
  if (Error err = ValidateParams(p)) return {"", err};
  // The passes use SampleSize as their limit without checking it, so 0 or -3 must become 5 here.
  if (p.SampleSize < 1) p.SampleSize = kDefaultSampleSize;
  if (p.Mode.empty()) p.Mode = kModeDryRun;
  // A generated ID ends in the local time to the second: 14:05:09 gives 140509. Dry runs get none.
  if (p.Mode == kModeApply && p.BatchID.empty()) {
    p.BatchID =
        "urlrewrite-" + absl::FormatTime("%Y%m%d%H%M%S", absl::Now(), absl::LocalTimeZone());
  }
  const std::shared_ptr<const BusinessCollection> backups = db.collection(kBackupCollection);

  if (p.Mode == kModeRollback) return {p.BatchID, RollbackBatch(ctx, *backups, db, p, log)};
  if (p.Mode == kModeInvalidateCache) {
    return {p.BatchID, InvalidateBatchCache(ctx, db, redis, p, log)};
  }

  std::vector<Summary> summaries;
  summaries.reserve(kPlainTargets.size() + 1);
  auto log_summaries = [&] {
    for (const Summary& s : summaries) {
      Logf(log, "[%s] scanned=%d updated=%d", s.Collection, s.Scanned, s.Updated);
      for (const std::string& sample : s.Samples) {
        Logf(log, "[%s] sample: %s", s.Collection, sample);
      }
    }
  };
  // An apply run that may have written backups reports its batch, the operator's only handle for
  // rolling back what was already changed.
  auto failed_batch = [&] {
    // Dry runs attempt no backups, so a failed one reports an empty batch even if the caller
    // passed an ID.
    int64_t attempts = 0;
    for (const Summary& s : summaries) attempts += s.BackupAttempts;
    return attempts > 0 ? p.BatchID : "";
  };
  for (const PlainTarget& t : kPlainTargets) {
    summaries.push_back(
        RewriteSimpleFieldCollection(ctx, *db.collection(t.collection), backups.get(), t.field, p));
    // Err means a failed query or cursor; trouble with a single document is a sample line and does
    // not end up here. Targets finished earlier keep their changes.
    if (Error err = summaries.back().Err) {
      // Documents were left unvisited: show the counts so far and end the run as failed.
      log_summaries();
      return {failed_batch(), err.Wrapf("rewrite %s", summaries.back().Collection)};
    }
  }
  Summary msgs;
  if (Error err =
          RewriteMsgCollection(ctx, *db.collection(kMsgCollection), backups.get(), p, &msgs)) {
    // Read before the move below. A failed update leaves Err unset, so the summaries are not
    // logged, but pushing this one still lets failed_batch count its backups.
    const bool unvisited = static_cast<bool>(msgs.Err);
    summaries.push_back(std::move(msgs));
    if (unvisited) log_summaries();
    return {failed_batch(), err.Wrap("rewrite msg collection")};
  }
  summaries.push_back(std::move(msgs));
  log_summaries();
  if (p.Mode == kModeApply) {
    Logf(log, "apply complete, batch_id=%s", p.BatchID);
  } else {
    Logf(log, "dry-run complete, rerun with mode=apply to write changes");
  }
  return {p.BatchID, Error()};
}

Summary RewriteSimpleFieldCollection(const Context& ctx, const BusinessCollection& coll,
                                     const BusinessCollection* backups,
                                     const std::string& field_path, const Params& p) {
  Summary summary;
  summary.Collection = coll.name() + "." + field_path;
  Samples samples(&summary, p.SampleSize);
  const bool apply = p.Mode == kModeApply;

  mongo::ScopedBson filter;
  AppendRegex(filter.get(), field_path.c_str(), "^" + EscapeRegexPrefix(p.OldPrefix));

  Error err = coll.Find(ctx, *filter.get(), {}, [&](const bson_t& doc) -> Error {
    // Counted before validation, so malformed documents are included.
    ++summary.Scanned;
    bson_iter_t id;
    if (Error bad = ValidateDocument(doc)) {
      samples.Add(absl::StrFormat("decode error: %s", bad.message()));
      return Error();
    }
    if (!bson_iter_init_find(&id, &doc, "_id")) {
      samples.Add("decode error: document has no _id");
      return Error();
    }
    std::optional<std::string_view> old_value = NestedString(doc, field_path);
    if (!old_value) return Error();
    std::optional<std::string> new_value = RewriteStringValue(*old_value, p.OldPrefix, p.NewPrefix);
    if (!new_value) return Error();
    // Counted before the mode check, so a dry run reports what an apply run would try to change.
    ++summary.Updated;
    samples.Add(absl::StrFormat("%s -> %s", *old_value, *new_value));
    if (!apply) return Error();

    const std::vector<FieldUpdate> changes = {
        {field_path, std::string(*old_value), std::move(*new_value)}};
    // Points into the iterator, which reads the buffer of doc, so it must not be kept beyond this
    // callback.
    const bson_value_t* id_value = bson_iter_value(&id);
    // Raised before the insert, since a failing insert may still have stored records.
    ++summary.BackupAttempts;
    // The old value must be on record before it is overwritten; if the insert fails, the document
    // stays as it was.
    if (Error backup_err =
            InsertBackupDocs(ctx, backups, p.BatchID, coll.name(), *id_value, changes)) {
      samples.Add(absl::StrFormat("backup error: %s", backup_err.message()));
      return Error();
    }
    // A failed update is noted and the scan goes on, with the backup record left in place;
    // RewriteMsgCollection stops instead.
    if (Error update_err = UpdateByID(ctx, coll, *id_value, changes)) {
      samples.Add(absl::StrFormat("update error: %s", update_err.message()));
    }
    return Error();
  });
  // A query or cursor that fails leaves documents unvisited: the counts so far stand, and the
  // error ends the run.
  if (err) {
    // Pushed past the limit: with five lines already held at a sample size of 5, this is the
    // sixth.
    summary.Samples.push_back(absl::StrFormat("find error: %s", err.message()));
    summary.Err = err.Wrap("find docs");
  }
  return summary;
}

Error RewriteMsgCollection(const Context& ctx, const BusinessCollection& msgs,
                           const BusinessCollection* backups, const Params& p, Summary* summary) {
  *summary = Summary();
  summary->Collection = msgs.name();
  Samples samples(summary, p.SampleSize);
  const bool apply = p.Mode == kModeApply;

  // Contents may carry the URL anywhere (inside JSON); avatars begin with it.
  const std::string escaped = EscapeRegexPrefix(p.OldPrefix);
  mongo::ScopedBson filter;
  bson_t any, content, avatar;
  // BSON arrays are documents keyed by index, hence 0 and 1; each child is closed before its
  // parent is used again.
  bson_append_array_begin(filter.get(), "$or", 3, &any);
  bson_append_document_begin(&any, "0", 1, &content);
  AppendRegex(&content, "msgs.msg.content", escaped);
  bson_append_document_end(&any, &content);
  bson_append_document_begin(&any, "1", 1, &avatar);
  AppendRegex(&avatar, "msgs.msg.sender_face_url", "^" + escaped);
  bson_append_document_end(&any, &avatar);
  bson_append_array_end(filter.get(), &any);

  Error update_failed;
  Error err = msgs.Find(ctx, *filter.get(), {}, [&](const bson_t& raw) -> Error {
    ++summary->Scanned;
    MsgDoc doc;
    if (Error bad = DecodeMsgDoc(raw, &doc)) {
      samples.Add(absl::StrFormat("decode error: %s", bad.message()));
      return Error();
    }
    // A limit of 5 with three lines stored leaves a budget of 2, which caps the samples and not
    // the changes.
    MsgFieldUpdates found = CollectMsgFieldUpdates(doc, p.OldPrefix, p.NewPrefix, samples.Room());
    // The content regex is unanchored and also selects plain text with the URL in the middle; such
    // a document counts as scanned only.
    if (found.Changes.empty()) return Error();
    for (std::string& line : found.Samples) samples.Add(std::move(line));
    ++summary->Updated;
    if (!apply) return Error();

    ++summary->BackupAttempts;
    if (Error backup_err =
            InsertBackupDocs(ctx, backups, p.BatchID, msgs.name(), doc.ID.get(), found.Changes)) {
      samples.Add(absl::StrFormat("backup error: %s", backup_err.message()));
      return Error();
    }
    if (Error e = UpdateByID(ctx, msgs, doc.ID.get(), found.Changes)) {
      update_failed = e.Wrap("update msg doc");
      return update_failed;
    }
    return Error();
  });
  // Tested first, so that a failed update is told from a failed query even if Find returns an
  // error for both; summary->Err stays empty here.
  if (update_failed) return update_failed;
  if (err) {
    summary->Err = err.Wrap("find msg docs");
    return summary->Err;
  }
  return Error();
}

MsgFieldUpdates CollectMsgFieldUpdates(const MsgDoc& doc, std::string_view old_prefix,
                                       std::string_view new_prefix, int64_t budget) {
  MsgFieldUpdates out;
  auto sample = [&](std::string line) {
    if (static_cast<int64_t>(out.Samples.size()) < budget) out.Samples.push_back(std::move(line));
  };
  // i is the position in the stored array and becomes part of the path, so entries without a msg
  // are skipped but still counted.
  for (size_t i = 0; i < doc.Msgs.size(); ++i) {
    const std::optional<MsgPayload>& msg = doc.Msgs[i].Msg;
    if (!msg) continue;
    if (!msg->Content.empty()) {
      // Content that is neither JSON nor begins with the prefix is left alone without a word.
      Result<std::optional<std::string>> content =
          RewriteJSONContent(msg->Content, old_prefix, new_prefix);
      if (content.ok() && content->has_value()) {
        out.Changes.push_back(
            {absl::StrFormat("msgs.%d.msg.content", i), msg->Content, std::move(**content)});
        sample(absl::StrFormat("doc=%s msgs.%d.msg.content updated", doc.Doc, i));
      }
    }
    if (!msg->SenderFaceURL.empty()) {
      if (auto avatar = RewriteStringValue(msg->SenderFaceURL, old_prefix, new_prefix)) {
        out.Changes.push_back({absl::StrFormat("msgs.%d.msg.sender_face_url", i),
                               msg->SenderFaceURL, std::move(*avatar)});
        sample(absl::StrFormat("doc=%s msgs.%d.msg.sender_face_url updated", doc.Doc, i));
      }
    }
  }
  return out;
}

}  // namespace sc::urlrewrite
