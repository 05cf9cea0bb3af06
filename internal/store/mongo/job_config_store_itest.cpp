#include <gtest/gtest.h>
#include <signal.h>

#include <barrier>
#include <thread>
#include <vector>

#include "absl/time/clock.h"
#include "internal/startup/settings.h"
#include "internal/store/mongo/bson_codec.h"
#include "internal/store/mongo/job_config_store.h"
#include "internal/testutil/testutil.h"
#include "pkg/errors/testing.h"

namespace sc::mongo {
namespace {

class JobConfigStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dbs_ = testutil::MustConnect(testutil::ServiceConfig("jobcfg"));
    store_ = NewJobConfigStore(dbs_.MetaDB);
  }
  // The raw stored document of a job.
  BsonPtr Raw(const model::ObjectID& id) {
    ScopedBson filter;
    AppendIDFilter(filter.get(), id);
    auto doc = dbs_.MetaDB.collection("job_configs").FindOne(ctx_, *filter.get());
    EXPECT_TRUE(doc.ok() && doc->has_value());
    return doc.ok() && doc->has_value() ? std::move(**doc) : NewDoc();
  }
  static bson_type_t TypeOf(const bson_t& doc, const char* key) {
    bson_iter_t it;
    return bson_iter_init_find(&it, &doc, key) ? bson_iter_type(&it) : BSON_TYPE_EOD;
  }
  Context ctx_;
  Databases dbs_;
  std::shared_ptr<JobConfigStore> store_;
};

TEST_F(JobConfigStoreTest, CreateGetAndStoredTypes) {
  model::JobConfig job = model::NewJobConfig("nightly", "sample-handler");
  job.LastStatus = "";
  job.Enabled = true;
  job.ScheduleType = "interval";
  job.ScheduleValue = "5m";
  job.DefaultParams = R"({"limit":10})";
  ASSERT_OK(store_->Create(ctx_, job));
  ASSERT_FALSE(job.ID.IsZero());
  EXPECT_EQ(job.LastStatus, "idle");
  EXPECT_EQ(job.CreatedAt, job.UpdatedAt);

  BsonPtr raw = Raw(job.ID);
  EXPECT_EQ(TypeOf(*raw, "_id"), BSON_TYPE_OID);
  EXPECT_EQ(TypeOf(*raw, "createdAt"), BSON_TYPE_DATE_TIME);
  EXPECT_EQ(TypeOf(*raw, "enabled"), BSON_TYPE_BOOL);
  EXPECT_EQ(TypeOf(*raw, "lastRunAt"), BSON_TYPE_EOD) << "left out while empty";
  EXPECT_EQ(TypeOf(*raw, "nextRunAt"), BSON_TYPE_EOD);

  auto got = store_->GetByID(ctx_, job.ID);
  ASSERT_OK(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->Name, "nightly");
  EXPECT_EQ((*got)->DefaultParams, R"({"limit":10})");
  EXPECT_EQ((*got)->CreatedAt, job.CreatedAt);
  EXPECT_FALSE((*got)->LastRunAt.has_value());

  model::JobConfig kept = model::NewJobConfig("kept", "k");
  kept.LastStatus = "success";
  ASSERT_OK(store_->Create(ctx_, kept));
  EXPECT_EQ(kept.LastStatus, "success");

  auto missing = store_->GetByID(ctx_, model::ObjectID::New());
  ASSERT_OK(missing);
  EXPECT_FALSE(missing->has_value());
}

