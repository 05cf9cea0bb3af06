// The reader and writer of `admin_users`: further admin console accounts, each with a status and
// a role. The first `List` of an empty collection creates the default user "admin" with the
// default password.
//
// Passwords are stored as argon2id hashes (pkg/auth/password.h). Older unsalted SHA-256 hashes
// still verify and are replaced by an argon2id hash at the next successful `Authenticate`;
// `ChangePassword` always writes argon2id.
//
// Stateless apart from its collection handle and the default password; safe for concurrent use.
// Each operation that talks to MongoDB runs under one 5-second deadline derived from the
// caller's context; MongoDB errors are returned unchanged.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/store/account_stores.h"
#include "internal/store/model/admin_user.h"
#include "internal/store/mongo/account_errors.h"
#include "internal/store/mongo/client.h"
#include "internal/store/mongo/wrappers.h"

namespace sc::mongo {

inline constexpr char kDefaultUserRemark[] = "default admin user";

class AdminUserStore final : public store::AdminUserStore {
 public:
  AdminUserStore(const Database& meta, std::string default_password)
      : coll_(meta.collection("admin_users")), default_password_(std::move(default_password)) {}

  // All users, most recently updated first. On an empty collection creates the default user and
  // returns just that one.
  Result<std::vector<model::AdminUser>> List(const Context& ctx) const override;
  // All users as stored, most recently updated first; never creates the default user.
  Result<std::vector<model::AdminUser>> ListStored(const Context& ctx) const override;
  // The user with that id, or none.
  Result<std::optional<model::AdminUser>> GetByID(const Context& ctx,
                                                  const model::ObjectID& id) const override;
  // Inserts the user as given, after setting both times to now, an empty status to "active" and
  // an empty role to "super_admin"; fills in the id. `PasswordHash` must come from
  // auth::HashPassword (an empty hash can never sign in); see CreateWithPassword.
  Error Create(const Context& ctx, model::AdminUser& user) const override;
  // Create with `PasswordHash` set to an argon2id hash of `password`, or of the default password
  // when `password` is empty.
  Error CreateWithPassword(const Context& ctx, model::AdminUser& user,
                           std::string_view password) const;
  // Writes account, nickname, status, role and remark as the record holds them (empty ones
  // included) and a new update time, which is also set in the record. The password hash and the
  // creation time are not written. A missing user is no error.
  Error Update(const Context& ctx, model::AdminUser& user) const override;
  // Stores an argon2id hash of `new_password` and a new update time, and moves the token
  // generation on, in one write. No old-password test; a missing user is no error.
  Error ChangePassword(const Context& ctx, const model::ObjectID& id,
                       std::string_view new_password) const override;
  // The first user whose account equals `account` exactly, when it is not disabled and
  // `password` matches; kErrInvalidPassword otherwise (every refusal takes about as long as a
  // wrong password). A matching legacy hash is replaced as for the profile.
  Result<model::AdminUser> Authenticate(const Context& ctx, std::string_view account,
                                        std::string_view password) const override;
  // `$inc` of `tokenGeneration` on the user with `id`.
  Error AdvanceTokenGeneration(const Context& ctx, const model::ObjectID& id) const override;
  // Deletes the document; whether there was one.
  Result<bool> Delete(const Context& ctx, const model::ObjectID& id) const override;

 private:
  Collection coll_;
  std::string default_password_;
};

std::shared_ptr<AdminUserStore> NewAdminUserStore(const Database& meta,
                                                  std::string default_password);

Result<model::AdminUser> DecodeAdminUser(const bson_t& doc);
BsonPtr EncodeAdminUser(const model::AdminUser& user);

}  // namespace sc::mongo
