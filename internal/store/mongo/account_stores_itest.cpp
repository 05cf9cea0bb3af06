/*
 * Exercises the admin profile store and the admin user store against a connected database, then
 * the access guard on top of both. The fixture opens the database and creates the two stores with
 * the same default password; the tests drive the stores and check the results both through them
 * and by reading the collections directly. Many tests rely on starting with empty collections,
 * because a first read or sign-in inserts a default record and the counts are compared exactly.
 * Where a test expects a later update time, it first lets the clock move on.
 */
#include <gtest/gtest.h>

#include "absl/strings/match.h"
#include "absl/time/clock.h"
#include "internal/api/router/account_loader.h"
#include "internal/store/mongo/admin_profile_store.h"
#include "internal/store/mongo/admin_user_store.h"
#include "internal/store/mongo/bson_codec.h"
#include "internal/testutil/testutil.h"
#include "pkg/auth/access_guard.h"
#include "pkg/auth/password.h"
#include "pkg/errors/testing.h"

namespace sc::mongo {
namespace {

using router::NewAccountLoader;
using router::ProfileSubject;
using router::UserSubject;

// Given to both stores, so it is the password of the default profile, of the default user, and of
// a user created with an empty password.
constexpr char kDefaultPassword[] = "first-pw";

// Tells a current hash from a legacy SHA-256 one by its prefix alone; whether it fits a password
// is checked separately with VerifyPassword.
bool IsArgon2id(const std::string& hash) { return absl::StartsWith(hash, "$argon2id$"); }

// Holds the connection and both stores. The raw helpers go round the stores on purpose: they show
// what is really stored, and they plant documents the stores themselves would not write.
class AccountStoresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The default password must be in the configuration before the stores are created, as they
    // receive it in their constructor functions.
    config::Config cfg = testutil::ServiceConfig("accounts");
    cfg.default_admin_password = kDefaultPassword;
    dbs_ = testutil::MustConnect(cfg);
    profiles_ = NewAdminProfileStore(dbs_.meta_db, cfg.default_admin_password);
    users_ = NewAdminUserStore(dbs_.meta_db, cfg.default_admin_password);
  }
  Collection Coll(const char* name) const { return dbs_.meta_db.collection(name); }
  int64_t Count(const char* coll) {
    // An empty filter document matches every document of the collection.
    ScopedBson all;
    auto n = Coll(coll).Count(ctx_, *all.get());
    EXPECT_OK(n);
    // A failed count gives -1, which no expected count equals, so the caller's comparison fails as
    // well.
    return n.ok() ? *n : -1;
  }
  // The stored passwordHash of a document.
  std::string StoredHash(const char* coll, const model::ObjectID& id) {
    ScopedBson filter;
    AppendIDFilter(filter.get(), id);
    auto doc = Coll(coll).FindOne(ctx_, *filter.get());
    EXPECT_TRUE(doc.ok() && doc->has_value());
    // The helper returns a value, so it cannot use the ASSERT macros, which need a void function.
    // It records the failure above and leaves here before the result is dereferenced.
    if (!doc.ok() || !doc->has_value()) return "";
    std::string hash;
    EXPECT_OK(DocDecoder().String("passwordHash", &hash).Decode(*doc->value()));
    return hash;
  }
  // Inserts a profile document as older data would hold it.
  model::ObjectID InsertRawProfile(const std::string& account, const std::string& hash,
                                   absl::Time updated) {
    // The id is chosen here rather than by the database, so that the test can look the document up
    // afterwards.
    model::ObjectID id = model::ObjectID::New();
    ScopedBson doc;
    AppendOID(doc.get(), "_id", id);
    AppendString(doc.get(), "account", account);
    AppendString(doc.get(), "nickname", "old");
    AppendString(doc.get(), "avatar", "");
    AppendString(doc.get(), "remark", "");
    AppendString(doc.get(), "passwordHash", hash);
    // Creation and update time are both set to `updated`; the update time is what decides which
    // profile is the newest.
    AppendTime(doc.get(), "createdAt", updated);
    AppendTime(doc.get(), "updatedAt", updated);
    EXPECT_OK(Coll("admin_profiles").InsertOne(ctx_, *doc.get()));
    return id;
  }

