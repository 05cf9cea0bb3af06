// Small pieces shared by the account and settings stores. Not for use outside this package.
#pragma once

#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "internal/store/model/object_id.h"
#include "internal/store/mongo/client.h"
#include "pkg/context/context.h"

namespace sc::mongo::internal {

// One deadline, `kStoreTimeout` from construction, for every database call of one store
// operation. Releases the derived context when it goes out of scope.
class OpDeadline {
 public:
  explicit OpDeadline(const Context& parent);
  ~OpDeadline();
  OpDeadline(const OpDeadline&) = delete;
  OpDeadline& operator=(const OpDeadline&) = delete;
  const Context& ctx() const { return ctx_; }

 private:
  Context ctx_;
  Context::CancelFunc cancel_;
};

// The current time at the precision MongoDB stores.
absl::Time StoreNow();

// `{$set: set}` on the document with `id`, without upsert; the counts are not examined.
Error SetByID(const Collection& coll, const Context& ctx, const model::ObjectID& id,
              const bson_t& set);

// After a sign-in with `password` matched `old_hash` and that hash needs replacing: stores a
// fresh argon2id hash on the document `id` unless its hash changed in the meantime. Returns the
// hash the document holds afterwards as far as this call knows (`old_hash` when nothing was
// written). Failures are not reported: the sign-in stands and the next one tries again.
std::string ReplaceOutdatedHash(const Collection& coll, const Context& ctx,
                                const model::ObjectID& id, const std::string& old_hash,
                                std::string_view password);

}  // namespace sc::mongo::internal
