/*
 * Runs the two settings stores against a real test server and checks both the returned records and
 * the documents left in the collections. The global store is keyed by text and creates a default
 * entry when a key is first read; the system store is keyed by id and creates entries only on
 * request. Many checks compare exact document counts, so a test needs its collections to be empty
 * when it starts. Short sleeps separate writes whose order or times are compared later.
 */
#include <gtest/gtest.h>

#include "absl/time/clock.h"
#include "internal/store/mongo/bson_codec.h"
#include "internal/store/mongo/global_config_store.h"
#include "internal/store/mongo/system_config_store.h"
#include "internal/testutil/testutil.h"
#include "pkg/errors/testing.h"

namespace sc::mongo {
namespace {

// Connects anew for each test, since GoogleTest builds a fresh fixture object and calls SetUp
// every time. Both stores and the direct counts use the same meta database, so a count sees what
// the stores wrote.
class SettingsStoresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dbs_ = testutil::MustConnect(testutil::ServiceConfig("settings"));
    systems_ = NewSystemConfigStore(dbs_.meta_db);
    globals_ = NewGlobalConfigStore(dbs_.meta_db);
  }
  // Without a filter the empty document is used, which matches everything. A failed count is
  // reported and gives -1, a value no real count can have, so the caller's comparison fails as
  // well.
  int64_t Count(const char* coll, const bson_t* filter = nullptr) {
    ScopedBson all;
    auto n = dbs_.meta_db.collection(coll).Count(ctx_, filter ? *filter : *all.get());
    EXPECT_OK(n);
    return n.ok() ? *n : -1;
  }
  int64_t CountKey(const char* key) {
    ScopedBson filter;
    AppendString(filter.get(), "key", key);
    return Count("global_config", filter.get());
  }

  Context ctx_;
  Databases dbs_;
  std::shared_ptr<SystemConfigStore> systems_;
  std::shared_ptr<GlobalConfigStore> globals_;
};

TEST(DefaultConfigForKeyTest, Texts) {
  const std::string scheduler = DefaultConfigForKey("scheduler");
  EXPECT_EQ(scheduler.size(), 60u);
  // The text is compared byte for byte, line breaks and indentation included, because it is stored
  // and handed out as text. A change of layout alone breaks this test.
  EXPECT_EQ(scheduler, "{\n  \"maxConcurrentJobs\": 5,\n  \"defaultTimeoutSeconds\": 300\n}");
  // Near misses of the known key: a capital letter or a trailing space is enough to get the empty
  // object, so keys are matched exactly.
  for (const char* key : {"", "Scheduler", "scheduler ", "other"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(DefaultConfigForKey(key), "{}");
  }
}

// ---- global config ----

TEST_F(SettingsStoresTest, GlobalGetCreatesDefaults) {
  auto first = globals_->Get(ctx_, "scheduler");
  ASSERT_OK(first) << first.error().message();
  EXPECT_EQ(first->key, "scheduler");
  EXPECT_EQ(first->config, DefaultConfigForKey("scheduler"));
  EXPECT_EQ(first->config.size(), 60u);
  EXPECT_EQ(first->updated_by, "");
  EXPECT_FALSE(first->id.IsZero());
  EXPECT_LT(absl::Now() - first->updated_at, absl::Minutes(1));

  // The second read must find the stored entry. An equal id and update time show that it neither
  // inserted another document nor wrote the first one again.
  auto again = globals_->Get(ctx_, "scheduler");
  ASSERT_OK(again);
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(again->config, first->config);
  EXPECT_EQ(again->updated_at, first->updated_at);
  EXPECT_EQ(CountKey("scheduler"), 1);

  auto other = globals_->Get(ctx_, "other");
  ASSERT_OK(other);
  EXPECT_EQ(other->config, "{}");
  EXPECT_EQ(CountKey("other"), 1);
  EXPECT_EQ(Count("global_config"), 2);
}

TEST_F(SettingsStoresTest, GlobalUpsert) {
  // Key and author are left empty on purpose: Upsert fills them in on the caller's own record, as
  // "scheduler" and "system".
  model::GlobalConfig blank;
  blank.config = "[1, 2]";
  ASSERT_OK(globals_->Upsert(ctx_, blank));
  EXPECT_EQ(blank.key, "scheduler");
  EXPECT_EQ(blank.updated_by, "system");
  EXPECT_TRUE(blank.id.IsZero()) << "the id is not filled in";
  auto got = globals_->Get(ctx_, "scheduler");
  ASSERT_OK(got);
  EXPECT_EQ(got->config, "[1, 2]");
  EXPECT_EQ(got->updated_by, "system");
  // Equality holds only if the time put into the caller's record is already cut to milliseconds,
  // the precision of a BSON date.
  EXPECT_EQ(got->updated_at, blank.updated_at);
  EXPECT_FALSE(got->id.IsZero());

  model::GlobalConfig admin;
  admin.key = "scheduler";
  // This is the four-letter text, not an absent value, and it must come back as such.
  admin.config = "null";
  admin.updated_by = "admin";
  ASSERT_OK(globals_->Upsert(ctx_, admin));
  EXPECT_EQ(CountKey("scheduler"), 1) << "the second write changes the same document";
  got = globals_->Get(ctx_, "scheduler");
  ASSERT_OK(got);
  EXPECT_EQ(got->config, "null");
  EXPECT_EQ(got->updated_by, "admin");

  model::GlobalConfig fresh;
  fresh.key = "new-key";
  fresh.config = "not json at all";
  ASSERT_OK(globals_->Upsert(ctx_, fresh));
  EXPECT_EQ(CountKey("new-key"), 1);
  got = globals_->Get(ctx_, "new-key");
  ASSERT_OK(got);
  EXPECT_EQ(got->config, "not json at all") << "stored unchanged, never parsed";
}

// A read that fails must not be mistaken for a missing key, which would make Get write the
// defaults. The count runs under the parent context, which cancelling the child leaves usable.
TEST_F(SettingsStoresTest, GlobalGetFailureInsertsNothing) {
  auto [cancelled, cancel] = Context::WithCancel(ctx_);
  cancel();
  auto got = globals_->Get(cancelled, "scheduler");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), kCanceled));
  EXPECT_EQ(Count("global_config"), 0);
}

