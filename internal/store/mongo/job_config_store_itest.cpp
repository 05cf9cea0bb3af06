#include <gtest/gtest.h>
#include <signal.h>

#include <barrier>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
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
    store_ = NewJobConfigStore(dbs_.meta_db);
  }
  // The raw stored document of a job.
  BsonPtr Raw(const model::ObjectID& id) {
    ScopedBson filter;
    AppendIDFilter(filter.get(), id);
    auto doc = dbs_.meta_db.collection("job_configs").FindOne(ctx_, *filter.get());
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
  job.last_status = "";
  job.enabled = true;
  job.schedule_type = "interval";
  job.schedule_value = "5m";
  job.default_params = R"({"limit":10})";
  ASSERT_OK(store_->Create(ctx_, job));
  ASSERT_FALSE(job.id.IsZero());
  EXPECT_EQ(job.last_status, "idle");
  EXPECT_EQ(job.created_at, job.updated_at);

  BsonPtr raw = Raw(job.id);
  EXPECT_EQ(TypeOf(*raw, "_id"), BSON_TYPE_OID);
  EXPECT_EQ(TypeOf(*raw, "createdAt"), BSON_TYPE_DATE_TIME);
  EXPECT_EQ(TypeOf(*raw, "enabled"), BSON_TYPE_BOOL);
  EXPECT_EQ(TypeOf(*raw, "lastRunAt"), BSON_TYPE_EOD) << "left out while empty";
  EXPECT_EQ(TypeOf(*raw, "nextRunAt"), BSON_TYPE_EOD);

  auto got = store_->GetByID(ctx_, job.id);
  ASSERT_OK(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->name, "nightly");
  EXPECT_EQ((*got)->default_params, R"({"limit":10})");
  EXPECT_EQ((*got)->created_at, job.created_at);
  EXPECT_FALSE((*got)->last_run_at.has_value());

  model::JobConfig kept = model::NewJobConfig("kept", "k");
  kept.last_status = "success";
  ASSERT_OK(store_->Create(ctx_, kept));
  EXPECT_EQ(kept.last_status, "success");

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
  ASSERT_OK(store_->UpdateRunState(ctx_, a.id, "failed", absl::FromUnixSeconds(1700000000)));
  a.name = "a2";
  a.enabled = true;
  ASSERT_OK(store_->Update(ctx_, a));
  auto got = store_->GetByID(ctx_, a.id);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->name, "a2");
  EXPECT_TRUE((*got)->enabled);
  EXPECT_EQ((*got)->last_status, "failed");
  EXPECT_EQ((*got)->last_run_at, absl::FromUnixSeconds(1700000000));
  EXPECT_EQ((*got)->updated_at, a.updated_at);

  // A run-state write without a time keeps lastRunAt and moves the job to the front.
  absl::SleepFor(absl::Milliseconds(5));
  ASSERT_OK(store_->UpdateRunState(ctx_, b.id, "success", std::nullopt));
  auto list = store_->List(ctx_);
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, b.id);
  EXPECT_FALSE((*list)[0].last_run_at.has_value());

  ASSERT_OK(store_->ToggleEnabled(ctx_, b.id, true));
  ASSERT_OK(store_->ToggleEnabled(ctx_, a.id, false));
  auto enabled = store_->ListEnabled(ctx_);
  ASSERT_OK(enabled);
  ASSERT_EQ(enabled->size(), 1u);
  EXPECT_EQ((*enabled)[0].id, b.id);

  // Next run: a time, then null, which reads back as none but is stored as null.
  ASSERT_OK(store_->UpdateNextRunAt(ctx_, b.id, absl::FromUnixSeconds(1800000000)));
  got = store_->GetByID(ctx_, b.id);
  EXPECT_EQ((*got)->next_run_at, absl::FromUnixSeconds(1800000000));
  ASSERT_OK(store_->UpdateNextRunAt(ctx_, b.id, std::nullopt));
  EXPECT_EQ(TypeOf(*Raw(b.id), "nextRunAt"), BSON_TYPE_NULL);
  got = store_->GetByID(ctx_, b.id);
  EXPECT_FALSE((*got)->next_run_at.has_value());

  // Writes to a missing id report no error and insert nothing.
  model::JobConfig ghost = model::NewJobConfig("ghost", "g");
  ghost.id = model::ObjectID::New();
  EXPECT_OK(store_->Update(ctx_, ghost));
  EXPECT_OK(store_->ToggleEnabled(ctx_, ghost.id, true));
  EXPECT_OK(store_->UpdateRunState(ctx_, ghost.id, "success", absl::Now()));
  EXPECT_OK(store_->UpdateNextRunAt(ctx_, ghost.id, std::nullopt));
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
      EXPECT_OK(store_->UpdateRunState(ctx_, job.id, "success", base + absl::Seconds(round)));
      start.arrive_and_wait();  // both writes of the round are done
    }
  });
  std::vector<int> lost;
  for (int round = 0; round < kRounds; ++round) {
    start.arrive_and_wait();
    EXPECT_OK(store_->ToggleEnabled(ctx_, job.id, round % 2 == 0));
    start.arrive_and_wait();
    auto got = store_->GetByID(ctx_, job.id);
    if (!got.ok() || !got->has_value() || (*got)->enabled != (round % 2 == 0) ||
        (*got)->last_run_at != std::optional<absl::Time>(base + absl::Seconds(round))) {
      lost.push_back(round);
    }
  }
  runner.join();
  EXPECT_TRUE(lost.empty()) << lost.size() << " of " << kRounds
                            << " rounds lost a write, the first in round " << lost.front();
}

