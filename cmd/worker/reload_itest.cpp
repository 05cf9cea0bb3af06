// Live schedules end to end: jobs created, edited, disabled, enabled and deleted through the real
// api while a real worker with WORKER_RELOAD_INTERVAL runs, checked in the execution records,
// the stored next run times and the worker's log.
#include <gtest/gtest.h>
#include <signal.h>

#include "absl/strings/str_cat.h"
#include "internal/store/mongo/bson_codec.h"
#include "internal/store/mongo/job_config_store.h"
#include "internal/store/mongo/job_execution_store.h"
#include "internal/testutil/http.h"
#include "pkg/errors/testing.h"

namespace sc {
namespace {

using testutil::CountLines;
using testutil::Eventually;

class ReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = testutil::ServiceConfig("reload");
    cfg_.worker_http_port = testutil::FreePort();
    dbs_ = testutil::MustConnect(cfg_);
    jobs_ = mongo::NewJobConfigStore(dbs_.meta_db);
    execs_ = mongo::NewJobExecutionStore(dbs_.meta_db);
  }
  void TearDown() override { mongo::Disconnect(dbs_); }

  std::string JobBody(const std::string& name, bool enabled, const std::string& type,
                      const std::string& value, const std::string& params) {
    json::Writer w;
    w.BeginObject().Key("name").String(name).Key("handlerKey").String("sample-handler");
    w.Key("enabled").Bool(enabled).Key("scheduleType").String(type);
    w.Key("scheduleValue").String(value).Key("defaultParams").String(params).EndObject();
    return *std::move(w).Finish();
  }
  // Creates a job through the api; its id.
  model::ObjectID Create(testutil::ApiProgram& api, const std::string& body) {
    testutil::Reply r = api.Auth("POST", "/admin/scheduler/jobs", body);
    EXPECT_EQ(r.status, 201) << r.body;
    auto id = model::ObjectID::FromHex(r.Str("id"));
    EXPECT_TRUE(id.has_value()) << r.body;
    return id.value_or(model::ObjectID());
  }
  std::vector<model::JobExecution> Finished(const model::ObjectID& job) {
    std::vector<model::JobExecution> out;
    auto all = execs_->List(ctx_);
    if (!all.ok()) return out;
    for (auto& e : *all) {
      if (e.job_config_id == job && e.status != "running") out.push_back(std::move(e));
    }
    return out;
  }
  size_t Created(const model::ObjectID& job) {
    auto all = execs_->List(ctx_);
    size_t n = 0;
    if (all.ok()) {
      for (const auto& e : *all) n += e.job_config_id == job;
    }
    return n;
  }
  model::JobConfig Stored(const model::ObjectID& id) {
    auto got = jobs_->GetByID(ctx_, id);
    return got.ok() && got->has_value() ? **got : model::JobConfig{};
  }
  // Waits for the worker's record of one applied change.
  bool AwaitChange(testutil::Process& worker, const model::ObjectID& id,
                   const std::string& change) {
    return Eventually([&] {
      return CountLines(worker.Output(), {"msg=\"job schedule reloaded\"", "jobID=" + id.Hex(),
                                          "change=" + change}) > 0;
    });
  }
  // Lets the always-running `pulse` finish a few more runs (time for a run of `job` that had
  // already started to be recorded), then checks that `job` starts none while `pulse` finishes
  // three more: it has stopped firing.
  void ExpectStopped(const model::ObjectID& job, const model::ObjectID& pulse) {
    size_t before = 0;
    for (int round = 0; round < 2; ++round) {
      const size_t pulses = Finished(pulse).size();
      const size_t more = round == 0 ? 5 : 3;
      ASSERT_TRUE(Eventually([&] { return Finished(pulse).size() >= pulses + more; }));
      const size_t now = Created(job);
      if (round == 1) {
        EXPECT_EQ(now, before) << "runs went on after the change";
      }
      before = now;
    }
  }

  Context ctx_;
  config::Config cfg_;
  mongo::Databases dbs_;
  std::shared_ptr<mongo::JobConfigStore> jobs_;
  std::shared_ptr<mongo::JobExecutionStore> execs_;
};