  Context ctx_;
  Databases dbs_;
  std::shared_ptr<AdminProfileStore> profiles_;
  std::shared_ptr<AdminUserStore> users_;
};

// ---- admin profile ----

TEST_F(AccountStoresTest, ProfileGetCreatesTheDefaultOnce) {
  // The collection is empty at this point, so this read is what inserts the default profile.
  auto first = profiles_->Get(ctx_);
  ASSERT_OK(first) << first.error().message();
  EXPECT_FALSE(first->id.IsZero());
  EXPECT_EQ(first->account, "admin");
  EXPECT_EQ(first->nickname, "调度管理员");
  EXPECT_EQ(first->avatar, "");
  EXPECT_EQ(first->remark, "default admin profile");
  EXPECT_EQ(first->created_at, first->updated_at);
  EXPECT_LT(absl::Now() - first->created_at, absl::Minutes(1));
  EXPECT_TRUE(IsArgon2id(first->password_hash)) << first->password_hash;
  EXPECT_TRUE(auth::VerifyPassword(kDefaultPassword, first->password_hash).match);
  // The returned record has to carry the hash that was stored. A second hashing of the same
  // password would normally differ, because Argon2 hashes are salted.
  EXPECT_EQ(StoredHash("admin_profiles", first->id), first->password_hash);

  auto second = profiles_->Get(ctx_);
  ASSERT_OK(second);
  // The same id and a count of one show that the second read found the first record instead of
  // inserting another.
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->created_at, first->created_at);
  EXPECT_EQ(Count("admin_profiles"), 1);
}

TEST_F(AccountStoresTest, ProfileAuthenticate) {
  // The first sign-in on a fresh database creates the profile.
  auto ok = profiles_->Authenticate(ctx_, "admin", kDefaultPassword);
  ASSERT_OK(ok) << ok.error().message();
  EXPECT_EQ(ok->account, "admin");
  EXPECT_EQ(Count("admin_profiles"), 1);

  // The account and the password are both compared exactly: another case or a trailing space is
  // refused, and so is an empty password while the default one is set.
  struct Case {
    const char* account;
    const char* password;
  } refused[] = {
      {"Admin", kDefaultPassword},
      {"admin ", kDefaultPassword},
      {"admin", "first-PW"},
      {"admin", ""},
      {"", ""},
      {"nobody", kDefaultPassword},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(std::string(c.account) + "/" + c.password);
    auto got = profiles_->Authenticate(ctx_, c.account, c.password);
    ASSERT_FALSE(got.ok());
    // Each refusal must be the shared error itself with its plain message, so the reason cannot be
    // told from the answer.
    EXPECT_TRUE(got.error().SameAs(kErrInvalidPassword)) << got.error().message();
    EXPECT_EQ(got.error().message(), "invalid password");
  }
}

TEST_F(AccountStoresTest, ProfileOnlyTheNewestCounts) {
  // Both profiles have the same password, so the refusal of "old" below can only come from its
  // document not being the newest.
  InsertRawProfile("old", auth::LegacySHA256Hex("pw"), absl::FromUnixSeconds(1600000000));
  model::ObjectID newer =
      InsertRawProfile("new", auth::LegacySHA256Hex("pw"), absl::FromUnixSeconds(1700000000));
  auto got = profiles_->Get(ctx_);
  ASSERT_OK(got);
  EXPECT_EQ(got->id, newer);
  EXPECT_OK(profiles_->Authenticate(ctx_, "new", "pw"));
  EXPECT_TRUE(profiles_->Authenticate(ctx_, "old", "pw").error().SameAs(kErrInvalidPassword));
  EXPECT_EQ(Count("admin_profiles"), 2) << "no default when documents exist";
}

