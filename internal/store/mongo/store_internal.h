// Small pieces shared by the stores. Not for use outside this package.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "internal/store/model/object_id.h"
#include "internal/store/mongo/bson_codec.h"
#include "internal/store/mongo/client.h"
#include "internal/store/mongo/wrappers.h"
#include "pkg/context/context.h"

namespace sc::mongo::internal {

// One deadline, `kStoreTimeout` from construction, for every database call of one store
// operation. Releases the derived context when it goes out of scope.
class ScopedDeadline {
 public:
  explicit ScopedDeadline(const Context& parent);
  ~ScopedDeadline();
  ScopedDeadline(const ScopedDeadline&) = delete;
  ScopedDeadline& operator=(const ScopedDeadline&) = delete;
  const Context& ctx() const { return ctx_; }

 private:
  Context ctx_;
  Context::CancelFunc cancel_;
};

// The current time at the precision MongoDB stores.
absl::Time StoreNow();

// Every document that `filter` and `options` find, decoded by `decode` (a callable from
// `const bson_t&` to `Result<T>`), in cursor order. A decoding or cursor error ends the read with
// that error and no list.
template <typename T, typename Decode>
Result<std::vector<T>> FindAll(const Collection& coll, const Context& ctx, const bson_t& filter,
                               const FindOptions& options, Decode decode) {
  std::vector<T> out;
  Error err = coll.Find(ctx, filter, options, [&](const bson_t& doc) -> Error {
    Result<T> one = decode(doc);
    if (!one.ok()) return one.error();
    out.push_back(std::move(*one));
    return Error();
  });
  if (err) return err;
  return out;
}

// The first document that `filter` and `options` find, decoded by `decode` as for FindAll, or
// none.
template <typename T, typename Decode>
Result<std::optional<T>> FindFirst(const Collection& coll, const Context& ctx, const bson_t& filter,
                                   const FindOptions& options, Decode decode) {
  auto found = coll.FindOne(ctx, filter, options);
  if (!found.ok()) return found.error();
  if (!*found) return std::optional<T>();
  Result<T> one = decode(*found->value());
  if (!one.ok()) return one.error();
  return std::optional<T>(std::move(*one));
}

// The document with `id`, decoded, or none.
template <typename T, typename Decode>
Result<std::optional<T>> FindByID(const Collection& coll, const Context& ctx,
                                  const model::ObjectID& id, Decode decode) {
  ScopedBson filter;
  AppendIDFilter(filter.get(), id);
  return FindFirst<T>(coll, ctx, *filter.get(), FindOptions{}, decode);
}

// The order of a sorted read: one key, ascending (1) or descending (-1).
struct SortBy {
  const char* key;
  int direction;
};
inline constexpr SortBy kNewestUpdateFirst{"updatedAt", -1};

// Every document that `filter` finds, in the order `sort`, decoded as for FindAll.
template <typename T, typename Decode>
Result<std::vector<T>> FindSorted(const Collection& coll, const Context& ctx, const bson_t& filter,
                                  SortBy sort, Decode decode) {
  ScopedBson order;
  BSON_APPEND_INT32(order.get(), sort.key, sort.direction);
  FindOptions options;
  options.sort = order.get();
  return FindAll<T>(coll, ctx, filter, options, decode);
}

// One batch of a clean-up: deletes up to `limit` of the documents `filter` matches (the filter is
// checked again at the delete, so a document changed meanwhile stays). Returns how many went.
Result<int64_t> DeleteFirst(const Collection& coll, const Context& ctx, const bson_t& filter,
                            int64_t limit);

// Sends `statements` as ordered bulk writes of at most store::kMaxUpdateStatements each and
// answers for every statement as its single write `single(i)` would: the statements of a command
// that the server refused are sent again one at a time through `single` (every statement writes
// fixed values or inserts a record of a known id, so that a second write of one already written
// changes nothing), and a command that got no answer fails its statements and those after it with
// its error, as each alone would have failed on that connection.
std::vector<Error> WriteInBulk(const Collection& coll, const Context& ctx,
                               const std::vector<WriteStatement>& statements,
                               const std::function<Error(size_t)>& single);

// Deletes the document with `id`; whether there was one.
Result<bool> DeleteByID(const Collection& coll, const Context& ctx, const model::ObjectID& id);

// `{$set: set}` on the document with `id`, without upsert; the counts are not examined.
Error SetByID(const Collection& coll, const Context& ctx, const model::ObjectID& id,
              const bson_t& set);

// `{$inc: {key: 1}}` (a 64-bit one) on the document with `id`, without upsert, and `{$set: set}`
// in the same write unless `set` is empty; the counts are not examined.
Error IncrementByID(const Collection& coll, const Context& ctx, const model::ObjectID& id,
                    const char* key, const bson_t& set);

// After a sign-in with `password` matched `old_hash` and that hash needs replacing: stores a
// fresh argon2id hash on the document `id` unless its hash changed in the meantime. Returns the
// hash the document holds afterwards as far as this call knows (`old_hash` when nothing was
// written). Failures are not reported: the sign-in stands and the next one tries again.
std::string ReplaceOutdatedHash(const Collection& coll, const Context& ctx,
                                const model::ObjectID& id, const std::string& old_hash,
                                std::string_view password);

}  // namespace sc::mongo::internal