TEST_F(ReloadTest, ChangesThroughTheApiReachTheRunningWorker) {
  testutil::ApiProgram api(cfg_);
  ASSERT_TRUE(api.Ready()) << api.proc().Output();
  testutil::WorkDir dir("reload-worker");
  auto env = testutil::EnvFor(cfg_);
  env["WORKER_RELOAD_INTERVAL"] = "1s";
  testutil::Process worker(testutil::BinaryPath("cmd/worker/worker"), env, dir.path());
  ASSERT_TRUE(worker.WaitForOutput("scheduler worker jobs registered", absl::Seconds(180)))
      << worker.Output();

  // Created while the worker runs: registered, its next run time stored, and it runs.
  const absl::Time before_pulse = absl::Now();
  const model::ObjectID pulse =
      Create(api, JobBody("pulse", true, "interval", "1s", R"({"v":"pulse"})"));
  ASSERT_TRUE(AwaitChange(worker, pulse, "added")) << worker.Output();
  ASSERT_TRUE(Eventually([&] { return Finished(pulse).size() >= 2; })) << worker.Output();
  std::optional<absl::Time> next = Stored(pulse).next_run_at;
  ASSERT_TRUE(next.has_value());
  EXPECT_GT(*next, before_pulse);
  for (const auto& e : Finished(pulse)) EXPECT_EQ(e.status, "success");

  // Edited parameters reach the next runs; the due times stay.
  const model::ObjectID edited =
      Create(api, JobBody("edited", true, "interval", "1s", R"({"v":1})"));
  ASSERT_TRUE(AwaitChange(worker, edited, "added"));
  ASSERT_TRUE(Eventually([&] { return !Finished(edited).empty(); }));
  testutil::Reply r = api.Auth("PUT", "/admin/scheduler/jobs/" + edited.Hex(),
                               JobBody("edited", true, "interval", "1s", R"({"v":2})"));
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(AwaitChange(worker, edited, "updated")) << worker.Output();
  ASSERT_TRUE(Eventually([&] {
    for (const auto& e : Finished(edited)) {
      if (e.params_snapshot == R"({"v":2})") return true;
    }
    return false;
  }));

  // A changed schedule replaces the old one: an hour from now, so no more runs for now.
  const absl::Time before_hour = absl::Now();
  r = api.Auth("PUT", "/admin/scheduler/jobs/" + edited.Hex(),
               JobBody("edited", true, "interval", "1h", R"({"v":2})"));
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(AwaitChange(worker, edited, "rescheduled")) << worker.Output();
  ASSERT_TRUE(Eventually([&] {
    auto n = Stored(edited).next_run_at;
    return n && *n >= before_hour + absl::Minutes(59);
  })) << "the new next run time is stored";
  ExpectStopped(edited, pulse);

  // Disabled: stops firing, and has no next run time.
  const model::ObjectID toggled = Create(api, JobBody("toggled", true, "cron", "@every 1s", ""));
  ASSERT_TRUE(AwaitChange(worker, toggled, "added"));
  ASSERT_TRUE(Eventually([&] { return !Finished(toggled).empty(); }));
  const std::string toggle = "/admin/scheduler/jobs/" + toggled.Hex() + "/toggle";
  r = api.Auth("POST", toggle, R"({"enabled":false})");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(AwaitChange(worker, toggled, "disabled")) << worker.Output();
  ExpectStopped(toggled, pulse);
  EXPECT_FALSE(Stored(toggled).next_run_at.has_value());

  // Enabled again: registered anew.
  r = api.Auth("POST", toggle, R"({"enabled":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(AwaitChange(worker, toggled, "added")) << worker.Output();
  const size_t toggled_runs = Created(toggled);
  ASSERT_TRUE(Eventually([&] { return Created(toggled) > toggled_runs; }));
  EXPECT_TRUE(Stored(toggled).next_run_at.has_value());

  // Deleted through the api: stops firing. A delete that meets one of its runs going is
  // refused (409) and asked again; the runs of the job stay in the history.
  const model::ObjectID gone = Create(api, JobBody("gone", true, "interval", "1s", ""));
  ASSERT_TRUE(AwaitChange(worker, gone, "added"));
  ASSERT_TRUE(Eventually([&] { return !Finished(gone).empty(); }));
  ASSERT_TRUE(Eventually([&] {
    r = api.Auth("DELETE", "/admin/scheduler/jobs/" + gone.Hex());
    EXPECT_TRUE(r.status == 200 || r.status == 409) << r.body;
    return r.status == 200;
  }));
  ASSERT_TRUE(AwaitChange(worker, gone, "deleted")) << worker.Output();
  EXPECT_FALSE(Finished(gone).empty());
  ExpectStopped(gone, pulse);

  // A schedule that cannot be read is reported once and the previous one stays in force.
  r = api.Auth("PUT", "/admin/scheduler/jobs/" + pulse.Hex(),
               JobBody("pulse", true, "interval", "every second", R"({"v":"pulse"})"));
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(worker.WaitForOutput("msg=\"job schedule not usable\" jobID=" + pulse.Hex(),
                                   absl::Seconds(180)));
  for (int round = 0; round < 2; ++round) {
    const size_t pulses = Finished(pulse).size();
    ASSERT_TRUE(Eventually([&] { return Finished(pulse).size() >= pulses + 3; }))
        << "the previous schedule still fires";
  }
  EXPECT_EQ(CountLines(worker.Output(), {"job schedule not usable", "jobID=" + pulse.Hex()}), 1u);

  EXPECT_TRUE(worker.SignalWhenHandled(SIGTERM));
  testutil::ProcessResult res = worker.Wait(absl::Seconds(180));
  EXPECT_EQ(res.exit_code, 0) << res.output;
  // The unusable schedule is one error record, and starting and stopping had none. (A store call
  // that times out on a busy machine logs errors of its own; they are not what this test is
  // about.)
  const std::pair<std::string, size_t> errors[] = {{"job schedule not usable", 1},
                                                   {"scheduler worker register jobs failed", 0},
                                                   {"scheduler worker shutdown failed", 0}};
  for (const auto& [msg, times] : errors) {
    EXPECT_EQ(CountLines(res.output, {"level=ERROR", "msg=\"" + msg + "\""}), times) << res.output;
  }
  // One line per change applied, no more.
  for (const auto& [id, change, times] :
       std::vector<std::tuple<model::ObjectID, std::string, size_t>>{{pulse, "added", 1},
                                                                     {edited, "added", 1},
                                                                     {edited, "updated", 1},
                                                                     {edited, "rescheduled", 1},
                                                                     {toggled, "added", 2},
                                                                     {toggled, "disabled", 1},
                                                                     {gone, "added", 1},
                                                                     {gone, "deleted", 1}}) {
    EXPECT_EQ(CountLines(res.output, {"msg=\"job schedule reloaded\"", "jobID=" + id.Hex(),
                                      "change=" + change}),
              times)
        << id.Hex() << " " << change;
  }
}

// Without the setting the worker reads the jobs once: a job created later never runs.
TEST_F(ReloadTest, WithoutTheSettingJobsAreReadOnce) {
  testutil::WorkDir dir("reload-off");
  model::JobConfig early = model::NewJobConfig("early", "sample-handler");
  early.enabled = true;
  early.schedule_type = "interval";
  early.schedule_value = "1s";
  ASSERT_OK(jobs_->Create(ctx_, early));
  testutil::Process worker(testutil::BinaryPath("cmd/worker/worker"), testutil::EnvFor(cfg_),
                           dir.path());
  ASSERT_TRUE(worker.WaitForOutput("scheduler worker starting", absl::Seconds(180)));
  ASSERT_TRUE(Eventually([&] { return !Finished(early.id).empty(); }));
  model::JobConfig late = early;
  late.id = model::ObjectID();
  late.name = "late";
  ASSERT_OK(jobs_->Create(ctx_, late));
  ExpectStopped(late.id, early.id);
  EXPECT_EQ(Created(late.id), 0u);
  EXPECT_TRUE(worker.SignalWhenHandled(SIGTERM));
  EXPECT_EQ(worker.Wait(absl::Seconds(180)).exit_code, 0);
  EXPECT_EQ(CountLines(worker.Output(), {"job schedule reloaded"}), 0u);
}

}  // namespace
}  // namespace sc