TEST_F(JobConfigStoreTest, UpdatesAndListOrder) {
  model::JobConfig a = model::NewJobConfig("a", "ka");
  model::JobConfig b = model::NewJobConfig("b", "kb");
  ASSERT_OK(store_->Create(ctx_, a));
  absl::SleepFor(absl::Milliseconds(5));
  ASSERT_OK(store_->Create(ctx_, b));
  absl::SleepFor(absl::Milliseconds(5));

  // Update touches only its fields.
  ASSERT_OK(store_->UpdateRunState(ctx_, a.ID, "failed", absl::FromUnixSeconds(1700000000)));
  a.Name = "a2";
  a.Enabled = true;
  ASSERT_OK(store_->Update(ctx_, a));
  auto got = store_->GetByID(ctx_, a.ID);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->Name, "a2");
  EXPECT_TRUE((*got)->Enabled);
  EXPECT_EQ((*got)->LastStatus, "failed");
  EXPECT_EQ((*got)->LastRunAt, absl::FromUnixSeconds(1700000000));
  EXPECT_EQ((*got)->UpdatedAt, a.UpdatedAt);

  // A run-state write without a time keeps lastRunAt and moves the job to the front.
  absl::SleepFor(absl::Milliseconds(5));
  ASSERT_OK(store_->UpdateRunState(ctx_, b.ID, "success", std::nullopt));
  auto list = store_->List(ctx_);
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, b.ID);
  EXPECT_FALSE((*list)[0].LastRunAt.has_value());

  ASSERT_OK(store_->ToggleEnabled(ctx_, b.ID, true));
  ASSERT_OK(store_->ToggleEnabled(ctx_, a.ID, false));
  auto enabled = store_->ListEnabled(ctx_);
  ASSERT_OK(enabled);
  ASSERT_EQ(enabled->size(), 1u);
  EXPECT_EQ((*enabled)[0].ID, b.ID);

  // Next run: a time, then null, which reads back as none but is stored as null.
  ASSERT_OK(store_->UpdateNextRunAt(ctx_, b.ID, absl::FromUnixSeconds(1800000000)));
  got = store_->GetByID(ctx_, b.ID);
  EXPECT_EQ((*got)->NextRunAt, absl::FromUnixSeconds(1800000000));
  ASSERT_OK(store_->UpdateNextRunAt(ctx_, b.ID, std::nullopt));
  EXPECT_EQ(TypeOf(*Raw(b.ID), "nextRunAt"), BSON_TYPE_NULL);
  got = store_->GetByID(ctx_, b.ID);
  EXPECT_FALSE((*got)->NextRunAt.has_value());

  // Writes to a missing id report no error and insert nothing.
  model::JobConfig ghost = model::NewJobConfig("ghost", "g");
  ghost.ID = model::ObjectID::New();
  EXPECT_OK(store_->Update(ctx_, ghost));
  EXPECT_OK(store_->ToggleEnabled(ctx_, ghost.ID, true));
  EXPECT_OK(store_->UpdateRunState(ctx_, ghost.ID, "success", absl::Now()));
  EXPECT_OK(store_->UpdateNextRunAt(ctx_, ghost.ID, std::nullopt));
  EXPECT_EQ(store_->List(ctx_)->size(), 2u);
}

// A toggle from the api and a run's state from a worker often reach one job at the same moment.
// Each writes its own fields; neither may undo the other (a lost toggle leaves a job the operator
// disabled running on). The two writes of each round start together.
TEST_F(JobConfigStoreTest, ConcurrentWritesOfOneJobBothLand) {
  model::JobConfig job = model::NewJobConfig("busy", "sample-handler");
  ASSERT_OK(store_->Create(ctx_, job));
  constexpr int kRounds = 150;
  const absl::Time base = absl::FromUnixSeconds(1'700'000'000);
  std::barrier start(2);
  std::thread runner([&] {
    for (int round = 0; round < kRounds; ++round) {
      start.arrive_and_wait();
      EXPECT_OK(store_->UpdateRunState(ctx_, job.ID, "success", base + absl::Seconds(round)));
      start.arrive_and_wait();  // both writes of the round are done
    }
  });
  std::vector<int> lost;
  for (int round = 0; round < kRounds; ++round) {
    start.arrive_and_wait();
    EXPECT_OK(store_->ToggleEnabled(ctx_, job.ID, round % 2 == 0));
    start.arrive_and_wait();
    auto got = store_->GetByID(ctx_, job.ID);
    if (!got.ok() || !got->has_value() || (*got)->Enabled != (round % 2 == 0) ||
        (*got)->LastRunAt != std::optional<absl::Time>(base + absl::Seconds(round))) {
      lost.push_back(round);
    }
  }
  runner.join();
  EXPECT_TRUE(lost.empty()) << lost.size() << " of " << kRounds
                            << " rounds lost a write, the first in round " << lost.front();
}

TEST_F(JobConfigStoreTest, UpsertByHandlerKey) {
  model::JobConfig job = model::NewJobConfig("from file", "url-rewrite");
  job.ScheduleType = "cron";
  job.ScheduleValue = "0 3 * * *";
  job.DefaultParams = "{}";
  job.Enabled = true;  // ignored: new jobs start disabled
  ASSERT_OK(store_->UpsertByHandlerKey(ctx_, job));
  auto list = store_->List(ctx_);
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 1u);
  model::JobConfig first = (*list)[0];
  EXPECT_FALSE(first.Enabled);
  EXPECT_EQ(first.LastStatus, "idle");
  EXPECT_EQ(first.CreatedAt, first.UpdatedAt);
  EXPECT_EQ(first.ScheduleValue, "0 3 * * *");

  ASSERT_OK(store_->ToggleEnabled(ctx_, first.ID, true));
  ASSERT_OK(store_->UpdateRunState(ctx_, first.ID, "success", absl::Now()));
  absl::SleepFor(absl::Milliseconds(5));
  job.Name = "renamed";
  job.ScheduleValue = "0 4 * * *";
  ASSERT_OK(store_->UpsertByHandlerKey(ctx_, job));
  list = store_->List(ctx_);
  ASSERT_EQ(list->size(), 1u);
  const model::JobConfig& second = (*list)[0];
  EXPECT_EQ(second.ID, first.ID);
  EXPECT_EQ(second.Name, "renamed");
  EXPECT_EQ(second.ScheduleValue, "0 4 * * *");
  EXPECT_TRUE(second.Enabled);
  EXPECT_EQ(second.LastStatus, "success");
  EXPECT_EQ(second.CreatedAt, first.CreatedAt);
  EXPECT_GT(second.UpdatedAt, first.UpdatedAt);
}

