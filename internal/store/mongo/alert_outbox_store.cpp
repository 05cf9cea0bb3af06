/*
 * Keeps alert entries as documents and moves them through their states with conditional updates,
 * so that the database decides which caller wins. An entry goes in through Enqueue, is taken under
 * a lease by Claim and is written back by Finish, which has to present the claim it was taken
 * under. `nextAttemptAt` is both the retry time and the end of the lease, and Claim and FoldInto
 * test it the same way. The field table carries the scalar members, while the arrays `deliveredTo`
 * and `history` are handled beside it.
 */
#include "internal/store/mongo/alert_outbox_store.h"

#include <utility>

#include "internal/store/mongo/bson_codec.h"
#include "internal/store/mongo/errors.h"
#include "internal/store/mongo/store_internal.h"
#include "internal/store/mongo/wrappers.h"

namespace sc::mongo {

using model::AlertAttempt;
using model::AlertEntry;
namespace {

// The members a finished delivery round writes.
constexpr unsigned kState = kFirstWriteFlag;

// `deliveredTo` is an array, which the field table does not hold: it is written and read beside
// it.
const RecordCodec<AlertEntry>& Codec() {
  // Built once, on the first call, and shared after that. Finish writes back just the members
  // flagged kState, plus the ones it sets by hand, so a new member that changes during delivery
  // needs the flag or its new value is not stored.
  static const RecordCodec<AlertEntry> kCodec{
      {"_id", &AlertEntry::key},
      {"kind", &AlertEntry::kind},
      {"jobConfigId", &AlertEntry::job_config_id},
      {"jobName", &AlertEntry::job_name},
      {"executionId", &AlertEntry::execution_id, kOmitEmpty},
      {"text", &AlertEntry::text},
      {"status", &AlertEntry::status, kState},
      {"createdAt", &AlertEntry::created_at},
      {"nextAttemptAt", &AlertEntry::next_attempt_at, kState},
      {"claim", &AlertEntry::claim},
      {"attempts", &AlertEntry::attempts, kState},
      {"count", &AlertEntry::count, kState},
      {"finishedAt", &AlertEntry::finished_at, kState},
      {"lastError", &AlertEntry::last_error, kState},
  };
  return kCodec;
}

const RecordCodec<AlertAttempt>& AttemptCodec() {
  static const RecordCodec<AlertAttempt> kCodec{
      {"at", &AlertAttempt::at},
      {"channelId", &AlertAttempt::channel_id},
      {"channelKind", &AlertAttempt::channel_kind},
      {"ok", &AlertAttempt::ok},
      {"answer", &AlertAttempt::answer},
      {"error", &AlertAttempt::error},
  };
  return kCodec;
}

// BSON keeps an array as a document keyed by decimal positions, so two values go under "0" and
// "1". An empty vector still writes an empty array. `doc` must not be appended to until the array
// is ended.
void AppendStrings(bson_t* doc, const char* key, const std::vector<std::string>& values) {
  bson_t arr;
  bson_append_array_begin(doc, key, -1, &arr);
  for (size_t i = 0; i < values.size(); ++i) {
    AppendString(&arr, std::to_string(i).c_str(), values[i]);
  }
  bson_append_array_end(doc, &arr);
}

// The documents of the array `key` of `doc`, each handed to `each`; a missing array is empty.
template <typename Each>
Error ForEachInArray(const bson_t& doc, const char* key, Each each) {
  bson_iter_t it;
  bson_iter_t child;
  // A value of another type counts as missing too, so it gives no elements and no error.
  if (!bson_iter_init_find(&it, &doc, key) || !BSON_ITER_HOLDS_ARRAY(&it)) return Error();
  if (!bson_iter_recurse(&it, &child)) return Error::New(std::string("invalid array ") + key);
  while (bson_iter_next(&child)) {
    if (Error err = each(child)) return err.Wrap(std::string("error decoding key ") + key);
  }
  return Error();
}

// Decodes in two passes, the field table first and then the array it leaves out. An error in
// either one drops the whole entry, so no caller sees a partial `delivered_to`.
Result<AlertEntry> DecodeEntry(const bson_t& doc) {
  Result<AlertEntry> entry = Codec().Decode(doc);
  if (!entry.ok()) return entry;
  Error err = ForEachInArray(doc, "deliveredTo", [&](const bson_iter_t& it) {
    std::string one;
    if (Error e = DecodeValue(it, &one)) return e;
    entry->delivered_to.push_back(std::move(one));
    return Error();
  });
  if (err) return err;
  return entry;
}

void AppendKeyFilter(bson_t* filter, const std::string& key) { AppendString(filter, "_id", key); }

}  // namespace

std::shared_ptr<AlertOutboxStore> NewAlertOutboxStore(const Database& meta) {
  return std::make_shared<AlertOutboxStore>(meta);
}

// The insert itself is the test for a duplicate; a read before it would leave a gap in which
// another instance could write the same key. False means the key was already there, and the stored
// entry stays as it was.
Result<bool> AlertOutboxStore::Enqueue(const Context& ctx, const AlertEntry& entry) const {
  BsonPtr doc = Codec().Encode(entry);
  AppendStrings(doc.get(), "deliveredTo", entry.delivered_to);
  auto inserted = coll_.InsertOne(ctx, *doc);
  if (inserted.ok()) return true;
  if (inserted.error().Is(kErrDuplicateKey)) return false;
  return inserted.error();
}

// Takes one due entry and moves its next attempt to the end of the lease in one atomic step. With
// `now` at 12:00:00 and a lease of 60 s the entry gets 12:01:00: a claim at 12:00:30 passes over
// it, one at 12:01:00 may take it again if it is still pending. When nothing is due the answer is
// an empty optional, not an error.
Result<std::optional<AlertEntry>> AlertOutboxStore::Claim(const Context& ctx, absl::Time now,
                                                          absl::Duration lease) const {
  ScopedBson filter, update;
  AppendString(filter.get(), "status", model::kAlertPending);
  bson_t due;
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "nextAttemptAt", &due);
  AppendTime(&due, "$lte", now);
  bson_append_document_end(filter.get(), &due);
  bson_t set;
  BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set);
  AppendTime(&set, "nextAttemptAt", now + lease);
  // A fresh value for each claim tells this holder from the one before: once another deliverer has
  // taken the entry over, the first one's Finish no longer matches.
  AppendString(&set, "claim", model::ObjectID::New().Hex());
  bson_append_document_end(update.get(), &set);
  auto found = coll_.FindOneAndUpdate(ctx, *filter.get(), *update.get());
  if (!found.ok()) return found.error();
  if (!*found) return std::optional<AlertEntry>();
  Result<AlertEntry> entry = DecodeEntry(*found->value());
  if (!entry.ok()) return entry.error();
  return std::optional<AlertEntry>(std::move(*entry));
}

