#include "internal/store/mongo/admin_user_store.h"

#include "internal/store/mongo/admin_profile_store.h"  // the default account names
#include "internal/store/mongo/bson_codec.h"
#include "internal/store/mongo/store_internal.h"
#include "pkg/auth/password.h"

namespace sc::mongo {

using internal::OpDeadline;
using internal::StoreNow;

Result<model::AdminUser> DecodeAdminUser(const bson_t& doc) {
  model::AdminUser u;
  Error err = DocDecoder()
                  .OID("_id", &u.ID)
                  .String("account", &u.Account)
                  .String("nickname", &u.Nickname)
                  .String("status", &u.Status)
                  .String("role", &u.Role)
                  .String("remark", &u.Remark)
                  .String("passwordHash", &u.PasswordHash)
                  .Time("createdAt", &u.CreatedAt)
                  .Time("updatedAt", &u.UpdatedAt)
                  .Decode(doc);
  if (err) return err;
  return u;
}

BsonPtr EncodeAdminUser(const model::AdminUser& u) {
  BsonPtr doc = NewDoc();
  if (!u.ID.IsZero()) AppendOID(doc.get(), "_id", u.ID);
  AppendString(doc.get(), "account", u.Account);
  AppendString(doc.get(), "nickname", u.Nickname);
  AppendString(doc.get(), "status", u.Status);
  AppendString(doc.get(), "role", u.Role);
  AppendString(doc.get(), "remark", u.Remark);
  AppendString(doc.get(), "passwordHash", u.PasswordHash);
  AppendTime(doc.get(), "createdAt", u.CreatedAt);
  AppendTime(doc.get(), "updatedAt", u.UpdatedAt);
  return doc;
}

std::shared_ptr<AdminUserStore> NewAdminUserStore(const Database& meta,
                                                  std::string default_password) {
  return std::make_shared<AdminUserStore>(meta, std::move(default_password));
}

Result<std::vector<model::AdminUser>> AdminUserStore::List(const Context& ctx) const {
  std::vector<model::AdminUser> users;
  {
    OpDeadline op(ctx);
    ScopedBson filter, sort;
    BSON_APPEND_INT32(sort.get(), "updatedAt", -1);
    FindOptions opts;
    opts.sort = sort.get();
    Error err = coll_.Find(op.ctx(), *filter.get(), opts, [&](const bson_t& doc) -> Error {
      auto user = DecodeAdminUser(doc);
      if (!user.ok()) return user.error();
      users.push_back(std::move(*user));
      return Error();
    });
    if (err) return err;
  }
  if (!users.empty()) return users;

  // The default user goes through Create under the caller's context, with a deadline of its own.
  model::AdminUser user;
  user.Account = kDefaultAdminAccount;
  user.Nickname = kDefaultAdminNickname;
  user.Status = model::kAdminUserActive;
  user.Role = model::kAdminUserDefaultRole;
  user.Remark = kDefaultUserRemark;
  if (Error err = CreateWithPassword(ctx, user, default_password_)) return err;
  users.push_back(std::move(user));
  return users;
}

Result<std::optional<model::AdminUser>> AdminUserStore::GetByID(const Context& ctx,
                                                                const model::ObjectID& id) const {
  ScopedBson filter;
  AppendIDFilter(filter.get(), id);
  auto found = coll_.FindOne(ctx, *filter.get());
  if (!found.ok()) return found.error();
  if (!*found) return std::optional<model::AdminUser>();
  auto user = DecodeAdminUser(*found->value());
  if (!user.ok()) return user.error();
  return std::optional<model::AdminUser>(std::move(*user));
}

Error AdminUserStore::Create(const Context& ctx, model::AdminUser& user) const {
  user.CreatedAt = user.UpdatedAt = StoreNow();
  if (user.Status.empty()) user.Status = model::kAdminUserActive;
  if (user.Role.empty()) user.Role = model::kAdminUserDefaultRole;
  auto id = coll_.InsertOne(ctx, *EncodeAdminUser(user));
  if (!id.ok()) return id.error();
  if (*id) user.ID = **id;
  return Error();
}

Error AdminUserStore::CreateWithPassword(const Context& ctx, model::AdminUser& user,
                                         std::string_view password) const {
  auto hash = auth::HashPassword(password.empty() ? std::string_view(default_password_) : password);
  if (!hash.ok()) return hash.error();
  user.PasswordHash = std::move(*hash);
  return Create(ctx, user);
}

Error AdminUserStore::Update(const Context& ctx, model::AdminUser& user) const {
  user.UpdatedAt = StoreNow();
  ScopedBson set;
  AppendString(set.get(), "account", user.Account);
  AppendString(set.get(), "nickname", user.Nickname);
  AppendString(set.get(), "status", user.Status);
  AppendString(set.get(), "role", user.Role);
  AppendString(set.get(), "remark", user.Remark);
  AppendTime(set.get(), "updatedAt", user.UpdatedAt);
  return internal::SetByID(coll_, ctx, user.ID, *set.get());
}

Error AdminUserStore::ChangePassword(const Context& ctx, const model::ObjectID& id,
                                     std::string_view new_password) const {
  auto hash = auth::HashPassword(new_password);
  if (!hash.ok()) return hash.error();
  ScopedBson set;
  AppendString(set.get(), "passwordHash", *hash);
  AppendTime(set.get(), "updatedAt", StoreNow());
  return internal::SetByID(coll_, ctx, id, *set.get());
}

Result<model::AdminUser> AdminUserStore::Authenticate(const Context& ctx,
                                                      std::string_view account,
                                                      std::string_view password) const {
  OpDeadline op(ctx);
  ScopedBson filter;
  AppendString(filter.get(), "account", account);
  auto found = coll_.FindOne(op.ctx(), *filter.get());
  if (!found.ok()) return found.error();
  if (!*found) {
    // As slow as a wrong password, so that the answer does not tell whether the account exists.
    auth::SpendVerifyTime(password);
    return kErrInvalidPassword;
  }
  auto user = DecodeAdminUser(*found->value());
  if (!user.ok()) return user.error();
  if (user->Disabled()) {
    auth::SpendVerifyTime(password);
    return kErrInvalidPassword;
  }
  auth::PasswordCheck check = auth::VerifyPassword(password, user->PasswordHash);
  if (!check.match) return kErrInvalidPassword;
  if (check.needsRehash) {
    user->PasswordHash =
        internal::ReplaceOutdatedHash(coll_, op.ctx(), user->ID, user->PasswordHash, password);
  }
  return user;
}

}  // namespace sc::mongo
