// Control over runs through the real programs on one meta database. A stop: the api asks, and
// the process that runs the execution (a worker, or another api) cuts the run short within a
// few seconds, dropping the transfer it was in; the record names who stopped it. A run whose
// runner is gone is marked at once, and a run that is not running cannot be stopped. Overlap:
// with a run going on a worker, a job that forbids overlapping runs skips its due and manual
// runs, and one that replaces stops the run going before its own starts.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "internal/store/mongo/job_config_store.h"
#include "internal/store/mongo/job_execution_store.h"
#include "internal/testutil/hanging_job.h"
#include "internal/testutil/http.h"
#include "internal/testutil/testutil.h"
#include "pkg/errors/testing.h"

namespace sc {
namespace {

using testutil::Eventually;

// How long a test waits for a state the programs must reach; only a guard against a hung test.
constexpr absl::Duration kPatience = absl::Seconds(180);

class RunControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = testutil::ServiceConfig("stop");
    dbs_ = testutil::MustConnect(cfg_);
    execs_ = mongo::NewJobExecutionStore(dbs_.meta_db);
  }
  void TearDown() override { mongo::Disconnect(dbs_); }

  std::vector<model::JobExecution> ExecutionsOf(const model::ObjectID& job) {
    std::vector<model::JobExecution> out;
    auto all = execs_->List(Context());
    EXPECT_OK(all);
    if (!all.ok()) return out;
    for (auto& e : *all) {
      if (e.job_config_id == job) out.push_back(e);
    }
    return out;
  }
  model::JobExecution Execution(const model::ObjectID& id) {
    auto got = execs_->GetByID(Context(), id);
    EXPECT_TRUE(got.ok() && got->has_value());
    return got.ok() && got->has_value() ? **got : model::JobExecution();
  }
  // Waits until the execution has ended; its record then.
  model::JobExecution AwaitEnd(const model::ObjectID& id) {
    model::JobExecution e;
    EXPECT_TRUE(Eventually(
        [&] {
          e = Execution(id);
          return e.status != "running";
        },
        kPatience));
    return e;
  }

  // A job due every second, each run hanging on `storage`, with the overlap policy `overlap`.
  model::JobConfig HangingEverySecond(const std::string& name, const std::string& overlap,
                                      const testutil::StalledStorage& storage) {
    model::JobConfig job = model::NewJobConfig(name, "s3-migrate");
    job.enabled = true;
    job.schedule_type = "interval";
    job.schedule_value = "1s";
    job.overlap = overlap;
    EXPECT_OK(testutil::CreateHangingJob(dbs_, storage, job));
    return job;
  }
  // The worker program on the test's databases with `extra` settings; its health port is
  // `worker_port_`.
  std::unique_ptr<testutil::Process> StartWorker(const std::map<std::string, std::string>& extra) {
    config::Config worker_cfg = cfg_;
    worker_cfg.worker_http_port = worker_port_ = testutil::FreePort();
    auto env = testutil::EnvFor(worker_cfg);
    for (const auto& [k, v] : extra) env[k] = v;
    return std::make_unique<testutil::Process>(testutil::BinaryPath("cmd/worker/worker"), env,
                                               worker_dir_.path());
  }

  config::Config cfg_;
  testutil::WorkDir worker_dir_{"run-control-worker"};
  int worker_port_ = 0;
  mongo::Databases dbs_;
  std::shared_ptr<mongo::JobExecutionStore> execs_;
};

TEST_F(RunControlTest, TheApiStopsARunOnAWorker) {
  testutil::StalledStorage storage;
  const model::JobConfig job = HangingEverySecond("hangs on a worker", "", storage);
  std::unique_ptr<testutil::Process> program = StartWorker({});
  testutil::Process& worker = *program;
  testutil::ApiProgram api(cfg_);
  ASSERT_TRUE(api.Ready()) << api.proc().Output();

  // The first run waits on the storage service in the middle of its upload.
  ASSERT_TRUE(Eventually([&] { return storage.dest.accepted(); }, kPatience)) << worker.Output();
  std::vector<model::JobExecution> going = ExecutionsOf(job.id);
  ASSERT_FALSE(going.empty());
  const model::JobExecution first = going.back();  // the oldest
  ASSERT_EQ(first.status, "running");

  testutil::Reply stop =
      api.Auth("POST", absl::StrCat("/admin/scheduler/executions/", first.id.Hex(), "/stop"));
  ASSERT_EQ(stop.status, 202) << stop.body;
  EXPECT_EQ(stop.Str("status"), "running");
  EXPECT_EQ(stop.Str("stopRequestedBy"), "admin");
  EXPECT_TRUE(stop.Has("stopRequestedAt"));

  const model::JobExecution ended = AwaitEnd(first.id);
  EXPECT_EQ(ended.status, "failed");
  EXPECT_EQ(ended.error_message, "run stopped by admin");
  EXPECT_EQ(ended.result_summary, "scheduled execution failed");
  EXPECT_EQ(ended.stop_requested_by, "admin");
  EXPECT_TRUE(ended.finished_at.has_value());
  EXPECT_TRUE(storage.dest.closedByPeer()) << "the transfer in progress was dropped";
  // Only the run asked about stopped: the later ones go on, until the worker's own stop.
  for (const model::JobExecution& e : ExecutionsOf(job.id)) {
    if (e.id == first.id) continue;
    EXPECT_EQ(e.stop_requested_at, std::nullopt);
  }
  EXPECT_TRUE(worker.WaitForOutput("msg=\"runs stopped on request\"", kPatience));

  testutil::Reply again =
      api.Auth("POST", absl::StrCat("/admin/scheduler/executions/", first.id.Hex(), "/stop"));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.Str("error"), "execution is not running (status failed)");
  EXPECT_TRUE(worker.SignalWhenHandled(SIGTERM));
  EXPECT_EQ(worker.Wait(kPatience).exit_code, 0);
}