// The run states of many jobs in one batch write: each as UpdateRunState writes it (the next run
// time only forward), over more jobs than one command of our stand-in database takes.
TEST_F(JobConfigStoreTest, RunStatesOfManyJobsAtOnce) {
  constexpr int kJobs = 110;
  const absl::Time at = absl::FromUnixSeconds(1'700'000'000);
  std::vector<model::JobConfig> jobs(kJobs);
  std::vector<store::RunStateChange> changes;
  for (int i = 0; i < kJobs; ++i) {
    jobs[i] = model::NewJobConfig(absl::StrCat("job ", i), "sample-handler");
    ASSERT_OK(store_->Create(ctx_, jobs[i]));
    store::RunStateChange c{jobs[i].id, i % 2 ? "success" : "failed", at + absl::Seconds(i),
                            at + absl::Minutes(1)};
    if (i == 5) c.last_run_at = std::nullopt;  // left as it is
    changes.push_back(c);
  }
  // One job's next run time is later already: the write leaves it.
  ASSERT_OK(store_->UpdateNextRunAt(ctx_, jobs[7].id, at + absl::Hours(1)));
  changes.push_back({model::ObjectID::New(), "success", at, std::nullopt});  // no such job
  const std::vector<Error> answers = store_->UpdateRunStates(ctx_, changes);
  ASSERT_EQ(answers.size(), changes.size());
  for (const Error& err : answers) EXPECT_OK(err);
  for (int i = 0; i < kJobs; ++i) {
    auto got = store_->GetByID(ctx_, jobs[i].id);
    ASSERT_TRUE(got.ok() && got->has_value()) << i;
    EXPECT_EQ((*got)->last_status, changes[i].status) << i;
    EXPECT_EQ((*got)->last_run_at, changes[i].last_run_at) << i;
    EXPECT_EQ((*got)->next_run_at, i == 7 ? at + absl::Hours(1) : at + absl::Minutes(1)) << i;
  }
  EXPECT_EQ(store_->List(ctx_)->size(), static_cast<size_t>(kJobs));
}

TEST_F(JobConfigStoreTest, UpsertByHandlerKey) {
  model::JobConfig job = model::NewJobConfig("from file", "url-rewrite");
  job.schedule_type = "cron";
  job.schedule_value = "0 3 * * *";
  job.default_params = "{}";
  job.enabled = true;  // ignored: new jobs start disabled
  ASSERT_OK(store_->UpsertByHandlerKey(ctx_, job));
  auto list = store_->List(ctx_);
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 1u);
  model::JobConfig first = (*list)[0];
  EXPECT_FALSE(first.enabled);
  EXPECT_EQ(first.last_status, "idle");
  EXPECT_EQ(first.created_at, first.updated_at);
  EXPECT_EQ(first.schedule_value, "0 3 * * *");

  ASSERT_OK(store_->ToggleEnabled(ctx_, first.id, true));
  ASSERT_OK(store_->UpdateRunState(ctx_, first.id, "success", absl::Now()));
  absl::SleepFor(absl::Milliseconds(5));
  job.name = "renamed";
  job.schedule_value = "0 4 * * *";
  ASSERT_OK(store_->UpsertByHandlerKey(ctx_, job));
  list = store_->List(ctx_);
  ASSERT_EQ(list->size(), 1u);
  const model::JobConfig& second = (*list)[0];
  EXPECT_EQ(second.id, first.id);
  EXPECT_EQ(second.name, "renamed");
  EXPECT_EQ(second.schedule_value, "0 4 * * *");
  EXPECT_TRUE(second.enabled);
  EXPECT_EQ(second.last_status, "success");
  EXPECT_EQ(second.created_at, first.created_at);
  EXPECT_GT(second.updated_at, first.updated_at);
}

TEST_F(JobConfigStoreTest, WrongStoredTypeIsAnError) {
  ScopedBson doc;
  BSON_APPEND_INT32(doc.get(), "name", 7);
  auto id = dbs_.meta_db.collection("job_configs").InsertOne(ctx_, *doc.get());
  ASSERT_TRUE(id.ok() && id->has_value());
  auto got = store_->GetByID(ctx_, **id);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message().find("error decoding key name"), std::string::npos);
  EXPECT_FALSE(store_->List(ctx_).ok());
}

TEST_F(JobConfigStoreTest, CancelledContextFailsBeforeTraffic) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelled before the first call, so each operation meets a context that is already done.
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
  auto store = NewJobConfigStore(dbs.meta_db);
  model::JobConfig job = model::NewJobConfig("a", "b");
  ASSERT_OK(store->Create(Context(), job));

  ASSERT_EQ(::kill(ferret.pid(), SIGSTOP), 0);
  ASSERT_TRUE(testutil::WaitStopped(ferret.pid())) << "the server did not stop";
  absl::Time start = absl::Now();
  auto list = store->List(Context());
  absl::Duration took = absl::Now() - start;
  Error write = store->ToggleEnabled(Context(), job.id, true);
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
