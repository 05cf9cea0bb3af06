// No run left "running": a worker or api killed with SIGKILL during a long run leaves a record
// that a live worker (another one, or the same one started again) marks failed, while a healthy
// long run beside it is never touched.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "internal/store/mongo/bson_codec.h"
#include "internal/store/mongo/job_config_store.h"
#include "internal/store/mongo/job_execution_store.h"
#include "internal/store/mongo/worker_registry_store.h"
#include "internal/testutil/http.h"
#include "internal/testutil/stalled_peer.h"
#include "pkg/errors/testing.h"

namespace sc {
namespace {

using testutil::Eventually;

class LivenessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = testutil::ServiceConfig("liveness");
    dbs_ = testutil::MustConnect(cfg_);
    jobs_ = mongo::NewJobConfigStore(dbs_.meta_db);
    execs_ = mongo::NewJobExecutionStore(dbs_.meta_db);
    registry_ = mongo::NewWorkerRegistryStore(dbs_.meta_db);
    // One object whose copy from the silent source lasts a minute.
    mongo::ScopedBson doc;
    mongo::AppendString(doc.get(), "name", "slow");
    mongo::AppendString(doc.get(), "engine", "src");
    mongo::AppendString(doc.get(), "key", "slow.bin");
    BSON_APPEND_INT64(doc.get(), "size", 5);
    ASSERT_OK(dbs_.business_db.collection("s3").InsertOne(ctx_, *doc.get()));
  }
  void TearDown() override { mongo::Disconnect(dbs_); }

  // A job whose every run copies from the silent peer: a long run.
  model::JobConfig LongJob(bool enabled, const std::string& interval) {
    model::JobConfig job = model::NewJobConfig("long copy", "s3-migrate");
    job.enabled = enabled;
    job.schedule_type = enabled ? "interval" : "manual";
    job.schedule_value = interval;
    json::Writer w;
    w.BeginObject();
    for (const char* side : {"source", "dest"}) {
      w.Key(absl::StrCat(side, "Engine")).String(side == std::string("source") ? "src" : "dst");
      w.Key(absl::StrCat(side, "Endpoint")).String(peer_.endpoint());
      w.Key(absl::StrCat(side, "Bucket")).String("b");
      w.Key(absl::StrCat(side, "AccessKey")).String("k");
      w.Key(absl::StrCat(side, "SecretKey")).String("s");
    }
    w.EndObject();
    job.default_params = *std::move(w).Finish();
    EXPECT_OK(jobs_->Create(ctx_, job));
    return job;
  }
  std::unique_ptr<testutil::Process> StartWorker(const std::string& id,
                                                 const testutil::WorkDir& dir) {
    config::Config c = cfg_;
    c.worker_http_port = testutil::FreePort();
    auto env = testutil::EnvFor(c);
    env["HEARTBEAT_INTERVAL"] = "1s";
    if (!id.empty()) env["WORKER_ID"] = id;
    auto p = std::make_unique<testutil::Process>(testutil::BinaryPath("cmd/worker/worker"), env,
                                                 dir.path());
    EXPECT_TRUE(p->WaitForOutput("scheduler worker jobs registered", absl::Seconds(180)))
        << p->Output();
    return p;
  }
  std::vector<model::JobExecution> Executions() {
    auto all = execs_->List(ctx_);
    return all.ok() ? *all : std::vector<model::JobExecution>{};
  }
  // The first running execution recorded by a start of `name` (any runner when empty).
  std::optional<model::JobExecution> RunningOf(const std::string& name) {
    for (const auto& e : Executions()) {
      if (e.status == "running" && (name.empty() || testutil::RunnerName(e.runner_id) == name))
        return e;
    }
    return std::nullopt;
  }
  model::JobExecution Get(const model::ObjectID& id) {
    auto got = execs_->GetByID(ctx_, id);
    return got.ok() && got->has_value() ? **got : model::JobExecution{};
  }
  // Waits until the heartbeat of the live start of `name` has moved on `n` times: it is alive
  // and has swept since.
  bool AwaitBeats(const std::string& name, int n) {
    absl::Time last = absl::InfinitePast();
    int seen = -1;
    return Eventually([&] {
      auto all = registry_->ListUnswept(ctx_);
      if (!all.ok()) return false;
      for (const mongo::RunnerRecord& r : *all) {
        if (r.name != name || r.kind != "worker") continue;
        if (r.heartbeat_at != last) {
          last = r.heartbeat_at;
          ++seen;
        }
      }
      return seen >= n;
    });
  }
  static void ExpectCutOff(const model::JobExecution& e, const std::string& message_start,
                           const char* summary) {
    EXPECT_EQ(e.status, "failed");
    EXPECT_EQ(e.result_summary, summary);
    EXPECT_TRUE(absl::StartsWith(e.error_message, message_start)) << e.error_message;
    EXPECT_EQ(e.log_text, e.error_message);
    ASSERT_TRUE(e.finished_at.has_value() && e.started_at.has_value());
    EXPECT_GE(*e.finished_at, *e.started_at);
  }