// Writes the outcome only while the entry still carries the caller's claim. False means no
// document matched, for instance because the lease ran out and the entry was claimed again, and
// then nothing is written. State, delivered channels and attempts go in one update, so a reader
// does not find one without the others.
Result<bool> AlertOutboxStore::Finish(const Context& ctx, const AlertEntry& entry,
                                      const std::vector<AlertAttempt>& attempts) const {
  ScopedBson filter, update;
  AppendKeyFilter(filter.get(), entry.key);
  AppendString(filter.get(), "claim", entry.claim);
  bson_t set;
  BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set);
  // `claim` is not flagged kState because it is set by hand below; MongoDB refuses an update that
  // names the same path twice.
  Codec().Append(&set, entry, kState);
  AppendStrings(&set, "deliveredTo", entry.delivered_to);
  AppendString(&set, "claim", "");
  bson_append_document_end(update.get(), &set);
  if (!attempts.empty()) {
    bson_t push, history, each;
    BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$push", &push);
    BSON_APPEND_DOCUMENT_BEGIN(&push, "history", &history);
    // With $each the attempts are appended one by one, in order; without it the whole array would
    // become a single element. Two attempts added to a history of three give five.
    bson_append_array_begin(&history, "$each", -1, &each);
    for (size_t i = 0; i < attempts.size(); ++i) {
      BsonPtr one = AttemptCodec().Encode(attempts[i]);
      BSON_APPEND_DOCUMENT(&each, std::to_string(i).c_str(), one.get());
    }
    bson_append_array_end(&history, &each);
    bson_append_document_end(&push, &history);
    bson_append_document_end(update.get(), &push);
  }
  auto updated = coll_.UpdateOne(ctx, *filter.get(), *update.get());
  if (!updated.ok()) return updated.error();
  // Matched rather than modified: an update that happens to change nothing still means the claim
  // held.
  return updated->matched > 0;
}

// Sorts the matches newest first and takes one. `since` is inclusive, so the answer is a time at
// or after it, or empty.
Result<std::optional<absl::Time>> AlertOutboxStore::LastSent(const Context& ctx,
                                                             const model::ObjectID& job,
                                                             const std::string& kind,
                                                             absl::Time since) const {
  ScopedBson filter, order;
  AppendOID(filter.get(), "jobConfigId", job);
  AppendString(filter.get(), "kind", kind);
  AppendString(filter.get(), "status", model::kAlertSent);
  bson_t range;
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "finishedAt", &range);
  AppendTime(&range, "$gte", since);
  bson_append_document_end(filter.get(), &range);
  BSON_APPEND_INT32(order.get(), "finishedAt", -1);
  FindOptions options;
  options.sort = order.get();
  auto found = internal::FindFirst<AlertEntry>(coll_, ctx, *filter.get(), options, DecodeEntry);
  if (!found.ok()) return found.error();
  if (!*found || !(*found)->finished_at) return std::optional<absl::Time>();
  return std::optional<absl::Time>(*(*found)->finished_at);
}

