// The sweep of stopped instances over the real stores: whom it judges stopped, how far it goes and
// what a failure on one instance leaves undone.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "absl/strings/str_cat.h"
#include "internal/alerts/alert_service.h"
#include "internal/instance/liveness.h"
#include "internal/store/mongo/indexes.h"
#include "internal/store/mongo/job_config_store.h"
#include "internal/store/mongo/job_execution_store.h"
#include "internal/store/mongo/worker_registry_store.h"
#include "internal/testutil/testutil.h"
#include "pkg/errors/testing.h"

namespace sc::instance {
namespace {

const absl::Time kNow = absl::FromUnixSeconds(1767225600);  // 2026-01-01T00:00:00Z

class SweepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dbs_ = testutil::MustConnect(testutil::ServiceConfig("sweep"));
    execs_ = mongo::NewJobExecutionStore(dbs_.meta_db);
    registry_ = mongo::NewWorkerRegistryStore(dbs_.meta_db);
    jobs_ = mongo::NewJobConfigStore(dbs_.meta_db);
  }
  void TearDown() override { mongo::Disconnect(dbs_); }

  // A worker that beats every second, sweeping at kNow.
  Liveness Sweeper() {
    Liveness::Options o;
    o.id = "sweeper";
    o.kind = "worker";
    o.every = absl::Seconds(1);
    o.clock = [] { return kNow; };
    return Liveness(o, registry_, execs_, jobs_);
  }
  // An instance beating every second (a bound of 3 s) whose host clock is `clock`.
  Liveness Instance(
      const std::string& name, std::function<absl::Time()> clock = [] { return absl::Now(); }) {
    Liveness::Options o;
    o.id = name;
    o.kind = "worker";
    o.every = absl::Seconds(1);
    o.clock = std::move(clock);
    return Liveness(o, registry_, execs_, jobs_);
  }
  // An instance's last heartbeat and the bound it declared.
  void Beat(const std::string& id, const std::string& kind, absl::Duration ago,
            absl::Duration stale_after) {
    mongo::RunnerRecord r;
    r.id = id;
    r.kind = kind;
    r.heartbeat_at = kNow - ago;
    r.started_at = kNow - absl::Hours(1);
    r.stale_after = stale_after;
    ASSERT_OK(registry_->Put(ctx_, r));
  }
  // `n` records "running" under `runner`, created before its last heartbeat; `finished_at` sets
  // a finish time on them (see the failure test).
  void Running(const std::string& runner, int n, bool with_finish = false,
               const model::ObjectID& job = model::ObjectID(),
               absl::Time created = kNow - absl::Minutes(30)) {
    std::vector<mongo::BsonPtr> docs;
    for (int i = 0; i < n; ++i) {
      model::JobExecution e;
      e.id = model::ObjectID::New();
      e.job_config_id = job.IsZero() ? model::ObjectID::New() : job;
      e.trigger_type = "schedule";
      e.status = "running";
      e.created_at = created + absl::Milliseconds(i);
      e.started_at = e.created_at;
      e.runner_id = runner;
      if (with_finish) e.finished_at = absl::UnixEpoch() + absl::Milliseconds(i + 1);
      docs.push_back(mongo::EncodeJobExecution(e));
    }
    std::vector<const bson_t*> list;
    for (const auto& d : docs) list.push_back(d.get());
    ASSERT_OK(dbs_.meta_db.collection("job_executions").InsertMany(ctx_, list));
  }
  // The statuses of each runner's records: runner -> status -> count.
  std::map<std::string, std::map<std::string, int>> Statuses() {
    std::map<std::string, std::map<std::string, int>> out;
    auto all = execs_->List(ctx_);
    EXPECT_OK(all);
    if (all.ok()) {
      for (const auto& e : *all) ++out[e.runner_id][e.status];
    }
    return out;
  }
  bool Swept(const std::string& id) {
    auto r = registry_->Get(ctx_, id);
    return r.ok() && r->has_value() && (*r)->swept;
  }