TEST_F(AccountStoresTest, ProfileLegacyHashIsReplacedAtSignIn) {
  const absl::Time updated = absl::FromUnixSeconds(1700000000);
  const std::string legacy = auth::LegacySHA256Hex("legacy-pw");
  // The fixed update time lets the test see later whether the sign-in touched it.
  model::ObjectID id = InsertRawProfile("ops", legacy, updated);

  // A refused sign-in changes nothing.
  EXPECT_TRUE(
      profiles_->Authenticate(ctx_, "ops", "legacy-PW").error().SameAs(kErrInvalidPassword));
  EXPECT_EQ(StoredHash("admin_profiles", id), legacy);

  // The right password is the only moment the plain text is at hand, so this is where the stored
  // legacy hash can be replaced by an Argon2id one.
  auto got = profiles_->Authenticate(ctx_, "ops", "legacy-pw");
  ASSERT_OK(got) << got.error().message();
  std::string stored = StoredHash("admin_profiles", id);
  EXPECT_TRUE(IsArgon2id(stored)) << stored;
  EXPECT_EQ(got->password_hash, stored) << "the record carries the hash now stored";
  auth::PasswordCheck check = auth::VerifyPassword("legacy-pw", stored);
  EXPECT_TRUE(check.match);
  // No further rehash is wanted, which is why the second sign-in below leaves the stored hash as
  // it is.
  EXPECT_FALSE(check.needs_rehash);

  auto again = profiles_->Get(ctx_);
  ASSERT_OK(again);
  // Moving the update time would also matter for selection, since the profile with the latest one
  // is the one that counts.
  EXPECT_EQ(again->updated_at, updated) << "a storage upgrade is not an edit";
  EXPECT_OK(profiles_->Authenticate(ctx_, "ops", "legacy-pw"));
  EXPECT_EQ(StoredHash("admin_profiles", id), stored) << "a current hash is kept";
}

TEST_F(AccountStoresTest, ProfileChangePassword) {
  auto before = profiles_->Get(ctx_);
  ASSERT_OK(before);
  // Stored times have millisecond precision; without this pause the change could fall in the same
  // millisecond as the creation and the strict comparison of update times would fail.
  absl::SleepFor(absl::Milliseconds(5));

  Error wrong = profiles_->ChangePassword(ctx_, "not-it", "second-pw");
  EXPECT_TRUE(wrong.SameAs(kErrInvalidPassword)) << wrong.message();
  // A wrong old password must leave the stored hash untouched.
  EXPECT_EQ(StoredHash("admin_profiles", before->id), before->password_hash);

  ASSERT_OK(profiles_->ChangePassword(ctx_, kDefaultPassword, "second-pw"));
  auto after = profiles_->Get(ctx_);
  ASSERT_OK(after);
  // The same id shows that the password was changed in the existing document. The comparisons that
  // follow check that the rest of the profile was kept, apart from its hash and update time.
  EXPECT_EQ(after->id, before->id);
  EXPECT_GT(after->updated_at, before->updated_at);
  EXPECT_EQ(after->created_at, before->created_at);
  EXPECT_EQ(after->account, before->account);
  EXPECT_EQ(after->nickname, before->nickname);
  EXPECT_EQ(after->remark, before->remark);
  EXPECT_TRUE(IsArgon2id(after->password_hash));
  EXPECT_NE(after->password_hash, before->password_hash);
  // Both directions are checked: the old password stops working and the new one starts to.
  EXPECT_TRUE(
      profiles_->Authenticate(ctx_, "admin", kDefaultPassword).error().SameAs(kErrInvalidPassword));
  EXPECT_OK(profiles_->Authenticate(ctx_, "admin", "second-pw"));

  // The same password again, and an empty one, are accepted by the store.
  EXPECT_OK(profiles_->ChangePassword(ctx_, "second-pw", "second-pw"));
  EXPECT_OK(profiles_->ChangePassword(ctx_, "second-pw", ""));
  EXPECT_OK(profiles_->Authenticate(ctx_, "admin", ""));
}