// Marks the other due entries of the same job and kind as grouped under `entry` and returns how
// many it changed. With four such entries due, one of them `entry` itself, the answer is 3.
Result<int64_t> AlertOutboxStore::FoldInto(const Context& ctx, const AlertEntry& entry,
                                           absl::Time now) const {
  ScopedBson filter, update;
  AppendOID(filter.get(), "jobConfigId", entry.job_config_id);
  AppendString(filter.get(), "kind", entry.kind);
  AppendString(filter.get(), "status", model::kAlertPending);
  // An entry under a claim has its next attempt after `now`: its deliverer keeps it.
  bson_t due, other;
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "nextAttemptAt", &due);
  AppendTime(&due, "$lte", now);
  bson_append_document_end(filter.get(), &due);
  // Without this condition an `entry` that is still pending and due would be folded into itself.
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "_id", &other);
  AppendString(&other, "$ne", entry.key);
  bson_append_document_end(filter.get(), &other);
  bson_t set;
  BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set);
  AppendString(&set, "status", model::kAlertGrouped);
  AppendString(&set, "groupedInto", entry.key);
  AppendTime(&set, "finishedAt", now);
  bson_append_document_end(update.get(), &set);
  auto updated = coll_.UpdateMany(ctx, *filter.get(), *update.get());
  if (!updated.ok()) return updated.error();
  return updated->modified;
}

// Age is taken from `createdAt`, not `finishedAt`: an entry created before the cutoff goes even if
// it was finished after it. Pending entries stay however old they are.
Result<int64_t> AlertOutboxStore::DeleteFinishedBefore(const Context& ctx, absl::Time cutoff,
                                                       int64_t limit) const {
  ScopedBson filter;
  bson_t status, range;
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "status", &status);
  AppendString(&status, "$ne", model::kAlertPending);
  bson_append_document_end(filter.get(), &status);
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "createdAt", &range);
  AppendTime(&range, "$lt", cutoff);
  bson_append_document_end(filter.get(), &range);
  return internal::DeleteFirst(coll_, ctx, *filter.get(), limit);
}

Result<std::optional<AlertEntry>> AlertOutboxStore::Get(const Context& ctx,
                                                        const std::string& key) const {
  ScopedBson filter;
  AppendKeyFilter(filter.get(), key);
  return internal::FindFirst<AlertEntry>(coll_, ctx, *filter.get(), FindOptions{}, DecodeEntry);
}

Result<std::vector<AlertEntry>> AlertOutboxStore::List(const Context& ctx,
                                                       const std::optional<model::ObjectID>& job,
                                                       int64_t limit) const {
  ScopedBson filter, order, projection;
  if (job) AppendOID(filter.get(), "jobConfigId", *job);
  BSON_APPEND_INT32(order.get(), "createdAt", -1);
  // The history grows with the delivery rounds and the entry decoder does not read it, so it is
  // left on the server; Attempts fetches it for one entry.
  BSON_APPEND_INT32(projection.get(), "history", 0);
  FindOptions options;
  options.sort = order.get();
  options.projection = projection.get();
  options.limit = limit;
  return internal::FindAll<AlertEntry>(coll_, ctx, *filter.get(), options, DecodeEntry);
}

// An unknown key gives an empty optional, while an entry without any history gives an empty
// vector.
Result<std::optional<std::vector<AlertAttempt>>> AlertOutboxStore::Attempts(
    const Context& ctx, const std::string& key) const {
  ScopedBson filter;
  AppendKeyFilter(filter.get(), key);
  auto found = coll_.FindOne(ctx, *filter.get());
  if (!found.ok()) return found.error();
  if (!*found) return std::optional<std::vector<AlertAttempt>>();
  std::vector<AlertAttempt> out;
  Error err = ForEachInArray(*found->value(), "history", [&](const bson_iter_t& it) {
    if (!BSON_ITER_HOLDS_DOCUMENT(&it)) return Error::New("not a document");
    uint32_t len = 0;
    const uint8_t* data = nullptr;
    bson_iter_document(&it, &len, &data);
    bson_t doc;
    // `doc` is only a view of bytes owned by the found document, so it must not be kept beyond
    // this callback.
    if (!bson_init_static(&doc, data, len)) return Error::New("invalid document");
    Result<AlertAttempt> one = AttemptCodec().Decode(doc);
    if (!one.ok()) return one.error();
    out.push_back(std::move(*one));
    return Error();
  });
  if (err) return err;
  return std::optional<std::vector<AlertAttempt>>(std::move(out));
}

}  // namespace sc::mongo