  Context ctx_;
  mongo::Databases dbs_;
  std::shared_ptr<mongo::JobExecutionStore> execs_;
  std::shared_ptr<mongo::WorkerRegistryStore> registry_;
  std::shared_ptr<mongo::JobConfigStore> jobs_;
};

// Each instance is judged by the bound it declared, not the sweeper's: an api beating every 30 s
// and last heard 20 s ago lives; a worker beating every second and silent as long is stopped. A
// stopped instance's records are all marked, past the sweep's batch size.
TEST_F(SweepTest, EachInstanceByItsOwnIntervalAndEveryRecordPastOneBatch) {
  Beat("api-slow-beat", "api", absl::Seconds(20), absl::Seconds(90));
  Beat("worker-gone", "worker", absl::Seconds(20), absl::Seconds(3));
  Beat("worker-fresh", "worker", absl::Seconds(1), absl::Seconds(3));
  Running("api-slow-beat", 2);
  Running("worker-fresh", 2);
  constexpr int kMany = static_cast<int>(Liveness::kBatch) * 2 + 37;
  Running("worker-gone", kMany);

  auto swept = Sweeper().SweepStopped(ctx_, kNow);
  ASSERT_OK(swept);
  EXPECT_EQ(*swept, kMany);
  auto statuses = Statuses();
  EXPECT_EQ(statuses["worker-gone"], (std::map<std::string, int>{{"failed", kMany}}));
  EXPECT_EQ(statuses["api-slow-beat"], (std::map<std::string, int>{{"running", 2}}));
  EXPECT_EQ(statuses["worker-fresh"], (std::map<std::string, int>{{"running", 2}}));
  EXPECT_TRUE(Swept("worker-gone"));
  EXPECT_FALSE(Swept("api-slow-beat"));
  EXPECT_FALSE(Swept("worker-fresh"));
}

// A store failure while marking one stopped instance's records leaves that instance for the next
// sweep and does not keep the others from being marked; the sweep reports the failure.
TEST_F(SweepTest, AFailureOnOneInstanceLeavesTheOthersMarked) {
  // The failure is the server's own: with a unique index on runner and finish time, marking a
  // second record of one runner with the same finish time (its last heartbeat) is refused.
  // The records carry distinct finish times until then, so that they can be stored at all.
  auto logger = std::make_shared<log::Logger>([](std::string_view) {});
  ASSERT_EQ(mongo::EnsureIndexes(ctx_, dbs_.meta_db,
                                 {{"job_executions", {{"runnerId", 1}, {"finishedAt", 1}}, true}},
                                 *logger),
            1);
  // The instances are listed in no fixed order; a failing one on either side of the healthy one.
  Beat("failing-1", "worker", absl::Minutes(1), absl::Seconds(3));
  Beat("healthy", "worker", absl::Minutes(1), absl::Seconds(3));
  Beat("failing-2", "worker", absl::Minutes(1), absl::Seconds(3));
  Running("failing-1", 2, true);
  Running("healthy", 1, true);
  Running("failing-2", 2, true);

  auto swept = Sweeper().SweepStopped(ctx_, kNow);
  EXPECT_FALSE(swept.ok()) << "the failure is reported";
  auto statuses = Statuses();
  EXPECT_EQ(statuses["healthy"], (std::map<std::string, int>{{"failed", 1}}));
  for (const char* failing : {"failing-1", "failing-2"}) {
    SCOPED_TRACE(failing);
    EXPECT_EQ(statuses[failing], (std::map<std::string, int>{{"failed", 1}, {"running", 1}}));
    EXPECT_FALSE(Swept(failing)) << "left for the next sweep";
  }
  EXPECT_TRUE(Swept("healthy"));
}