  Context ctx_;
  config::Config cfg_;
  mongo::Databases dbs_;
  std::shared_ptr<mongo::JobConfigStore> jobs_;
  std::shared_ptr<mongo::JobExecutionStore> execs_;
  std::shared_ptr<mongo::WorkerRegistryStore> registry_;
  testutil::StalledPeer peer_;
};

// Another worker marks the killed one's runs failed; its own long runs go on untouched.
TEST_F(LivenessTest, AnotherWorkerMarksTheRunsOfAKilledOne) {
  LongJob(true, "2s");
  testutil::WorkDir dir_a("live-a"), dir_b("live-b");
  auto a = StartWorker("worker-a", dir_a);
  auto b = StartWorker("worker-b", dir_b);
  std::optional<model::JobExecution> cut, healthy;
  ASSERT_TRUE(Eventually([&] {
    cut = RunningOf("worker-a");
    healthy = RunningOf("worker-b");
    return cut && healthy;
  })) << a->Output();
  a->Signal(SIGKILL);
  (void)a->Wait(absl::Seconds(180));

  ASSERT_TRUE(Eventually([&] { return Get(cut->id).status != "running"; })) << b->Output();
  ExpectCutOff(Get(cut->id),
               "worker stopped before the run finished: no heartbeat from worker worker-a since ",
               "scheduled execution failed");
  // Every run the killed worker left is marked; the live one's are not, several sweeps later.
  ASSERT_TRUE(AwaitBeats("worker-b", 3));
  for (const auto& e : Executions()) {
    if (testutil::RunnerName(e.runner_id) == "worker-a") {
      EXPECT_EQ(e.status, "failed") << e.id.Hex();
    } else {
      EXPECT_EQ(testutil::RunnerName(e.runner_id), "worker-b");
      EXPECT_EQ(e.error_message.find("stopped before the run finished"), std::string::npos);
    }
  }
  EXPECT_EQ(Get(healthy->id).status, "running") << "a healthy long run is never touched";
  EXPECT_TRUE(b->WaitForOutput("msg=\"runs of a stopped instance marked failed\" runner=worker-a",
                               absl::Seconds(180)));
  b->Signal(SIGKILL);
}