TEST_F(JobConfigStoreTest, WrongStoredTypeIsAnError) {
  ScopedBson doc;
  BSON_APPEND_INT32(doc.get(), "name", 7);
  auto id = dbs_.MetaDB.collection("job_configs").InsertOne(ctx_, *doc.get());
  ASSERT_TRUE(id.ok() && id->has_value());
  auto got = store_->GetByID(ctx_, **id);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message().find("error decoding key name"), std::string::npos);
  EXPECT_FALSE(store_->List(ctx_).ok());
}

TEST_F(JobConfigStoreTest, CancelledContextFailsBeforeTraffic) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto list = store_->List(ctx);
  ASSERT_FALSE(list.ok());
  EXPECT_TRUE(list.error().Is(kCanceled));
  model::JobConfig job = model::NewJobConfig("x", "y");
  EXPECT_TRUE(store_->Create(ctx, job).Is(kCanceled));
  EXPECT_TRUE(store_->UpsertByHandlerKey(ctx, job).Is(kCanceled));
}

// Waits until the process shows the stopped state, so that the next call really meets a frozen
// server.
// A server that stops answering mid-call must not hang a store operation past its deadline.
TEST(JobConfigStoreDeadlineTest, FrozenServerIsBounded) {
  testutil::PrivateFerretDB ferret;
  Databases dbs = testutil::MustConnect(ferret.Config("frozen"));
  auto store = NewJobConfigStore(dbs.MetaDB);
  model::JobConfig job = model::NewJobConfig("a", "b");
  ASSERT_OK(store->Create(Context(), job));

  ASSERT_EQ(::kill(ferret.pid(), SIGSTOP), 0);
  ASSERT_TRUE(testutil::WaitStopped(ferret.pid())) << "the server did not stop";
  absl::Time start = absl::Now();
  auto list = store->List(Context());
  absl::Duration took = absl::Now() - start;
  Error write = store->ToggleEnabled(Context(), job.ID, true);
  absl::Duration took_write = absl::Now() - start - took;
  ::kill(ferret.pid(), SIGCONT);

  ASSERT_FALSE(list.ok());
  EXPECT_TRUE(list.error().Is(kDeadlineExceeded)) << list.error().message();
  EXPECT_LT(took, absl::Seconds(8)) << "read bounded by its 5 s deadline";
  ASSERT_FALSE(write.ok());
  EXPECT_LT(took_write, absl::Seconds(8)) << "write bounded too";
}

TEST(ConnectTest, FailuresAndRefusals) {
  // An empty user name is refused before any network traffic (nothing listens on port 1).
  Options options;
  options.port = 1;
  absl::Time start = absl::Now();
  auto res = Connect(Context(), options);
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().message().find("username"), std::string::npos) << res.error().message();
  EXPECT_LT(absl::Now() - start, absl::Seconds(1));

  // Unreachable server: fails within about the ping deadline.
  options.username = "u";
  options.port = testutil::FreePort();
  start = absl::Now();
  res = Connect(Context(), options);
  ASSERT_FALSE(res.ok());
  EXPECT_LT(absl::Now() - start, absl::Seconds(9));

  // Wrong password against the real server.
  Options wrong = startup::MongoOptionsFor(testutil::ServiceConfig("connect"));
  wrong.password += "x";
  EXPECT_FALSE(Connect(Context(), wrong).ok());
}

}  // namespace
}  // namespace sc::mongo
