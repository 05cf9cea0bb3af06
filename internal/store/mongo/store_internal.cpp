/*
 * Shared building blocks for the stores: a deadline bound to a scope, the store clock, writes in
 * bulk, and small updates and deletions by `_id`. The helpers build their BSON filters and updates
 * here and pass the server's failures back as values. Where a record may have changed in the
 * meantime, the condition goes into the write itself, so the server checks it at the moment of
 * writing.
 */
#include "internal/store/mongo/store_internal.h"

#include <algorithm>
#include <cstddef>

#include "absl/time/clock.h"
#include "internal/store/mongo/bson_codec.h"
#include "internal/store/mongo/wrappers.h"
#include "internal/store/write_batches.h"
#include "pkg/auth/password.h"
#include "pkg/timeutil/timeutil.h"

namespace sc::mongo::internal {

ScopedDeadline::ScopedDeadline(const Context& parent) {
  auto [ctx, cancel] = Context::WithTimeout(parent, kStoreTimeout);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

// Cancelling on every way out of the scope ends the derived context early instead of leaving it to
// the timeout. The context must therefore not be used after this object is gone.
ScopedDeadline::~ScopedDeadline() { cancel_(); }

// BSON dates hold milliseconds; cutting the time beforehand lets a record in memory compare equal
// to the one read back.
absl::Time StoreNow() { return timeutil::TruncateToMillis(absl::Now()); }

// Returns one entry per statement, in the order given; an empty error means success. Statements go
// out in consecutive ranges: if the maximum were 2, five statements would be sent as [0,2), [2,4)
// and [4,5). With no statements nothing is sent.
std::vector<Error> WriteInBulk(const Collection& coll, const Context& ctx,
                               const std::vector<WriteStatement>& statements,
                               const std::function<Error(size_t)>& single) {
  std::vector<Error> out(statements.size());
  for (size_t from = 0; from < statements.size(); from += store::kMaxUpdateStatements) {
    const size_t to = std::min(statements.size(), from + store::kMaxUpdateStatements);
    BulkWriteResult sent = coll.BulkWrite(
        ctx, std::vector<WriteStatement>(statements.begin() + static_cast<std::ptrdiff_t>(from),
                                         statements.begin() + static_cast<std::ptrdiff_t>(to)));
    if (!sent.err) continue;
    if (!sent.answered) {
      // Without an answer the rest is not tried: this range and all later ones get the same error,
      // while earlier ranges keep their results. Statements of this range may still have been
      // applied.
      for (size_t i = from; i < statements.size(); ++i) out[i] = sent.err;
      return out;
    }
    // The server answered with an error, so the range is repeated one by one to give each
    // statement its own result. Some may have been applied already, so `single` must tolerate a
    // repeat; its index counts over all statements, not within the range.
    for (size_t i = from; i < to; ++i) out[i] = single(i);
  }
  return out;
}

Result<bool> DeleteByID(const Collection& coll, const Context& ctx, const model::ObjectID& id) {
  ScopedBson filter;
  AppendIDFilter(filter.get(), id);
  auto deleted = coll.DeleteMany(ctx, *filter.get());
  if (!deleted.ok()) return deleted.error();
  return *deleted > 0;
}

// Only a failure is passed on: an id that matches no document is not an error, and the caller is
// not told of it.
Error SetByID(const Collection& coll, const Context& ctx, const model::ObjectID& id,
              const bson_t& set) {
  ScopedBson filter, update;
  AppendIDFilter(filter.get(), id);
  BSON_APPEND_DOCUMENT(update.get(), "$set", &set);
  return coll.UpdateOne(ctx, *filter.get(), *update.get()).error();
}

Error IncrementByID(const Collection& coll, const Context& ctx, const model::ObjectID& id,
                    const char* key, const bson_t& set) {
  ScopedBson filter, inc, update;
  AppendIDFilter(filter.get(), id);
  BSON_APPEND_INT64(inc.get(), key, 1);
  BSON_APPEND_DOCUMENT(update.get(), "$inc", inc.get());
  // An empty $set is left out because some servers refuse one. Otherwise both parts travel in one
  // update, so the counter and the other members change together.
  if (!bson_empty(&set)) BSON_APPEND_DOCUMENT(update.get(), "$set", &set);
  return coll.UpdateOne(ctx, *filter.get(), *update.get()).error();
}

// Returns the hash the caller should go on using. A failed hashing, a failed update or a record
// that no longer holds `old_hash` all give back the old one, so the replacement never turns into
// an error for the caller.
std::string ReplaceOutdatedHash(const Collection& coll, const Context& ctx,
                                const model::ObjectID& id, const std::string& old_hash,
                                std::string_view password) {
  auto fresh = auth::HashPassword(password);
  if (!fresh.ok()) return old_hash;
  // Matching on the old hash keeps a password change made meanwhile from being overwritten.
  ScopedBson filter, set, update;
  AppendIDFilter(filter.get(), id);
  AppendString(filter.get(), "passwordHash", old_hash);
  AppendString(set.get(), "passwordHash", *fresh);
  BSON_APPEND_DOCUMENT(update.get(), "$set", set.get());
  auto res = coll.UpdateOne(ctx, *filter.get(), *update.get());
  if (!res.ok() || res->matched == 0) return old_hash;
  return std::move(*fresh);
}

// A delete by filter has no limit of its own, so up to `limit` ids are read first and then deleted
// by `_id`. No sort is set, so which matches go first is left to the server. The result may be
// lower than the number of ids found.
Result<int64_t> DeleteFirst(const Collection& coll, const Context& ctx, const bson_t& filter,
                            int64_t limit) {
  ScopedBson projection;
  BSON_APPEND_INT32(projection.get(), "_id", 1);
  FindOptions options;
  options.projection = projection.get();
  options.limit = limit;
  std::vector<BsonPtr> ids;
  Error err = coll.Find(ctx, filter, options, [&](const bson_t& doc) -> Error {
    ids.push_back(CopyDoc(doc));
    return Error();
  });
  if (err) return err;
  if (ids.empty()) return int64_t{0};
  ScopedBson del;
  bson_t in, list;
  BSON_APPEND_DOCUMENT_BEGIN(del.get(), "_id", &in);
  BSON_APPEND_ARRAY_BEGIN(&in, "$in", &list);
  for (size_t i = 0; i < ids.size(); ++i) {
    bson_iter_t it;
    if (bson_iter_init_find(&it, ids[i].get(), "_id")) {
      // A BSON array is a document whose keys are the decimal positions "0", "1" and so on.
      bson_append_value(&list, std::to_string(i).c_str(), -1, bson_iter_value(&it));
    }
  }
  bson_append_array_end(&in, &list);
  bson_append_document_end(del.get(), &in);
  bson_iter_t member;
  // The original conditions are added again, giving for example {_id: {$in: [...]}, dueAt: {$lt:
  // cutoff}}, so a document that stopped matching since the read is kept. The filter should not
  // name `_id` itself, or that key would appear twice.
  if (bson_iter_init(&member, &filter)) {
    while (bson_iter_next(&member)) bson_append_iter(del.get(), nullptr, 0, &member);
  }
  return coll.DeleteMany(ctx, *del.get());
}

}  // namespace sc::mongo::internal
