/*
 * Writes audit entries as a hash chain, pages through them, checks the chain and prunes its old
 * end. Append reads the newest entry, takes the next seq and stores a hash that covers the hash
 * before it; Verify walks the same entries in seq order through AuditChainCheck, which computes
 * each hash again with AuditHash. Both sides therefore depend on AuditHash giving the same answer
 * for an entry read back as for the one written. DeleteBefore removes entries from the low end of
 * the seqs, so that what remains can still be checked.
 */
#include "internal/store/mongo/audit_store.h"

#include <utility>
#include <vector>

#include "internal/store/mongo/bson_codec.h"
#include "internal/store/mongo/errors.h"
#include "internal/store/mongo/store_internal.h"
#include "internal/store/mongo/wrappers.h"
#include "pkg/auth/password.h"
#include "pkg/json/encode.h"
#include "pkg/timeutil/timeutil.h"

namespace sc::mongo {

using model::AuditEntry;

namespace {

// AuditHash covers the members listed here except the id and the hash itself. A member added here
// alone is stored, but a later change to it would not break the chain.
const RecordCodec<AuditEntry>& Codec() {
  static const RecordCodec<AuditEntry> kCodec{
      {"_id", &AuditEntry::id, kOmitEmpty},
      {"seq", &AuditEntry::seq},
      {"at", &AuditEntry::at},
      {"account", &AuditEntry::account},
      {"accountId", &AuditEntry::account_id},
      {"action", &AuditEntry::action},
      {"collection", &AuditEntry::collection},
      {"recordId", &AuditEntry::record_id},
      {"before", &AuditEntry::before},
      {"after", &AuditEntry::after},
      {"client", &AuditEntry::client},
      {"reason", &AuditEntry::reason},
      {"prevHash", &AuditEntry::prev_hash},
      {"hash", &AuditEntry::hash},
  };
  return kCodec;
}

Result<AuditEntry> DecodeEntry(const bson_t& doc) { return Codec().Decode(doc); }

// Ends the walk of a check once the chain is broken; never leaves this file.
const Error kChainBroken = Error::New("audit chain broken");

// An empty value means no condition, so a query cannot ask for entries whose member is empty.
void AppendStringFilter(bson_t* filter, const char* key, const std::string& value) {
  if (!value.empty()) AppendString(filter, key, value);
}

// The filters of `query` but its page (`before_seq`, `limit`).
void AppendFilters(bson_t* filter, const store::AuditQuery& query) {
  AppendStringFilter(filter, "account", query.account);
  AppendStringFilter(filter, "action", query.action);
  AppendStringFilter(filter, "collection", query.collection);
  AppendStringFilter(filter, "recordId", query.record_id);
  // Both bounds go into one `at` condition. The start is inclusive and the end exclusive, so two
  // adjoining ranges do not share an entry.
  if (query.from || query.to) {
    bson_t range;
    BSON_APPEND_DOCUMENT_BEGIN(filter, "at", &range);
    if (query.from) AppendTime(&range, "$gte", *query.from);
    if (query.to) AppendTime(&range, "$lt", *query.to);
    bson_append_document_end(filter, &range);
  }
}

// `{key: {op: value}}` appended to `filter`.
void AppendBound(bson_t* filter, const char* key, const char* op, int64_t value) {
  bson_t bound;
  BSON_APPEND_DOCUMENT_BEGIN(filter, key, &bound);
  BSON_APPEND_INT64(&bound, op, value);
  bson_append_document_end(filter, &bound);
}

// The newest entry's seq and hash, or none on an empty trail.
Result<std::optional<AuditEntry>> Newest(const Collection& coll, const Context& ctx) {
  ScopedBson filter, order;
  BSON_APPEND_INT32(order.get(), "seq", -1);
  FindOptions options;
  options.sort = order.get();
  return internal::FindFirst<AuditEntry>(coll, ctx, *filter.get(), options, DecodeEntry);
}

}  // namespace

// The order, the number and the form of these members are part of the stored data: changing any of
// them makes the entries already written fail the check. The array keeps the borders between
// members, so "ab" followed by "c" does not hash like "a" followed by "bc". The time goes in as
// whole milliseconds, the precision in which it is stored.
std::string AuditHash(const AuditEntry& entry) {
  json::Writer w;
  w.BeginArray()
      .Int(entry.seq)
      .Int(absl::ToUnixMillis(entry.at))
      .String(entry.account)
      .String(entry.account_id)
      .String(entry.action)
      .String(entry.collection)
      .String(entry.record_id)
      .String(entry.before)
      .String(entry.after)
      .String(entry.client)
      .String(entry.reason)
      .String(entry.prev_hash)
      .EndArray();
  return auth::LegacySHA256Hex(w.text());
}

// Takes the first entry's link on trust and holds each later one against the entry before it. Fed
// the seqs 5, 6 and 8, it accepts two and reports the break at 7, the first one missing. The gap
// is tested before the link, because after a gap the link would not match either. On a break
// `to_seq` and `checked` stay at the last good entry.
bool AuditChainCheck::Add(const AuditEntry& entry) {
  store::AuditCheck& r = result_;
  if (!r.intact) return false;
  auto broken = [&](int64_t seq, std::string problem) {
    r.intact = false;
    r.broken_at = seq;
    r.problem = std::move(problem);
    return false;
  };
  if (r.checked == 0) {
    // The oldest kept entry: the ones before it may have been pruned, so its link is the anchor.
    r.from_seq = entry.seq;
  } else if (entry.seq != r.to_seq + 1) {
    return broken(r.to_seq + 1, "entry missing");
  } else if (entry.prev_hash != last_hash_) {
    return broken(entry.seq, "previous hash does not match the entry before");
  }
  if (AuditHash(entry) != entry.hash)
    return broken(entry.seq, "entry changed after it was written");
  r.to_seq = entry.seq;
  ++r.checked;
  last_hash_ = entry.hash;
  return true;
}

std::shared_ptr<AuditStore> NewAuditStore(const Database& meta) {
  return std::make_shared<AuditStore>(meta);
}

// Works on a copy, so the caller's `entry` is changed only once the insert has succeeded. The lock
// is held across the database calls, since reading the newest entry and inserting the next belong
// together.
Error AuditStore::Append(const Context& ctx, AuditEntry& entry) const {
  std::lock_guard<std::mutex> lock(append_mu_);
  AuditEntry doc = entry;
  // Done before hashing, so that the caller gets back the time that the database holds.
  doc.at = timeutil::TruncateToMillis(doc.at);
  for (int attempt = 0; attempt < kAppendAttempts; ++attempt) {
    auto newest = Newest(coll_, ctx);
    if (!newest.ok()) return newest.error();
    // After a newest seq of 41 this tries 42; if another writer gets there first, the next round
    // reads 42 and tries 43. The hash is computed last, as it covers the seq and the previous hash
    // set here.
    doc.seq = *newest ? (*newest)->seq + 1 : 1;
    doc.prev_hash = *newest ? (*newest)->hash : "";
    doc.id = model::ObjectID::New();
    doc.hash = AuditHash(doc);
    auto inserted = coll_.InsertOne(ctx, *Codec().Encode(doc));
    if (inserted.ok()) {
      entry = std::move(doc);
      return Error();
    }
    // Another writer took this seq: chain to its entry instead.
    if (!inserted.error().Is(kErrDuplicateKey)) return inserted.error();
  }
  return Error::New("append audit entry: every seq tried was taken by another writer");
}

Result<store::AuditPage> AuditStore::Page(const Context& ctx,
                                          const store::AuditQuery& query) const {
  ScopedBson filter;
  AppendFilters(filter.get(), query);
  // Counted before the page bound is added, so the total is that of the whole query and stays
  // independent of the page asked for.
  auto total = coll_.Count(ctx, *filter.get());
  if (!total.ok()) return total.error();
  if (query.before_seq) AppendBound(filter.get(), "seq", "$lt", *query.before_seq);
  ScopedBson order;
  BSON_APPEND_INT32(order.get(), "seq", -1);
  FindOptions options;
  options.sort = order.get();
  // One more than the page says whether another page follows.
  options.limit = query.limit + 1;
  auto items = internal::FindAll<AuditEntry>(coll_, ctx, *filter.get(), options, DecodeEntry);
  if (!items.ok()) return items.error();
  store::AuditPage page;
  page.total = *total;
  // With a limit of 2 and the seqs 9, 8 and 7 found, 7 is dropped and `next` becomes 8; the
  // following page then asks for seqs below 8 and starts at 7.
  if (static_cast<int64_t>(items->size()) > query.limit) {
    items->resize(static_cast<size_t>(query.limit));
    page.next = items->back().seq;
  }
  page.items = std::move(*items);
  return page;
}

Result<store::AuditCheck> AuditStore::Verify(const Context& ctx) const {
  ScopedBson filter, order;
  BSON_APPEND_INT32(order.get(), "seq", 1);
  FindOptions options;
  options.sort = order.get();
  AuditChainCheck check;
  // The walk may outlast one store call's deadline on a long trail.
  Error err = coll_.Find(
      ctx, *filter.get(), options,
      [&](const bson_t& doc) -> Error {
        auto entry = DecodeEntry(doc);
        if (!entry.ok()) return entry.error();
        return check.Add(*entry) ? Error() : kChainBroken;
      },
      absl::Minutes(1));
  // A broken chain is a finding, reported in the result; only a failed read or decode is returned
  // as an error.
  if (err && !err.Is(kChainBroken)) return err;
  return check.result();
}

// The cutoff picks a seq, and the seq decides what goes. If entries 3 and 5 are from the cutoff on
// but 4 carries an older time, `keep_from` is 3: 1 and 2 go, and 4 stays because removing it would
// leave a gap.
Result<int64_t> AuditStore::DeleteBefore(const Context& ctx, absl::Time cutoff,
                                         int64_t limit) const {
  // The kept part stays one run of seqs: everything below the oldest entry from the cutoff on
  // goes (or below the newest, when every entry is older), oldest first.
  store::AuditQuery recent;
  recent.from = cutoff;
  ScopedBson kept, order;
  AppendFilters(kept.get(), recent);
  BSON_APPEND_INT32(order.get(), "seq", 1);
  FindOptions first;
  first.sort = order.get();
  auto oldest_kept = internal::FindFirst<AuditEntry>(coll_, ctx, *kept.get(), first, DecodeEntry);
  if (!oldest_kept.ok()) return oldest_kept.error();
  int64_t keep_from = 0;
  if (*oldest_kept) {
    keep_from = (*oldest_kept)->seq;
  } else {
    auto newest = Newest(coll_, ctx);
    if (!newest.ok()) return newest.error();
    if (!*newest) return int64_t{0};
    // The newest entry stays even when it is older than the cutoff, as Append needs its seq and
    // hash to continue the chain.
    keep_from = (*newest)->seq;
  }
  ScopedBson old, projection;
  AppendBound(old.get(), "seq", "$lt", keep_from);
  BSON_APPEND_INT32(projection.get(), "_id", 1);
  FindOptions batch;
  batch.sort = order.get();
  batch.projection = projection.get();
  batch.limit = limit;
  std::vector<model::ObjectID> ids;
  Error err = coll_.Find(ctx, *old.get(), batch, [&](const bson_t& doc) -> Error {
    model::ObjectID id;
    if (Error e = DocDecoder().OID("_id", &id).Decode(doc)) return e;
    ids.push_back(id);
    return Error();
  });
  if (err) return err;
  if (ids.empty()) return int64_t{0};
  ScopedBson del;
  AppendIDsFilter(del.get(), ids);
  return coll_.DeleteMany(ctx, *del.get());
}

}  // namespace sc::mongo