TEST_F(AccountStoresTest, ProfileChangePasswordFromLegacyHash) {
  // There is no sign-in before the change, so the old password is checked directly against the
  // legacy hash and the new one is stored as Argon2id at once.
  model::ObjectID id =
      InsertRawProfile("ops", auth::LegacySHA256Hex("old"), absl::FromUnixSeconds(1700000000));
  ASSERT_OK(profiles_->ChangePassword(ctx_, "old", "new"));
  std::string stored = StoredHash("admin_profiles", id);
  EXPECT_TRUE(IsArgon2id(stored));
  EXPECT_TRUE(auth::VerifyPassword("new", stored).match);
}

TEST_F(AccountStoresTest, ProfileUpsert) {
  auto current = profiles_->Get(ctx_);
  ASSERT_OK(current);

  // Without an id: takes the current id and hash; a zero creation time is set; empty strings
  // are written.
  model::AdminProfile edit;
  // Just two members are set; the remark stays empty and, being written as it is, replaces the
  // default profile's remark.
  edit.account = "root";
  edit.nickname = "Root";
  ASSERT_OK(profiles_->Upsert(ctx_, edit));
  // Upsert fills in the record it was given, so the caller can read the id, hash and times from
  // `edit` without another query.
  EXPECT_EQ(edit.id, current->id);
  EXPECT_EQ(edit.password_hash, current->password_hash);
  EXPECT_EQ(edit.created_at, edit.updated_at);
  auto got = profiles_->Get(ctx_);
  ASSERT_OK(got);
  EXPECT_EQ(got->account, "root");
  EXPECT_EQ(got->remark, "");
  EXPECT_EQ(got->updated_at, edit.updated_at);
  EXPECT_EQ(got->created_at, edit.created_at);
  EXPECT_EQ(Count("admin_profiles"), 1);
  // The account was renamed, yet the old password still works, because the current hash was
  // carried over.
  EXPECT_OK(profiles_->Authenticate(ctx_, "root", kDefaultPassword));

  // The store keeps milliseconds and sorts by the update time alone, so each write below waits
  // until the clock has passed the previous one's: "newest" is then never a tie.
  auto past = [](absl::Time t) {
    while (absl::Now() < t + absl::Milliseconds(2)) absl::SleepFor(absl::Milliseconds(1));
  };

  // A kept creation time stays.
  past(got->updated_at);
  // The edit is made on a copy, so `got` keeps the earlier times to compare with.
  model::AdminProfile read = *got;
  read.avatar = "a.png";
  ASSERT_OK(profiles_->Upsert(ctx_, read));
  EXPECT_EQ(read.created_at, got->created_at);
  EXPECT_GT(read.updated_at, got->updated_at);

  // An id without a document inserts one, which is now the newest.
  past(read.updated_at);
  model::AdminProfile other = read;
  // A copy of the current profile under a fresh id matches no document, which turns the write into
  // an insert.
  other.id = model::ObjectID::New();
  other.account = "other";
  ASSERT_OK(profiles_->Upsert(ctx_, other));
  EXPECT_EQ(Count("admin_profiles"), 2);
  auto newest = profiles_->Get(ctx_);
  ASSERT_OK(newest);
  EXPECT_EQ(newest->id, other.id);
}