// A worker started again mends its previous life's runs: at once under the same id, after the
// bound under a new one.
TEST_F(LivenessTest, ARestartedWorkerMendsItsPreviousRuns) {
  struct Case {
    const char* name;
    std::string id;  // empty: the default, host name and process id
    std::string message_start;
  } cases[] = {
      {"same id", "solo", "worker stopped before the run finished: worker solo started again"},
      {"default id", "", "worker stopped before the run finished: no heartbeat from worker "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const model::JobConfig job = LongJob(true, "1s");
    testutil::WorkDir dir("live-solo");
    auto first = StartWorker(c.id, dir);
    std::optional<model::JobExecution> cut;
    ASSERT_TRUE(Eventually([&] { return (cut = RunningOf(c.id)).has_value(); })) << first->Output();
    first->Signal(SIGKILL);
    (void)first->Wait(absl::Seconds(180));
    // Its later runs should not get in the way of the check: the job is switched off.
    ASSERT_OK(jobs_->ToggleEnabled(ctx_, job.id, false));

    auto second = StartWorker(c.id, dir);
    // Every run the first one left is mended, this one among them.
    ASSERT_TRUE(Eventually([&] { return !RunningOf("").has_value(); })) << second->Output();
    ExpectCutOff(Get(cut->id), c.message_start, "scheduled execution failed");
    for (const auto& e : Executions()) EXPECT_EQ(e.status, "failed") << e.id.Hex();
    EXPECT_TRUE(second->SignalWhenHandled(SIGTERM));
    EXPECT_EQ(second->Wait(absl::Seconds(180)).exit_code, 0);
  }
}

// A manual run belongs to the start of the api that runs it. Killed with the api, it is marked
// failed by a live worker, also by one configured with the api's own name (as two programs of one
// pod get by default), whose beats are its own and keep nothing of the api's alive.
TEST_F(LivenessTest, AManualRunOfAKilledApiIsMarkedByAWorker) {
  for (const std::string worker_id : {"", "api-1"}) {
    SCOPED_TRACE(worker_id.empty() ? "worker of its own name" : "worker named as the api");
    TearDown();
    SetUp();
    const model::JobConfig job = LongJob(false, "");
    testutil::ApiProgram api(cfg_, {{"API_ID", "api-1"}, {"HEARTBEAT_INTERVAL", "1s"}});
    ASSERT_TRUE(api.Ready()) << api.proc().Output();
    testutil::WorkDir dir("live-api");
    auto worker = StartWorker(worker_id, dir);
    // The run's client stays connected, or its leaving would end the run.
    std::thread client(
        [&] { (void)api.Auth("POST", "/admin/scheduler/jobs/" + job.id.Hex() + "/run", "", 120); });
    std::optional<model::JobExecution> cut;
    ASSERT_TRUE(Eventually([&] {
      for (const auto& e : Executions()) {
        if (e.status == "running" && e.trigger_type == "manual") cut = e;
      }
      return cut.has_value();
    })) << api.proc().Output();
    EXPECT_EQ(testutil::RunnerName(cut->runner_id), "api-1");
    api.proc().Signal(SIGKILL);
    client.join();
    ASSERT_TRUE(Eventually([&] { return Get(cut->id).status != "running"; })) << worker->Output();
    ExpectCutOff(Get(cut->id),
                 "api stopped before the run finished: no heartbeat from api api-1 since ",
                 "manual execution failed");
    EXPECT_TRUE(worker->SignalWhenHandled(SIGTERM));
    EXPECT_EQ(worker->Wait(absl::Seconds(180)).exit_code, 0);
  }
}

// An api started again under the same API_ID mends the manual runs its previous life left, with
// no worker to do it: its fresh heartbeat keeps nothing of the previous life alive.
TEST_F(LivenessTest, AnApiStartedAgainMendsItsPreviousManualRuns) {
  const model::JobConfig job = LongJob(false, "");
  std::optional<model::JobExecution> cut;
  {
    testutil::ApiProgram api(cfg_, {{"API_ID", "api-1"}, {"HEARTBEAT_INTERVAL", "1s"}});
    ASSERT_TRUE(api.Ready()) << api.proc().Output();
    std::thread client(
        [&] { (void)api.Auth("POST", "/admin/scheduler/jobs/" + job.id.Hex() + "/run", "", 120); });
    ASSERT_TRUE(Eventually([&] { return (cut = RunningOf("api-1")).has_value(); }))
        << api.proc().Output();
    api.proc().Signal(SIGKILL);
    client.join();
  }
  testutil::ApiProgram again(cfg_, {{"API_ID", "api-1"}, {"HEARTBEAT_INTERVAL", "1s"}});
  ASSERT_TRUE(again.Ready()) << again.proc().Output();
  ASSERT_TRUE(Eventually([&] { return Get(cut->id).status != "running"; }))
      << again.proc().Output();
  ExpectCutOff(Get(cut->id), "api stopped before the run finished: api api-1 started again",
               "manual execution failed");
}

}  // namespace
}  // namespace sc