// A run cut off that is its job's newest gives the job its last status and run time (the end the
// record got); one that a later run of the job follows leaves the job's status to that run.
TEST_F(SweepTest, TheNewestRunCutOffSetsItsJobsLastStatus) {
  model::JobConfig newest = model::NewJobConfig("newest cut off", "sample-handler");
  model::JobConfig older = model::NewJobConfig("older cut off", "sample-handler");
  for (model::JobConfig* j : {&newest, &older}) {
    ASSERT_OK(jobs_->Create(ctx_, *j));
    ASSERT_OK(jobs_->UpdateRunState(ctx_, j->id, "success", kNow - absl::Hours(2)));
  }
  Beat("gone", "worker", absl::Seconds(20), absl::Seconds(3));
  Beat("alive", "worker", absl::Seconds(1), absl::Seconds(3));
  Running("gone", 1, false, newest.id);
  Running("gone", 1, false, older.id, kNow - absl::Minutes(40));
  Running("alive", 1, false, older.id, kNow - absl::Minutes(10));  // the later run goes on

  auto swept = Sweeper().SweepStopped(ctx_, kNow);
  ASSERT_OK(swept);
  EXPECT_EQ(*swept, 2);
  auto got = jobs_->GetByID(ctx_, newest.id);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->last_status, "failed");
  EXPECT_EQ((*got)->last_run_at, kNow - absl::Seconds(20)) << "the last heartbeat";
  got = jobs_->GetByID(ctx_, older.id);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->last_status, "success");
  EXPECT_EQ((*got)->last_run_at, kNow - absl::Hours(2));
}

// A cut-off run's alert is in the outbox before its record says it failed: a sweeper that dies
// right after writing the alert (here: its context cancelled there, so the marking fails) leaves
// the alert and a run still "running" for the next sweep, whose marking adds no second alert.
TEST_F(SweepTest, ACutOffRunsAlertIsQueuedBeforeItsRecordIsMarked) {
  model::JobConfig job = model::NewJobConfig("cut off mid sweep", "sample-handler");
  ASSERT_OK(jobs_->Create(ctx_, job));
  Beat("gone", "worker", absl::Seconds(20), absl::Seconds(3));
  Running("gone", 1, false, job.id);
  auto logger = std::make_shared<log::Logger>([](std::string_view) {});
  alerts::AlertService alerting(dbs_.meta_db, jobs_, logger, nullptr);
  const auto write_alert = alerting.CutOffHook();
  auto outbox = [&] {
    std::vector<std::string> keys;
    auto all = alerting.outbox()->List(ctx_, job.id, 10);
    EXPECT_OK(all);
    if (all.ok()) {
      for (const model::AlertEntry& a : *all) keys.push_back(a.key);
    }
    return keys;
  };

  auto [dying, die] = Context::WithCancel(ctx_);
  std::vector<model::ObjectID> told;
  Liveness::Options o;
  o.id = "sweeper";
  o.kind = "worker";
  o.every = absl::Seconds(1);
  o.clock = [] { return kNow; };
  o.on_cut_off = [&](const Context& ctx, const model::JobExecution& e) {
    told.push_back(e.id);
    Error err = write_alert(ctx, e);
    die();
    return err;
  };
  auto swept = Liveness(o, registry_, execs_, jobs_).SweepStopped(dying, kNow);
  EXPECT_FALSE(swept.ok()) << "the marking after the alert failed";
  ASSERT_EQ(told.size(), 1u);
  const std::string key = absl::StrCat(told[0].Hex(), ":run_failed");
  EXPECT_EQ(outbox(), std::vector<std::string>{key});
  EXPECT_EQ(Statuses()["gone"], (std::map<std::string, int>{{"running", 1}}));
  EXPECT_FALSE(Swept("gone")) << "left for the next sweep";

  o.on_cut_off = write_alert;
  swept = Liveness(o, registry_, execs_, jobs_).SweepStopped(ctx_, kNow);
  ASSERT_OK(swept);
  EXPECT_EQ(*swept, 1);
  EXPECT_EQ(Statuses()["gone"], (std::map<std::string, int>{{"failed", 1}}));
  EXPECT_TRUE(Swept("gone"));
  EXPECT_EQ(outbox(), std::vector<std::string>{key}) << "one alert for the run";
}

