// The reader and writer of `admin_profiles`: the admin console's own account. Only the newest
// document (by `updatedAt`) is ever read, so in effect there is one profile; the first read of
// an empty collection creates the default profile "admin" with the default password.
//
// Passwords are stored as argon2id hashes (pkg/auth/password.h). Older unsalted SHA-256 hashes
// still verify and are replaced by an argon2id hash at the next successful `Authenticate` or
// `ChangePassword`.
//
// Stateless apart from its collection handle and the default password; safe for concurrent use.
// Each operation that talks to MongoDB runs under one 5-second deadline derived from the
// caller's context; MongoDB errors are returned unchanged.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/store/account_stores.h"
#include "internal/store/model/admin_profile.h"
#include "internal/store/mongo/account_errors.h"
#include "internal/store/mongo/client.h"

namespace sc::mongo {

inline constexpr char kDefaultAdminAccount[] = "admin";
inline constexpr char kDefaultAdminNickname[] = "调度管理员";
inline constexpr char kDefaultProfileRemark[] = "default admin profile";

class AdminProfileStore final : public store::AdminProfileStore {
 public:
  AdminProfileStore(const Database& meta, std::string default_password)
      : coll_(meta.collection("admin_profiles")), default_password_(std::move(default_password)) {}

  // The current profile; on an empty collection inserts and returns the default profile.
  Result<model::AdminProfile> Get(const Context& ctx) const override;

  // Sets `UpdatedAt` (and a zero `CreatedAt`) to now and writes all seven members to the
  // document with the profile's id, inserting it when missing (the token generation is not
  // written). A profile without an id takes the
  // current profile's id, and its password hash too when it has none.
  Error Upsert(const Context& ctx, model::AdminProfile& profile) const override;

  // Replaces the current profile's password and moves its token generation on.
  // kErrInvalidPassword when `old_password` does not match. The new password may be anything, empty
  // included (the API requires non-empty).
  Error ChangePassword(const Context& ctx, std::string_view old_password,
                       std::string_view new_password) const override;

  // The current profile when `account` equals its account exactly and `password` matches;
  // kErrInvalidPassword otherwise. A matching legacy hash is replaced by an argon2id hash and the
  // returned record carries the hash that is stored afterwards (the old one if the replacement
  // could not be written, which does not fail the sign-in).
  Result<model::AdminProfile> Authenticate(const Context& ctx, std::string_view account,
                                           std::string_view password) const override;

  // `$inc` of `tokenGeneration` on the profile with `id`.
  Error AdvanceTokenGeneration(const Context& ctx, const model::ObjectID& id) const override;

 private:
  // Upsert, and with `advance_generation` a `$inc` of the token generation in the same write.
  Error Write(const Context& ctx, model::AdminProfile& profile, bool advance_generation) const;

  Collection coll_;
  std::string default_password_;
};

std::shared_ptr<AdminProfileStore> NewAdminProfileStore(const Database& meta,
                                                        std::string default_password);

Result<model::AdminProfile> DecodeAdminProfile(const bson_t& doc);

}  // namespace sc::mongo