TEST_F(AccountStoresTest, ProfileStoreErrorsAreReturned) {
  // A document the record cannot hold: the decoder's error, and no default inserted.
  ScopedBson doc;
  // The account is stored as a number where the decoder expects a string, so the document is found
  // but cannot be read.
  BSON_APPEND_INT32(doc.get(), "account", 5);
  AppendTime(doc.get(), "updatedAt", absl::Now());
  ASSERT_OK(Coll("admin_profiles").InsertOne(ctx_, *doc.get()));
  auto got = profiles_->Get(ctx_);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(absl::StrContains(got.error().message(), "error decoding key account"))
      << got.error().message();
  // Signing in meets the same unreadable document. Reporting that as an invalid password would
  // hide a storage problem behind what looks like a typing mistake.
  auto auth = profiles_->Authenticate(ctx_, "admin", kDefaultPassword);
  ASSERT_FALSE(auth.ok());
  EXPECT_FALSE(Is(auth.error(), kErrInvalidPassword)) << "a failure is not a refusal";
  // The one document is the unreadable one: a failed decode must not be taken for an empty
  // collection.
  EXPECT_EQ(Count("admin_profiles"), 1);
}

TEST_F(AccountStoresTest, CancelledContextInsertsNoDefault) {
  // The cancelled context is derived from `ctx_`, which stays usable itself; the counts and the
  // last call below depend on that.
  auto [cancelled, cancel] = Context::WithCancel(ctx_);
  cancel();
  auto profile = profiles_->Get(cancelled);
  ASSERT_FALSE(profile.ok());
  EXPECT_TRUE(Is(profile.error(), kCanceled)) << profile.error().message();
  auto users = users_->List(cancelled);
  ASSERT_FALSE(users.ok());
  auto user = users_->Authenticate(cancelled, "admin", kDefaultPassword);
  ASSERT_FALSE(user.ok());
  // As for profiles, a failure on the way to the account must stay distinct from a refused
  // sign-in.
  EXPECT_FALSE(Is(user.error(), kErrInvalidPassword));
  // Had a store taken its failed read for an empty collection, a default record would be counted
  // here.
  EXPECT_EQ(Count("admin_profiles"), 0);
  EXPECT_EQ(Count("admin_users"), 0);
  EXPECT_OK(profiles_->Get(ctx_)) << "the next call tries again";
}

// ---- admin users ----

TEST_F(AccountStoresTest, UserListCreatesTheDefaultOnce) {
  // As with the profile, reading an empty collection inserts the default record, and the same call
  // already returns it.
  auto list = users_->List(ctx_);
  ASSERT_OK(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  const model::AdminUser& u = (*list)[0];
  EXPECT_FALSE(u.id.IsZero());
  EXPECT_EQ(u.account, "admin");
  EXPECT_EQ(u.nickname, "调度管理员");
  EXPECT_EQ(u.status, "active");
  EXPECT_EQ(u.role, "super_admin");
  EXPECT_EQ(u.remark, "default admin user");
  EXPECT_EQ(u.created_at, u.updated_at);
  EXPECT_TRUE(IsArgon2id(u.password_hash));
  EXPECT_TRUE(auth::VerifyPassword(kDefaultPassword, u.password_hash).match);
  // The listed hash is the stored one, not a fresh hash of the default password.
  EXPECT_EQ(StoredHash("admin_users", u.id), u.password_hash);

  auto again = users_->List(ctx_);
  ASSERT_OK(again);
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ((*again)[0].id, u.id);
  EXPECT_EQ(Count("admin_users"), 1);
}

TEST_F(AccountStoresTest, UserCreateGetAndList) {
  model::AdminUser a;
  a.account = "a";
  a.nickname = "A";
  // An old creation time is set on purpose, to show that creating a user overwrites whatever the
  // caller put there.
  a.created_at = absl::FromUnixSeconds(1);
  // The empty status and role are filled with their defaults, and the empty password stands for
  // the store's default one.
  ASSERT_OK(users_->CreateWithPassword(ctx_, a, ""));
  EXPECT_FALSE(a.id.IsZero());
  EXPECT_EQ(a.status, "active");
  EXPECT_EQ(a.role, "super_admin");
  EXPECT_EQ(a.created_at, a.updated_at) << "creation time replaced";
  EXPECT_TRUE(auth::VerifyPassword(kDefaultPassword, a.password_hash).match)
      << "no password: the default one";
  // Puts clearly later times on the second user, so that the order of the list below is not a tie.
  absl::SleepFor(absl::Milliseconds(5));

  model::AdminUser b;
  b.account = "b";
  // The status is free text: a word other than "active" or "disabled" is stored and read back
  // unchanged.
  b.status = "on leave";
  b.role = "viewer";
  ASSERT_OK(users_->CreateWithPassword(ctx_, b, "b-pw"));
  EXPECT_EQ(b.status, "on leave");
  EXPECT_EQ(b.role, "viewer");

  auto got = users_->GetByID(ctx_, b.id);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->status, "on leave");
  EXPECT_EQ((*got)->password_hash, b.password_hash);
  EXPECT_EQ((*got)->created_at, b.created_at);
  // An unknown id is not an error: the result is ok and holds no value, so callers have to check
  // both.
  auto missing = users_->GetByID(ctx_, model::ObjectID::New());
  ASSERT_OK(missing);
  EXPECT_FALSE(missing->has_value());

  auto list = users_->List(ctx_);
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 2u) << "no default once users exist";
  EXPECT_EQ((*list)[0].id, b.id) << "newest first";
  EXPECT_EQ((*list)[1].id, a.id);
}

