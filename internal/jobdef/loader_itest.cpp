// The configuration file sync against the real job configuration store.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "absl/time/clock.h"
#include "internal/jobdef/loader.h"
#include "internal/store/mongo/job_config_store.h"
#include "internal/testutil/testutil.h"
#include "pkg/errors/testing.h"

namespace sc::jobdef {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty directory of its own, named after the process and the test, and the
// store built on the databases that testutil connects. The two halves stay independent: Write only
// touches files, Sync carries them into the store, and All and ByKey read the store back.
class LoaderStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dbs_ = testutil::MustConnect(testutil::ServiceConfig("loader"));
    store_ = mongo::NewJobConfigStore(dbs_.meta_db);
    dir_ = fs::temp_directory_path() /
           ("loader-itest-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that ended before TearDown may have left files under the same process id and test
    // name, and these would be synced along with the new ones.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    mongo::Disconnect(dbs_);
  }

  void Write(const std::string& name, const std::string& text) {
    // The temporary stream is destroyed at the end of the statement, so the text is flushed and
    // the file closed before a Sync can read it. Writing an existing name replaces its contents.
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  Error Sync(const Context& ctx = Context()) {
    log::Logger logger([](std::string_view) {});
    return SyncJobConfigs(ctx, dir_.string(), *store_, logger);
  }
  std::vector<model::JobConfig> All() {
    auto all = store_->List(Context());
    EXPECT_OK(all);
    return all.ok() ? *all : std::vector<model::JobConfig>{};
  }
  // Returns a copy, so a job fetched before a second sync can be compared with the one fetched
  // after it.
  std::optional<model::JobConfig> ByKey(const std::string& key) {
    for (auto& j : All()) {
      if (j.handler_key == key) return j;
    }
    return std::nullopt;
  }

  mongo::Databases dbs_;
  std::shared_ptr<mongo::JobConfigStore> store_;
  fs::path dir_;
};

TEST_F(LoaderStoreTest, LaterFileWinsAndResyncKeepsOperatorState) {
  // Same handler key in two files: b.json is read last and wins.
  Write("b.json", R"({"name":"From B","handlerKey":"shared","scheduleType":"cron",
                      "scheduleValue":"*/5 * * * *","defaultParams":"{\"from\":\"b\"}"})");
  // Written after b.json on purpose: only the byte order of the names, not the order of creation,
  // can make b.json the last one read.
  Write("a.json", R"({"name":"From A","handlerKey":"shared","scheduleType":"interval",
                      "scheduleValue":"1m","defaultParams":"{\"from\":\"a\"}"})");
  Write(".hidden.json", R"({"name":"Hidden","handlerKey":"hidden"})");
  Write("README.txt", R"({"name":"ignored","handlerKey":"readme"})");
  ASSERT_OK(Sync());

  ASSERT_EQ(All().size(), 2u);
  std::optional<model::JobConfig> shared = ByKey("shared");
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(shared->name, "From B");
  EXPECT_EQ(shared->schedule_type, "cron");
  EXPECT_EQ(shared->schedule_value, "*/5 * * * *");
  EXPECT_EQ(shared->default_params, R"({"from":"b"})");
  EXPECT_FALSE(shared->enabled);
  EXPECT_EQ(shared->last_status, "idle");
  EXPECT_LT(shared->created_at, shared->updated_at) << "inserted by a.json, updated by b.json";
  EXPECT_TRUE(ByKey("hidden").has_value());
  EXPECT_FALSE(ByKey("readme").has_value());

  // The operator switches the job on and it runs once; a later start renames it.
  ASSERT_OK(store_->ToggleEnabled(Context(), shared->id, true));
  ASSERT_OK(store_->UpdateRunState(Context(), shared->id, "success", absl::Now()));
  fs::remove(dir_ / "a.json");
  Write("b.json", R"({"name":"Renamed","handlerKey":"shared","scheduleType":"interval",
                      "scheduleValue":"90s"})");
  // Keeps the two syncs measurably apart, because the check on updated_at below is strict and
  // equal times would fail it.
  absl::SleepFor(absl::Milliseconds(5));
  ASSERT_OK(Sync());

  ASSERT_EQ(All().size(), 2u) << "nothing new inserted";
  std::optional<model::JobConfig> again = ByKey("shared");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->id, shared->id);
  EXPECT_EQ(again->name, "Renamed");
  EXPECT_EQ(again->schedule_value, "90s");
  EXPECT_EQ(again->default_params, "") << "a missing member empties the field";
  EXPECT_TRUE(again->enabled) << "the operator's switch stays";
  EXPECT_EQ(again->last_status, "success");
  EXPECT_TRUE(again->last_run_at.has_value());
  EXPECT_EQ(again->created_at, shared->created_at);
  EXPECT_GT(again->updated_at, shared->updated_at);
}

// Each file is decoded and upserted before the next one is read, and nothing is rolled back. The
// wrong type in b.json therefore leaves ka stored and kc unread.
TEST_F(LoaderStoreTest, ErrorsStopAfterTheFilesBefore) {
  Write("a.json", R"({"name":"A","handlerKey":"ka"})");
  Write("b.json", R"({"name":"B","handlerKey":"kb","defaultParams":{"limit":10}})");
  Write("c.json", R"({"name":"C","handlerKey":"kc"})");
  Error err = Sync();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "parse " + (dir_ / "b.json").string() +
                               ": json: cannot unmarshal object into Go struct field "
                               "configFile.defaultParams of type string");
  EXPECT_TRUE(ByKey("ka").has_value());
  EXPECT_FALSE(ByKey("kc").has_value());
}

TEST_F(LoaderStoreTest, StoreFailureNamesTheHandlerKey) {
  Write("a.json", R"({"name":"A","handlerKey":"ka"})");
  // The context is cancelled before the sync starts. Reading and decoding take no context, so
  // a.json gets as far as the upsert, and the error carries the handler key instead of a path.
  auto [ctx, cancel] = Context::WithCancel(Context());
  cancel();
  Error err = Sync(ctx);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "upsert ka: context canceled");
  EXPECT_TRUE(Is(err, kCanceled));
  // All() queries with a fresh context, so the cancelled one does not disturb this check.
  EXPECT_TRUE(All().empty());
}

}  // namespace
}  // namespace sc::jobdef
