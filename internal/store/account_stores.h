// The narrow interfaces over the admin accounts: the console's own account (`admin_profiles`)
// and further admin users (`admin_users`), as the admin API uses them.
//
// Implementations (mongo::AdminProfileStore, mongo::AdminUserStore, the tests' fakes) are safe
// for concurrent use. Every operation takes the caller's context. A refused sign-in or password
// change is mongo::kErrInvalidPassword.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "internal/store/model/admin_profile.h"
#include "internal/store/model/admin_user.h"
#include "internal/store/model/object_id.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"

namespace sc::store {

// `Get` creates the default profile on an empty collection.
class AdminProfileStore {
 public:
  virtual ~AdminProfileStore() = default;
  // The current profile when the account and password match.
  virtual Result<model::AdminProfile> Authenticate(const Context& ctx, std::string_view account,
                                                   std::string_view password) const = 0;
  // Also moves the token generation on.
  virtual Error ChangePassword(const Context& ctx, std::string_view old_password,
                               std::string_view new_password) const = 0;
  virtual Result<model::AdminProfile> Get(const Context& ctx) const = 0;
  // Writes the whole profile but its token generation, and sets its update time.
  virtual Error Upsert(const Context& ctx, model::AdminProfile& profile) const = 0;
  // Adds one to the token generation of the profile with `id` (absent counts as 0); a missing
  // profile is no error.
  virtual Error AdvanceTokenGeneration(const Context& ctx, const model::ObjectID& id) const = 0;
};

// `List` creates the default user on an empty collection.
class AdminUserStore {
 public:
  virtual ~AdminUserStore() = default;
  virtual Result<model::AdminUser> Authenticate(const Context& ctx, std::string_view account,
                                                std::string_view password) const = 0;
  // Also moves the token generation on.
  virtual Error ChangePassword(const Context& ctx, const model::ObjectID& id,
                               std::string_view new_password) const = 0;
  // Inserts the user (its `PasswordHash` already set) and fills in id, times and defaults.
  virtual Error Create(const Context& ctx, model::AdminUser& user) const = 0;
  virtual Result<std::optional<model::AdminUser>> GetByID(const Context& ctx,
                                                          const model::ObjectID& id) const = 0;
  virtual Result<std::vector<model::AdminUser>> List(const Context& ctx) const = 0;
  // The stored users as they are: an empty collection gets no default user.
  virtual Result<std::vector<model::AdminUser>> ListStored(const Context& ctx) const = 0;
  // Writes account, nickname, status, role and remark and sets the update time.
  virtual Error Update(const Context& ctx, model::AdminUser& user) const = 0;
  // Adds one to the token generation of the user with `id` (absent counts as 0); a missing user
  // is no error.
  virtual Error AdvanceTokenGeneration(const Context& ctx, const model::ObjectID& id) const = 0;
  // Removes the user; whether there was one.
  virtual Result<bool> Delete(const Context& ctx, const model::ObjectID& id) const = 0;
};

}  // namespace sc::store