TEST_F(AccountStoresTest, UserUpdate) {
  model::AdminUser u;
  u.account = "u";
  u.nickname = "U";
  u.remark = "r";
  ASSERT_OK(users_->CreateWithPassword(ctx_, u, "pw"));
  // Keeps the record as created, because Update changes `u` in place and the comparisons need the
  // earlier values.
  const model::AdminUser created = u;
  absl::SleepFor(absl::Milliseconds(5));

  // The edit mixes members that are written (status, role, nickname) with two that must be ignored
  // (the password hash and the creation time). The stored record is read back below to tell them
  // apart.
  u.status = "";
  u.role = "";
  u.nickname = "U2";
  u.password_hash = "ignored";
  u.created_at = absl::FromUnixSeconds(5);
  ASSERT_OK(users_->Update(ctx_, u));
  EXPECT_GT(u.updated_at, created.updated_at);
  auto got = users_->GetByID(ctx_, u.id);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->status, "") << "no default on update";
  EXPECT_EQ((*got)->role, "");
  EXPECT_EQ((*got)->nickname, "U2");
  EXPECT_EQ((*got)->remark, "r");
  // An update cannot change a password; the text "ignored" never reaches the document.
  EXPECT_EQ((*got)->password_hash, created.password_hash);
  EXPECT_EQ((*got)->created_at, created.created_at);
  EXPECT_EQ((*got)->updated_at, u.updated_at);
  EXPECT_OK(users_->Authenticate(ctx_, "u", "pw")) << "an empty status does not disable";

  // A user that was never stored: updating it and changing its password both report success but
  // insert nothing, so the count stays at one. Success therefore does not prove that the user
  // exists.
  model::AdminUser ghost;
  ghost.id = model::ObjectID::New();
  ghost.account = "ghost";
  EXPECT_OK(users_->Update(ctx_, ghost));
  EXPECT_OK(users_->ChangePassword(ctx_, ghost.id, "x"));
  EXPECT_EQ(Count("admin_users"), 1);
}

TEST_F(AccountStoresTest, UserChangePassword) {
  model::AdminUser u;
  u.account = "u";
  ASSERT_OK(users_->CreateWithPassword(ctx_, u, "old"));
  absl::SleepFor(absl::Milliseconds(5));
  // The user is named by id and the old password is not asked for, unlike in the profile store's
  // ChangePassword.
  ASSERT_OK(users_->ChangePassword(ctx_, u.id, "new"));
  auto got = users_->GetByID(ctx_, u.id);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_TRUE(IsArgon2id((*got)->password_hash));
  // A password change counts as an edit and moves the update time, whereas a hash replaced at
  // sign-in does not.
  EXPECT_GT((*got)->updated_at, u.updated_at);
  EXPECT_OK(users_->Authenticate(ctx_, "u", "new"));
  EXPECT_TRUE(users_->Authenticate(ctx_, "u", "old").error().SameAs(kErrInvalidPassword));
}

