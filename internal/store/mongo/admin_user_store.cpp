/*
 * Stores admin users in MongoDB and signs them in by account and password. List reads through
 * ListStored and, when nothing is there, sends a default user through CreateWithPassword, which
 * hashes the password and hands the record to Create for the insert. Later writes are partial:
 * Update and ChangePassword set separate groups of fields, chosen by marks in the field table, so
 * an edit cannot overwrite a hash with an old copy. ChangePassword and AdvanceTokenGeneration
 * share one increment helper for the token generation.
 */
#include "internal/store/mongo/admin_user_store.h"

#include "internal/store/mongo/admin_profile_store.h"  // the default account names
#include "internal/store/mongo/bson_codec.h"
#include "internal/store/mongo/store_internal.h"
#include "pkg/auth/password.h"

namespace sc::mongo {
namespace {

using internal::ScopedDeadline;
using internal::StoreNow;
using model::AdminUser;

// The marks of a user's fields, one per kind of write (see RecordCodec).
enum : unsigned {
  // What Update writes: the members an operator edits, and the update time.
  kEdit = kFirstWriteFlag,
  // What ChangePassword writes: the hash, and the update time.
  kPassword = kFirstWriteFlag << 1,
};

// The marks decide what a partial write touches: kEdit selects account, nickname, status, role,
// remark and updatedAt, while kPassword selects passwordHash and updatedAt. An insert encodes the
// unmarked fields too; a zero id is left out.
const RecordCodec<AdminUser>& Codec() {
  static const RecordCodec<AdminUser> kCodec{
      {"_id", &AdminUser::id, kOmitEmpty},
      {"account", &AdminUser::account, kEdit},
      {"nickname", &AdminUser::nickname, kEdit},
      {"status", &AdminUser::status, kEdit},
      {"role", &AdminUser::role, kEdit},
      {"remark", &AdminUser::remark, kEdit},
      {"passwordHash", &AdminUser::password_hash, kPassword},
      // Only ever incremented, so that two changes at once both count.
      {"tokenGeneration", &AdminUser::token_generation},
      {"createdAt", &AdminUser::created_at},
      {"updatedAt", &AdminUser::updated_at, kEdit | kPassword},
  };
  return kCodec;
}

}  // namespace

Result<AdminUser> DecodeAdminUser(const bson_t& doc) { return Codec().Decode(doc); }

BsonPtr EncodeAdminUser(const AdminUser& u) { return Codec().Encode(u); }

std::shared_ptr<AdminUserStore> NewAdminUserStore(const Database& meta,
                                                  std::string default_password) {
  return std::make_shared<AdminUserStore>(meta, std::move(default_password));
}

Result<std::vector<AdminUser>> AdminUserStore::ListStored(const Context& ctx) const {
  ScopedDeadline op(ctx);
  ScopedBson filter;
  return internal::FindSorted<AdminUser>(coll_, op.ctx(), *filter.get(),
                                         internal::kNewestUpdateFirst, DecodeAdminUser);
}

Result<std::vector<AdminUser>> AdminUserStore::List(const Context& ctx) const {
  auto stored = ListStored(ctx);
  if (!stored.ok()) return stored.error();
  std::vector<AdminUser> users = std::move(*stored);
  if (!users.empty()) return users;

  // The default user goes through Create under the caller's context, with a deadline of its own.
  AdminUser user;
  user.account = kDefaultAdminAccount;
  user.nickname = kDefaultAdminNickname;
  user.status = model::kAdminUserActive;
  user.role = model::kAdminUserDefaultRole;
  user.remark = kDefaultUserRemark;
  if (Error err = CreateWithPassword(ctx, user, default_password_)) return err;
  // The record is complete by now: the create calls have filled in its hash, both times and its
  // id, so no second read is needed.
  users.push_back(std::move(user));
  return users;
}

Result<std::optional<AdminUser>> AdminUserStore::GetByID(const Context& ctx,
                                                         const model::ObjectID& id) const {
  return internal::FindByID<AdminUser>(coll_, ctx, id, DecodeAdminUser);
}

Error AdminUserStore::Create(const Context& ctx, AdminUser& user) const {
  user.created_at = user.updated_at = StoreNow();
  if (user.status.empty()) user.status = model::kAdminUserActive;
  if (user.role.empty()) user.role = model::kAdminUserDefaultRole;
  auto id = coll_.InsertOne(ctx, *EncodeAdminUser(user));
  if (!id.ok()) return id.error();
  // The insert may succeed without reporting an id; the record then keeps the one it came with.
  if (*id) user.id = **id;
  return Error();
}

Error AdminUserStore::CreateWithPassword(const Context& ctx, AdminUser& user,
                                         std::string_view password) const {
  // An empty password selects the default one here, whereas ChangePassword hashes an empty
  // password as it is.
  auto hash = auth::HashPassword(password.empty() ? std::string_view(default_password_) : password);
  if (!hash.ok()) return hash.error();
  user.password_hash = std::move(*hash);
  return Create(ctx, user);
}

Error AdminUserStore::Update(const Context& ctx, AdminUser& user) const {
  // Set in the caller's record before the write, so it stays changed even when the write fails.
  user.updated_at = StoreNow();
  ScopedBson set;
  Codec().Append(set.get(), user, kEdit);
  return internal::SetByID(coll_, ctx, user.id, *set.get());
}

Error AdminUserStore::ChangePassword(const Context& ctx, const model::ObjectID& id,
                                     std::string_view new_password) const {
  auto hash = auth::HashPassword(new_password);
  if (!hash.ok()) return hash.error();
  // A scratch record that carries just the two members marked kPassword; the rest keep their
  // defaults and are not written. Giving another field that mark would make this method overwrite
  // its stored value with a default.
  AdminUser change;
  change.password_hash = std::move(*hash);
  change.updated_at = StoreNow();
  ScopedBson set;
  Codec().Append(set.get(), change, kPassword);
  return internal::IncrementByID(coll_, ctx, id, "tokenGeneration", *set.get());
}

Error AdminUserStore::AdvanceTokenGeneration(const Context& ctx, const model::ObjectID& id) const {
  ScopedBson set;
  return internal::IncrementByID(coll_, ctx, id, "tokenGeneration", *set.get());
}

Result<AdminUser> AdminUserStore::Authenticate(const Context& ctx, std::string_view account,
                                               std::string_view password) const {
  // One deadline covers both the lookup and the possible hash replacement below.
  ScopedDeadline op(ctx);
  AdminUser named;
  named.account = std::string(account);
  ScopedBson filter;
  // Takes the single member named "account" from the table, so the filter uses the same field name
  // and encoding as the stored documents.
  Codec().Append(filter.get(), named, {"account"});
  auto found = internal::FindFirst<AdminUser>(coll_, op.ctx(), *filter.get(), FindOptions{},
                                              DecodeAdminUser);
  if (!found.ok()) return found.error();
  if (!*found) {
    // As slow as a wrong password, so that the answer does not tell whether the account exists.
    auth::SpendVerifyTime(password);
    return kErrInvalidPassword;
  }
  AdminUser* user = &**found;
  // Tested before the password, so a disabled user with the right password gets the same error as
  // one with a wrong password.
  if (user->Disabled()) {
    auth::SpendVerifyTime(password);
    return kErrInvalidPassword;
  }
  auth::PasswordCheck check = auth::VerifyPassword(password, user->password_hash);
  if (!check.match) return kErrInvalidPassword;
  // Must come after the match test: the replacement is made from the password just given, which
  // has to be the right one before it may determine the stored hash.
  if (check.needs_rehash) {
    user->password_hash =
        internal::ReplaceOutdatedHash(coll_, op.ctx(), user->id, user->password_hash, password);
  }
  return std::move(*user);
}

Result<bool> AdminUserStore::Delete(const Context& ctx, const model::ObjectID& id) const {
  return internal::DeleteByID(coll_, ctx, id);
}

}  // namespace sc::mongo
