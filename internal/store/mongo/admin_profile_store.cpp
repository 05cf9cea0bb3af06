/*
 * Keeps one current admin profile in MongoDB, creating it on the first read and checking and
 * changing its password. Get picks the document with the newest update time; ChangePassword,
 * Authenticate and an Upsert without an id go through it, so they too can create the default
 * profile. Upsert and ChangePassword both end in Write, whose fresh update time normally makes the
 * written document the one that Get finds next. The token generation of a stored profile moves by
 * $inc and is never set from a record.
 */
#include "internal/store/mongo/admin_profile_store.h"

#include "internal/store/mongo/bson_codec.h"
#include "internal/store/mongo/store_internal.h"
#include "internal/store/mongo/wrappers.h"
#include "pkg/auth/password.h"

namespace sc::mongo {
namespace {

using internal::ScopedDeadline;
using internal::StoreNow;
using model::AdminProfile;

// Upsert writes every member but the id.
constexpr unsigned kMember = kFirstWriteFlag;

// Built once, on the first call, then shared by decoding, inserts and partial writes. A field
// without kMember is still decoded and inserted, but Write leaves it out of its $set.
const RecordCodec<AdminProfile>& Codec() {
  static const RecordCodec<AdminProfile> kCodec{
      {"_id", &AdminProfile::id, kOmitEmpty},
      {"account", &AdminProfile::account, kMember},
      {"nickname", &AdminProfile::nickname, kMember},
      {"avatar", &AdminProfile::avatar, kMember},
      {"remark", &AdminProfile::remark, kMember},
      {"passwordHash", &AdminProfile::password_hash, kMember},
      // Only ever incremented, so that two changes at once both count.
      {"tokenGeneration", &AdminProfile::token_generation},
      {"createdAt", &AdminProfile::created_at, kMember},
      {"updatedAt", &AdminProfile::updated_at, kMember},
  };
  return kCodec;
}

}  // namespace

Result<AdminProfile> DecodeAdminProfile(const bson_t& doc) { return Codec().Decode(doc); }

std::shared_ptr<AdminProfileStore> NewAdminProfileStore(const Database& meta,
                                                        std::string default_password) {
  return std::make_shared<AdminProfileStore>(meta, std::move(default_password));
}

Result<AdminProfile> AdminProfileStore::Get(const Context& ctx) const {
  // The find and the insert share this deadline, so the time spent hashing between them counts
  // against it too.
  ScopedDeadline op(ctx);
  ScopedBson filter, sort;
  BSON_APPEND_INT32(sort.get(), "updatedAt", -1);
  FindOptions opts;
  opts.sort = sort.get();
  auto found =
      internal::FindFirst<AdminProfile>(coll_, op.ctx(), *filter.get(), opts, DecodeAdminProfile);
  if (!found.ok()) return found.error();
  if (*found) return std::move(**found);

  auto hash = auth::HashPassword(default_password_);
  if (!hash.ok()) return hash.error();
  AdminProfile p;
  p.id = model::ObjectID::New();
  p.account = kDefaultAdminAccount;
  p.nickname = kDefaultAdminNickname;
  p.remark = kDefaultProfileRemark;
  p.password_hash = std::move(*hash);
  p.created_at = p.updated_at = StoreNow();
  auto inserted = coll_.InsertOne(op.ctx(), *Codec().Encode(p));
  if (!inserted.ok()) return inserted.error();
  return p;
}

Error AdminProfileStore::Upsert(const Context& ctx, AdminProfile& profile) const {
  return Write(ctx, profile, /*advance_generation=*/false);
}

Error AdminProfileStore::Write(const Context& ctx, AdminProfile& profile,
                               bool advance_generation) const {
  absl::Time now = StoreNow();
  profile.updated_at = now;
  // The Unix epoch stands for a creation time that was not set; any other value is written back as
  // given.
  if (profile.created_at == absl::UnixEpoch()) profile.created_at = now;
  // The stored hash is filled in on this path alone, so a caller that sets the id must bring the
  // hash as well.
  if (profile.id.IsZero()) {
    auto current = Get(ctx);
    if (!current.ok()) return current.error();
    profile.id = current->id;
    if (profile.password_hash.empty()) profile.password_hash = current->password_hash;
  }
  ScopedBson filter, set, update;
  AppendIDFilter(filter.get(), profile.id);
  Codec().Append(set.get(), profile, kMember);
  BSON_APPEND_DOCUMENT(update.get(), "$set", set.get());
  // MongoDB refuses an update that names the same field in $set and $inc, so tokenGeneration must
  // stay without the kMember mark.
  if (advance_generation) {
    ScopedBson inc;
    BSON_APPEND_INT64(inc.get(), "tokenGeneration", 1);
    BSON_APPEND_DOCUMENT(update.get(), "$inc", inc.get());
    // Keeps the record in step with the $inc: a generation of 4 becomes 5 in both. A failed write
    // does not undo it, but ChangePassword, which asks for the step, drops its record afterwards.
    ++profile.token_generation;
  }
  return coll_.UpdateOne(ctx, *filter.get(), *update.get(), /*upsert=*/true).error();
}

Error AdminProfileStore::AdvanceTokenGeneration(const Context& ctx,
                                                const model::ObjectID& id) const {
  ScopedBson set;
  return internal::IncrementByID(coll_, ctx, id, "tokenGeneration", *set.get());
}

Error AdminProfileStore::ChangePassword(const Context& ctx, std::string_view old_password,
                                        std::string_view new_password) const {
  auto current = Get(ctx);
  if (!current.ok()) return current.error();
  if (!auth::VerifyPassword(old_password, current->password_hash).match) {
    return kErrInvalidPassword;
  }
  auto hash = auth::HashPassword(new_password);
  if (!hash.ok()) return hash.error();
  current->password_hash = std::move(*hash);
  return Write(ctx, *current, /*advance_generation=*/true);
}

Result<AdminProfile> AdminProfileStore::Authenticate(const Context& ctx, std::string_view account,
                                                     std::string_view password) const {
  // On an empty collection this inserts the default profile first, so a first sign-in as "admin"
  // with the default password succeeds.
  auto current = Get(ctx);
  if (!current.ok()) return current.error();
  // No hashing for another account name: the login goes on to the admin users, which spend
  // the hashing time for every answer.
  if (account != current->account) return kErrInvalidPassword;
  auth::PasswordCheck check = auth::VerifyPassword(password, current->password_hash);
  if (!check.match) return kErrInvalidPassword;
  if (check.needs_rehash) {
    current->password_hash =
        internal::ReplaceOutdatedHash(coll_, ctx, current->id, current->password_hash, password);
  }
  return current;
}

}  // namespace sc::mongo