// A sweeper that cannot write a cut-off run's alert does not mark the run: it stays "running" and
// its instance unswept until a sweep can tell of it.
TEST_F(SweepTest, ARunWhoseAlertCannotBeQueuedIsNotMarked) {
  Beat("gone", "worker", absl::Seconds(20), absl::Seconds(3));
  Running("gone", 2);
  Liveness::Options o;
  o.id = "sweeper";
  o.kind = "worker";
  o.every = absl::Seconds(1);
  o.clock = [] { return kNow; };
  o.on_cut_off = [](const Context&, const model::JobExecution&) {
    return Error::New("outbox unreachable");
  };
  auto swept = Liveness(o, registry_, execs_, jobs_).SweepStopped(ctx_, kNow);
  ASSERT_FALSE(swept.ok());
  EXPECT_NE(swept.error().message().find("outbox unreachable"), std::string::npos);
  EXPECT_EQ(Statuses()["gone"], (std::map<std::string, int>{{"running", 2}}));
  EXPECT_FALSE(Swept("gone"));
}

// Heartbeats are stamped and judged by the database server's clock: an instance whose host clock
// runs 45 s behind is as alive as any other.
TEST_F(SweepTest, AHostClockBehindDoesNotMakeAnInstanceLookStopped) {
  Liveness behind = Instance("behind", [] { return absl::Now() - absl::Seconds(45); });
  Liveness sweeper = Instance("sweeper");
  ASSERT_OK(behind.Beat(ctx_));
  Running(behind.id(), 1);
  auto at = sweeper.Beat(ctx_);
  ASSERT_OK(at);
  auto swept = sweeper.SweepStopped(ctx_, *at);
  ASSERT_OK(swept);
  EXPECT_EQ(*swept, 0);
  EXPECT_EQ(Statuses()[behind.id()], (std::map<std::string, int>{{"running", 1}}));
}

// After a stall that no instance could beat through (the database stood still), the first one to
// beat again does not judge the others by it: it sweeps only once its own beats have gone on for
// longer than the others' bound. An instance that stays silent after that is swept.
TEST_F(SweepTest, NoSweepRightAfterAStallThatEveryoneShared) {
  Liveness other = Instance("other");
  Liveness sweeper = Instance("sweeper");
  ASSERT_OK(other.Beat(ctx_));
  ASSERT_OK(sweeper.Beat(ctx_));
  Running(other.id(), 1);
  // The stall itself: nobody beats for longer than the bound.
  absl::SleepFor(other.staleAfter() + absl::Milliseconds(200));
  sweeper.Round(ctx_, /*sweep=*/true);
  EXPECT_EQ(Statuses()[other.id()], (std::map<std::string, int>{{"running", 1}}))
      << "marked at the first beat after the stall";

  const absl::Time give_up = absl::Now() + absl::Seconds(180);  // only a guard against a hang
  while (Statuses()[other.id()]["failed"] == 0 && absl::Now() < give_up) {
    sweeper.Round(ctx_, /*sweep=*/true);
    absl::SleepFor(absl::Milliseconds(100));
  }
  EXPECT_EQ(Statuses()[other.id()], (std::map<std::string, int>{{"failed", 1}}));
  auto since = sweeper.BeatingSince();
  ASSERT_TRUE(since.has_value());
  auto other_record = registry_->Get(ctx_, other.id());
  ASSERT_TRUE(other_record.ok() && other_record->has_value());
  EXPECT_TRUE((*other_record)->swept);
}

}  // namespace
}  // namespace sc::instance