// ---- system configs ----

TEST_F(SettingsStoresTest, SystemListEmptySeedsNothing) {
  // Unlike a read of a global key, listing an empty collection has no side effect.
  auto list = systems_->List(ctx_);
  ASSERT_OK(list) << list.error().message();
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(Count("system_configs"), 0);
}

TEST_F(SettingsStoresTest, SystemCreateUpdateToggle) {
  model::SystemConfig a;
  a.key = "k";
  a.title = "Title";
  a.value = "v";
  a.value_type = "string";
  // A preset that Create must replace: it stamps both times with one instant, so a surviving 1970
  // date would differ from the update time.
  a.created_at = absl::FromUnixSeconds(1);
  ASSERT_OK(systems_->Create(ctx_, a));
  EXPECT_FALSE(a.id.IsZero());
  EXPECT_EQ(a.created_at, a.updated_at);
  EXPECT_FALSE(a.enabled) << "no default applied";
  // Stored times have millisecond precision, so two quick writes could carry the same one. The
  // pause makes b strictly newer than a, which the list order below depends on.
  absl::SleepFor(absl::Milliseconds(5));

  model::SystemConfig b;
  b.key = "k";  // keys are not unique
  b.enabled = true;
  ASSERT_OK(systems_->Create(ctx_, b));
  absl::SleepFor(absl::Milliseconds(5));

  auto got = systems_->GetByID(ctx_, a.id);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->title, "Title");
  EXPECT_EQ((*got)->value_type, "string");
  auto missing = systems_->GetByID(ctx_, model::ObjectID::New());
  ASSERT_OK(missing);
  EXPECT_FALSE(missing->has_value());

  // Update writes every member but the creation time and moves the entry to the front.
  model::SystemConfig edit = **got;
  // An empty text has to be written like any other value, not skipped as "unchanged".
  edit.title = "";
  edit.description = "d";
  edit.enabled = true;
  // A decoy: the stored creation time must still be that of a, not seven seconds after the epoch.
  edit.created_at = absl::FromUnixSeconds(7);
  ASSERT_OK(systems_->Update(ctx_, edit));
  got = systems_->GetByID(ctx_, a.id);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->title, "");
  EXPECT_EQ((*got)->description, "d");
  EXPECT_TRUE((*got)->enabled);
  EXPECT_EQ((*got)->created_at, a.created_at);
  EXPECT_EQ((*got)->updated_at, edit.updated_at);
  auto list = systems_->List(ctx_);
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 2u);
  // Before the update b was the newer entry, so finding a in front proves that the list goes by
  // update time, newest first.
  EXPECT_EQ((*list)[0].id, a.id);
  EXPECT_EQ((*list)[1].id, b.id);

  // Toggling to the same flag still moves the update time.
  absl::SleepFor(absl::Milliseconds(5));
  ASSERT_OK(systems_->ToggleEnabled(ctx_, b.id, true));
  got = systems_->GetByID(ctx_, b.id);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_TRUE((*got)->enabled);
  EXPECT_GT((*got)->updated_at, b.updated_at);
  ASSERT_OK(systems_->ToggleEnabled(ctx_, b.id, false));
  got = systems_->GetByID(ctx_, b.id);
  EXPECT_FALSE((*got)->enabled);

  // Writes to a missing id succeed and insert nothing.
  model::SystemConfig ghost;
  ghost.id = model::ObjectID::New();
  EXPECT_OK(systems_->Update(ctx_, ghost));
  EXPECT_OK(systems_->ToggleEnabled(ctx_, ghost.id, true));
  EXPECT_EQ(Count("system_configs"), 2);
}

// The decoder does not convert the number 1 to true, and one such document fails the whole list
// instead of being left out. The message is compared in full, so its wording is part of what the
// test fixes.
TEST_F(SettingsStoresTest, SystemListDecodeError) {
  ScopedBson doc;
  BSON_APPEND_INT32(doc.get(), "enabled", 1);
  ASSERT_OK(dbs_.meta_db.collection("system_configs").InsertOne(ctx_, *doc.get()));
  auto list = systems_->List(ctx_);
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().message(),
            "error decoding key enabled: cannot decode 32-bit integer into a boolean type");
}

}  // namespace
}  // namespace sc::mongo