TEST_F(RunControlTest, AnApiStopsAnAsyncRunOfAnother) {
  testutil::StalledStorage storage;
  model::JobConfig job = model::NewJobConfig("hangs on an api", "s3-migrate");
  ASSERT_OK(testutil::CreateHangingJob(dbs_, storage, job));
  testutil::ApiProgram runner(cfg_), asker(cfg_);
  ASSERT_TRUE(runner.Ready()) << runner.proc().Output();
  ASSERT_TRUE(asker.Ready()) << asker.proc().Output();

  testutil::Reply run = runner.Auth(
      "POST", absl::StrCat("/admin/scheduler/jobs/", job.id.Hex(), "/run"), R"({"async":true})");
  ASSERT_EQ(run.status, 202) << run.body;
  const auto id = model::ObjectID::FromHex(run.Str("executionID"));
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(Eventually([&] { return storage.dest.accepted(); }, kPatience));

  testutil::Reply stop =
      asker.Auth("POST", absl::StrCat("/admin/scheduler/executions/", id->Hex(), "/stop"));
  ASSERT_EQ(stop.status, 202) << stop.body;
  const model::JobExecution ended = AwaitEnd(*id);
  EXPECT_EQ(ended.status, "failed");
  EXPECT_EQ(ended.error_message, "run stopped by admin");
  EXPECT_EQ(ended.result_summary, "manual execution failed");
  EXPECT_TRUE(storage.dest.closedByPeer()) << "the transfer in progress was dropped";
  testutil::Reply detail = asker.Auth("GET", "/admin/scheduler/executions/" + id->Hex());
  EXPECT_EQ(detail.Str("stopRequestedBy"), "admin");
  EXPECT_EQ(detail.Str("errorMessage"), "run stopped by admin");

  // Finished runs, and ids of none, are refused.
  EXPECT_EQ(
      asker.Auth("POST", absl::StrCat("/admin/scheduler/executions/", id->Hex(), "/stop")).status,
      409);
  EXPECT_EQ(asker
                .Auth("POST", absl::StrCat("/admin/scheduler/executions/",
                                           model::ObjectID::New().Hex(), "/stop"))
                .status,
            404);
}

TEST_F(RunControlTest, ARunWhoseRunnerIsGoneIsMarkedAtOnce) {
  // A record left "running" by an instance that never beat here (or was forgotten).
  model::JobConfig job = model::NewJobConfig("left running", "sample-handler");
  ASSERT_OK(mongo::JobConfigStore(dbs_.meta_db).Create(Context(), job));
  model::JobExecution orphan;
  orphan.job_config_id = job.id;
  orphan.trigger_type = "schedule";
  orphan.status = "running";
  orphan.started_at = absl::FromUnixMillis(absl::ToUnixMillis(absl::Now()));
  orphan.runner_id = "gone@" + model::ObjectID::New().Hex();
  ASSERT_OK(execs_->Create(Context(), orphan));
  testutil::ApiProgram api(cfg_);
  ASSERT_TRUE(api.Ready()) << api.proc().Output();

  testutil::Reply stop =
      api.Auth("POST", absl::StrCat("/admin/scheduler/executions/", orphan.id.Hex(), "/stop"));
  ASSERT_EQ(stop.status, 200) << stop.body;
  EXPECT_EQ(stop.Str("status"), "failed");
  EXPECT_EQ(stop.Str("errorMessage"), "run stopped by admin");
  const model::JobExecution marked = Execution(orphan.id);
  EXPECT_EQ(marked.status, "failed");
  EXPECT_EQ(marked.error_message, "run stopped by admin");
  EXPECT_EQ(marked.stop_requested_by, "admin") << "the record says who stopped it";
  EXPECT_TRUE(marked.finished_at.has_value());
  auto stored = mongo::JobConfigStore(dbs_.meta_db).GetByID(Context(), job.id);
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((*stored)->last_status, "failed") << "the job's last status follows its newest run";
  // Its failure alert is in the outbox, under the run's one failure key.
  mongo::ScopedBson by_key;
  BSON_APPEND_UTF8(by_key.get(), "_id", absl::StrCat(orphan.id.Hex(), ":run_failed").c_str());
  auto alert = dbs_.meta_db.collection("alert_outbox").FindOne(Context(), *by_key.get());
  ASSERT_OK(alert.error());
  EXPECT_TRUE(alert->has_value()) << "no alert for the run marked failed";
}