TEST_F(AccountStoresTest, UserAuthenticate) {
  struct Account {
    const char* account;
    const char* status;
  } accounts[] = {{"on", "active"}, {"off", "disabled"}, {"cap", "Disabled"}, {"empty", ""}};
  // The status is set by an update after the creation, because creating a user turns an empty
  // status into "active" and the "empty" case would be lost.
  for (const Account& a : accounts) {
    model::AdminUser u;
    u.account = a.account;
    ASSERT_OK(users_->CreateWithPassword(ctx_, u, "pw"));
    u.status = a.status;
    ASSERT_OK(users_->Update(ctx_, u));
  }
  // "Disabled" blocks a sign-in just as "disabled" does, while an empty status does not. Account
  // names remain case-sensitive: "On" does not find "on". A disabled user gets the same refusal
  // with the right password as with a wrong one.
  struct Case {
    const char* account;
    const char* password;
    bool ok;
  } cases[] = {
      {"on", "pw", true},    {"on", "PW", false},     {"On", "pw", false},
      {"off", "pw", false},  {"off", "x", false},     {"cap", "pw", false},
      {"empty", "pw", true}, {"nobody", "pw", false}, {"", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.account) + "/" + c.password);
    auto got = users_->Authenticate(ctx_, c.account, c.password);
    EXPECT_EQ(got.ok(), c.ok);
    if (got.ok()) {
      EXPECT_EQ(got->account, c.account);
    } else {
      EXPECT_TRUE(got.error().SameAs(kErrInvalidPassword)) << got.error().message();
    }
  }
}

TEST_F(AccountStoresTest, UserLegacyHashIsReplacedAtSignIn) {
  const std::string legacy = auth::LegacySHA256Hex("legacy-pw");
  model::AdminUser u;
  u.account = "old";
  u.password_hash = legacy;
  // Create stores the given hash as it is, which is how a legacy hash gets into the collection
  // here; CreateWithPassword would have made a current one.
  ASSERT_OK(users_->Create(ctx_, u));
  EXPECT_EQ(StoredHash("admin_users", u.id), legacy);

  EXPECT_TRUE(users_->Authenticate(ctx_, "old", "wrong").error().SameAs(kErrInvalidPassword));
  // A failed sign-in must not replace the hash, or a wrong password would end up as the account's
  // password.
  EXPECT_EQ(StoredHash("admin_users", u.id), legacy);

  auto got = users_->Authenticate(ctx_, "old", "legacy-pw");
  ASSERT_OK(got) << got.error().message();
  std::string stored = StoredHash("admin_users", u.id);
  EXPECT_TRUE(IsArgon2id(stored)) << stored;
  EXPECT_EQ(got->password_hash, stored);
  EXPECT_TRUE(auth::VerifyPassword("legacy-pw", stored).match);
  auto after = users_->GetByID(ctx_, u.id);
  ASSERT_TRUE(after.ok() && after->has_value());
  // The replacement leaves the update time alone, as it does for profiles.
  EXPECT_EQ((*after)->updated_at, u.updated_at);
  EXPECT_OK(users_->Authenticate(ctx_, "old", "legacy-pw"));
}

TEST_F(AccountStoresTest, ProfileAndUserMayShareAnAccount) {
  // The two default records accept the same account and password.
  ASSERT_OK(users_->List(ctx_));
  // The same account name is looked up in two separate collections, so neither store's record gets
  // in the way of the other's.
  EXPECT_OK(profiles_->Authenticate(ctx_, "admin", kDefaultPassword));
  EXPECT_OK(users_->Authenticate(ctx_, "admin", kDefaultPassword));
}

