#include "internal/store/mongo/store_internal.h"

#include "absl/time/clock.h"
#include "internal/store/mongo/bson_codec.h"
#include "internal/store/mongo/wrappers.h"
#include "pkg/auth/password.h"
#include "pkg/timeutil/timeutil.h"

namespace sc::mongo::internal {

OpDeadline::OpDeadline(const Context& parent) {
  auto [ctx, cancel] = Context::WithTimeout(parent, kStoreTimeout);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

OpDeadline::~OpDeadline() { cancel_(); }

absl::Time StoreNow() { return timeutil::TruncateToMillis(absl::Now()); }

Error SetByID(const Collection& coll, const Context& ctx, const model::ObjectID& id,
              const bson_t& set) {
  ScopedBson filter, update;
  AppendIDFilter(filter.get(), id);
  BSON_APPEND_DOCUMENT(update.get(), "$set", &set);
  return coll.UpdateOne(ctx, *filter.get(), *update.get()).error();
}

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

}  // namespace sc::mongo::internal