TEST_F(RunControlTest, ForbidAndReplaceWithARunGoingOnAWorker) {
  testutil::StalledStorage storage;
  const model::JobConfig job = HangingEverySecond("one at a time", "forbid", storage);
  std::unique_ptr<testutil::Process> program =
      StartWorker({{"WORKER_RELOAD_INTERVAL", "1s"}, {"METRICS_ENABLED", "true"}});
  testutil::Process& worker = *program;
  testutil::ApiProgram api(cfg_);
  ASSERT_TRUE(api.Ready()) << api.proc().Output();

  // The first run hangs in its upload; the due times after it are skipped, naming it.
  ASSERT_TRUE(Eventually([&] { return storage.dest.accepted(); }, kPatience)) << worker.Output();
  model::JobExecution first;
  for (const model::JobExecution& e : ExecutionsOf(job.id)) {
    if (e.status == "running") first = e;
  }
  ASSERT_FALSE(first.id.IsZero());
  const std::string why =
      absl::StrCat("run skipped: run ", first.id.Hex(), " of this job is still going");
  model::JobExecution skipped;
  ASSERT_TRUE(Eventually(
      [&] {
        for (const model::JobExecution& e : ExecutionsOf(job.id)) {
          if (e.status == "skipped") skipped = e;
        }
        return !skipped.id.IsZero();
      },
      kPatience))
      << worker.Output();
  EXPECT_EQ(skipped.error_message, why);
  EXPECT_EQ(skipped.trigger_type, "schedule");
  EXPECT_EQ(skipped.result_summary, "scheduled execution skipped");
  EXPECT_TRUE(Eventually(
      [&] {
        testutil::Reply m = testutil::Call(worker_port_, "GET", "/metrics");
        return absl::StrContains(
            m.body, "scheduler_worker_runs_overlap_skipped_total{job_id=\"" + job.id.Hex() + "\"");
      },
      kPatience));

  // No more due times; the run going goes on.
  ASSERT_EQ(api.Auth("POST", absl::StrCat("/admin/scheduler/jobs/", job.id.Hex(), "/toggle"),
                     R"({"enabled":false})")
                .status,
            200);
  ASSERT_TRUE(worker.WaitForOutput("change=disabled", kPatience)) << worker.Output();
  // A manual run is refused too, and recorded.
  testutil::Reply refused =
      api.Auth("POST", absl::StrCat("/admin/scheduler/jobs/", job.id.Hex(), "/run"));
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(refused.Str("error"), why);
  testutil::Reply listed = api.Auth(
      "GET", absl::StrCat("/admin/scheduler/executions?status=skipped&jobId=", job.id.Hex()));
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_NE(listed.body.find("manual execution skipped"), std::string::npos) << listed.body;
  EXPECT_EQ(Execution(first.id).status, "running");

  // Replace: the manual run has the worker's run stopped first, then starts on the api.
  model::JobConfig replacing = job;
  replacing.enabled = false;
  replacing.overlap = "replace";
  ASSERT_OK(mongo::JobConfigStore(dbs_.meta_db).Update(Context(), replacing));
  testutil::Reply started = api.Auth(
      "POST", absl::StrCat("/admin/scheduler/jobs/", job.id.Hex(), "/run"), R"({"async":true})");
  ASSERT_EQ(started.status, 202) << started.body;
  const model::JobExecution replaced = Execution(first.id);
  EXPECT_EQ(replaced.status, "failed") << "the new run started only once the old one ended";
  EXPECT_EQ(replaced.error_message, "run stopped by a newer run of this job (overlap: replace)");
  EXPECT_TRUE(storage.dest.closedByPeer());
  const auto fresh = model::ObjectID::FromHex(started.Str("executionID"));
  ASSERT_TRUE(fresh.has_value());
  const model::JobExecution now = Execution(*fresh);
  EXPECT_EQ(now.status, "running");
  EXPECT_NE(now.runner_id, first.runner_id);

  testutil::Reply stop =
      api.Auth("POST", absl::StrCat("/admin/scheduler/executions/", fresh->Hex(), "/stop"));
  EXPECT_EQ(stop.status, 202) << stop.body;
  EXPECT_EQ(AwaitEnd(*fresh).error_message, "run stopped by admin");
  EXPECT_TRUE(worker.SignalWhenHandled(SIGTERM));
  EXPECT_EQ(worker.Wait(kPatience).exit_code, 0);
}

}  // namespace
}  // namespace sc