// ---- the access guard over the real stores ----

TEST_F(AccountStoresTest, GuardFollowsAccountChanges) {
  // The guard gets its accounts through a loader over both stores, so its decisions depend on what
  // is stored at the time of a check and not just on the token.
  auto signer = *auth::TokenSigner::Create("secret", absl::Hours(1));
  auth::AccessGuard guard(signer, NewAccountLoader(profiles_, users_));
  // Issues a token for a subject together with the account's current password hash, in the form of
  // an Authorization header value.
  auto bearer = [&](const auth::Subject& s, const std::string& hash) {
    return "Bearer " + signer->Issue(s, hash, absl::Now())->token;
  };

  auto profile = profiles_->Authenticate(ctx_, "admin", kDefaultPassword);
  ASSERT_OK(profile);
  // Both tokens are issued once and reused to the end, so a change in the guard's answer comes
  // from the account and not from a new token.
  std::string profile_token = bearer(ProfileSubject(*profile), profile->password_hash);
  EXPECT_OK(guard.Check(ctx_, profile_token));

  model::AdminUser u;
  u.account = "ops";
  ASSERT_OK(users_->CreateWithPassword(ctx_, u, "pw"));
  auto user = users_->Authenticate(ctx_, "ops", "pw");
  ASSERT_OK(user);
  std::string user_token = bearer(UserSubject(*user), user->password_hash);
  auto claims = guard.Check(ctx_, user_token);
  ASSERT_OK(claims) << claims.error().message();
  EXPECT_EQ(claims->subject, UserSubject(*user));

  // Disabled.
  u.status = "disabled";
  ASSERT_OK(users_->Update(ctx_, u));
  // Forget is called after every change and before the next check, so this test does not say how
  // soon the guard would notice a change without it.
  guard.Forget(UserSubject(u));
  EXPECT_TRUE(guard.Check(ctx_, user_token).error().SameAs(auth::kErrAccountRevoked));
  u.status = "active";
  ASSERT_OK(users_->Update(ctx_, u));
  guard.Forget(UserSubject(u));
  // The same token works again: disabling did not void it for good, and the updates left the
  // password hash it was issued with unchanged.
  EXPECT_OK(guard.Check(ctx_, user_token));

  // Password changed.
  ASSERT_OK(users_->ChangePassword(ctx_, u.id, "pw2"));
  guard.Forget(UserSubject(u));
  // The user is active here, so the changed password hash alone is what makes the token refused.
  EXPECT_TRUE(guard.Check(ctx_, user_token).error().SameAs(auth::kErrAccountRevoked));
  ASSERT_OK(profiles_->ChangePassword(ctx_, kDefaultPassword, "p2"));
  guard.Forget(ProfileSubject(*profile));
  EXPECT_TRUE(guard.Check(ctx_, profile_token).error().SameAs(auth::kErrAccountRevoked));

  // Unknown ids.
  auth::Subject ghost{auth::AccountKind::kAdminUser, model::ObjectID::New().Hex()};
  EXPECT_TRUE(guard.Check(ctx_, bearer(ghost, "")).error().SameAs(auth::kErrAccountRevoked));
  // "xyz" is not 24 hexadecimal digits, so it names no ObjectID at all; it must give the same
  // refusal as an unknown id rather than another error.
  auth::Subject not_hex{auth::AccountKind::kAdminUser, "xyz"};
  EXPECT_TRUE(guard.Check(ctx_, bearer(not_hex, "")).error().SameAs(auth::kErrAccountRevoked));
  // A profile exists, but under another id: a profile token is good just for the profile it names.
  auth::Subject old_profile{auth::AccountKind::kProfile, model::ObjectID::New().Hex()};
  EXPECT_TRUE(guard.Check(ctx_, bearer(old_profile, "")).error().SameAs(auth::kErrAccountRevoked));
}

}  // namespace
}  // namespace sc::mongo
