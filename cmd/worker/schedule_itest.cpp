// A schedule that stays true, end to end through the real worker (and api): the stored next run
// time moves on after each due time, a job the worker cannot schedule says why on its record,
// and a worker whose clock is behind the database server's fires by the server's clock and runs
// nothing due before a job's schedule began.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "internal/store/mongo/job_config_store.h"
#include "internal/store/mongo/job_execution_store.h"
#include "internal/testutil/fake_time.h"
#include "internal/testutil/http.h"
#include "pkg/errors/testing.h"

namespace sc {
namespace {

using testutil::Eventually;

const std::string kWorker = testutil::BinaryPath("cmd/worker/worker");

class ScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = testutil::ServiceConfig("schedule");
    cfg_.worker_http_port = testutil::FreePort();
    dbs_ = testutil::MustConnect(cfg_);
    jobs_ = mongo::NewJobConfigStore(dbs_.meta_db);
    execs_ = mongo::NewJobExecutionStore(dbs_.meta_db);
  }
  void TearDown() override { mongo::Disconnect(dbs_); }

  model::JobConfig AddJob(const std::string& name, const std::string& type,
                          const std::string& value) {
    model::JobConfig job = model::NewJobConfig(name, "sample-handler");
    job.enabled = true;
    job.schedule_type = type;
    job.schedule_value = value;
    EXPECT_OK(jobs_->Create(ctx_, job));
    return job;
  }
  std::vector<model::JobExecution> ExecutionsOf(const model::ObjectID& job) {
    std::vector<model::JobExecution> out;
    auto all = execs_->List(ctx_);
    if (!all.ok()) return out;
    for (auto& e : *all) {
      if (e.job_config_id == job) out.push_back(std::move(e));
    }
    return out;
  }
  model::JobConfig Stored(const model::ObjectID& id) {
    auto got = jobs_->GetByID(ctx_, id);
    return got.ok() && got->has_value() ? **got : model::JobConfig{};
  }
  std::map<std::string, std::string> Env(const std::map<std::string, std::string>& extra) {
    auto env = testutil::EnvFor(cfg_);
    for (const auto& [k, v] : extra) env[k] = v;
    return env;
  }
  std::string JobBody(const std::string& name, const std::string& handler, bool enabled,
                      const std::string& type, const std::string& value) {
    json::Writer w;
    w.BeginObject().Key("name").String(name).Key("handlerKey").String(handler);
    w.Key("enabled").Bool(enabled).Key("scheduleType").String(type);
    w.Key("scheduleValue").String(value).Key("defaultParams").String("{}").EndObject();
    return *std::move(w).Finish();
  }

  Context ctx_;
  config::Config cfg_;
  mongo::Databases dbs_;
  std::shared_ptr<mongo::JobConfigStore> jobs_;
  std::shared_ptr<mongo::JobExecutionStore> execs_;
};

// After each due time, fired here or (in a cluster) claimed by any member, the stored next run
// time is the following due time, not the first one after the worker's start.
TEST_F(ScheduleTest, NextRunAtMovesOnAfterEachDueTime) {
  for (const char* cluster : {"false", "true"}) {
    SCOPED_TRACE(absl::StrCat("WORKER_CLUSTER=", cluster));
    const model::JobConfig job = AddJob(absl::StrCat("tick-", cluster), "interval", "2s");
    testutil::WorkDir dir(absl::StrCat("schedule-next-", cluster));
    testutil::Process worker(kWorker, Env({{"WORKER_CLUSTER", cluster}}), dir.path());
    ASSERT_TRUE(worker.WaitForOutput("scheduler worker jobs registered", absl::Seconds(180)))
        << worker.Output();
    ASSERT_TRUE(Eventually([&] {
      const auto runs = ExecutionsOf(job.id);
      return std::count_if(runs.begin(), runs.end(),
                           [](const auto& e) { return e.status == "success"; }) >= 3;
    })) << worker.Output();
    // Runs first, the job second: the next run time only moves forward, and each run's due time
    // was stored as passed before the run started.
    absl::Time last_start = absl::InfinitePast();
    for (const auto& e : ExecutionsOf(job.id)) last_start = std::max(last_start, *e.started_at);
    const std::optional<absl::Time> next = Stored(job.id).next_run_at;
    ASSERT_TRUE(next.has_value());
    EXPECT_GT(*next, last_start) << "next run " << *next << ", last start " << last_start;
    EXPECT_LE(*next, absl::Now() + absl::Seconds(2));
    worker.Signal(SIGTERM);
    EXPECT_EQ(worker.Wait(absl::Seconds(60)).exit_code, 0) << worker.Output();
    ASSERT_OK(jobs_->ToggleEnabled(ctx_, job.id, false));
  }
}

// A job the worker cannot schedule shows why on its record and in the api's answers, until it is
// mended: at the start (which still fails on it), and while the worker runs.
TEST_F(ScheduleTest, ScheduleErrorsAreOnTheJobUntilMended) {
  testutil::ApiProgram api(cfg_);
  ASSERT_TRUE(api.Ready()) << api.proc().Output();
  auto error_of = [&](const std::string& id) {
    testutil::Reply r = api.Auth("GET", "/admin/scheduler/jobs/" + id);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Has("scheduleError") ? r.Str("scheduleError") : std::string();
  };
  testutil::Reply r = api.Auth("POST", "/admin/scheduler/jobs",
                               JobBody("bad", "sample-handler", true, "interval", "soon"));
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string bad = r.Str("id");
  EXPECT_EQ(error_of(bad), "");

  {
    testutil::WorkDir dir("schedule-error-start");
    testutil::ProcessResult start = testutil::Run(kWorker, Env({}), absl::Seconds(180), dir.path());
    EXPECT_EQ(start.exit_code, 1) << start.output;
  }
  EXPECT_TRUE(absl::StartsWith(error_of(bad), "parse interval for bad: ")) << error_of(bad);

  ASSERT_EQ(api.Auth("PUT", "/admin/scheduler/jobs/" + bad,
                     JobBody("bad", "sample-handler", true, "interval", "1h"))
                .status,
            200);
  testutil::WorkDir dir("schedule-error-live");
  testutil::Process worker(kWorker, Env({{"WORKER_RELOAD_INTERVAL", "1s"}}), dir.path());
  ASSERT_TRUE(worker.WaitForOutput("scheduler worker jobs registered", absl::Seconds(180)))
      << worker.Output();
  EXPECT_EQ(error_of(bad), "") << "mended before the start, registered at it";

  r = api.Auth("POST", "/admin/scheduler/jobs",
               JobBody("ghost", "no-such-handler", true, "interval", "1h"));
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string ghost = r.Str("id");
  const struct {
    const char* what;
    std::string id;
    std::string body;
    std::string want;
  } steps[] = {
      {"an unknown handler", ghost, "", "handler no-such-handler not found"},
      {"its handler named", ghost, JobBody("ghost", "sample-handler", true, "interval", "1h"), ""},
      {"an unreadable cron expression", bad,
       JobBody("bad", "sample-handler", true, "cron", "61 * * * *"), "register cron job bad: "},
      {"disabled", bad, JobBody("bad", "sample-handler", false, "cron", "61 * * * *"), ""},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    if (!step.body.empty()) {
      ASSERT_EQ(api.Auth("PUT", "/admin/scheduler/jobs/" + step.id, step.body).status, 200);
    }
    EXPECT_TRUE(Eventually(
        [&] {
          const std::string got = error_of(step.id);
          return step.want.empty() ? got.empty() : absl::StartsWith(got, step.want);
        },
        absl::Seconds(60)))
        << error_of(step.id) << "\n"
        << worker.Output();
  }
  // The job list answers it as well.
  r = api.Auth("POST", "/admin/scheduler/jobs",
               JobBody("ghost2", "no-such-handler", true, "interval", "1h"));
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_TRUE(Eventually(
      [&] {
        testutil::Reply list = api.Auth("GET", "/admin/scheduler/jobs");
        return absl::StrContains(list.body,
                                 R"("scheduleError":"handler no-such-handler not found")");
      },
      absl::Seconds(60)));
  worker.Signal(SIGTERM);
  EXPECT_EQ(worker.Wait(absl::Seconds(60)).exit_code, 0) << worker.Output();
}

// A cluster member whose clock is 20 s behind the database server's (and the api's, which share
// this host's clock) learns the difference at its heartbeat and fires by the server's clock: it
// runs nothing due before a job was created, or before it was enabled again, and records its runs
// in the server's time.
TEST_F(ScheduleTest, AWorkerBehindTheServerFiresByTheServersClock) {
  const std::string missing = testutil::FakeTimeUnavailable();
  ASSERT_TRUE(missing.empty()) << missing;
  testutil::ApiProgram api(cfg_);
  ASSERT_TRUE(api.Ready()) << api.proc().Output();
  testutil::WorkDir dir("schedule-skewed");
  auto env = Env({{"WORKER_CLUSTER", "true"}, {"WORKER_RELOAD_INTERVAL", "1s"}});
  for (const auto& [k, v] : testutil::FakeTimeEnv(absl::Seconds(-20))) env[k] = v;
  testutil::Process worker(kWorker, env, dir.path());
  ASSERT_TRUE(worker.WaitForOutput("scheduler worker jobs registered", absl::Seconds(180)))
      << worker.Output();
  testutil::Reply r = api.Auth("POST", "/admin/scheduler/jobs",
                               JobBody("skewed", "sample-handler", true, "interval", "1s"));
  ASSERT_EQ(r.status, 201) << r.body;
  const model::ObjectID id = *model::ObjectID::FromHex(r.Str("id"));
  auto runs_after = [&](absl::Time since, size_t n) {
    return Eventually([&] {
      size_t count = 0;
      for (const auto& e : ExecutionsOf(id)) count += e.started_at && *e.started_at >= since;
      return count >= n;
    });
  };
  const model::JobConfig created = Stored(id);
  ASSERT_TRUE(runs_after(created.created_at, 3)) << worker.Output();

  // Off for a while, then on again.
  ASSERT_EQ(
      api.Auth("POST", "/admin/scheduler/jobs/" + id.Hex() + "/toggle", R"({"enabled":false})")
          .status,
      200);
  ASSERT_TRUE(Eventually([&] {
    return testutil::CountLines(worker.Output(), {"msg=\"job schedule reloaded\"",
                                                  "jobID=" + id.Hex(), "change=disabled"}) > 0;
  })) << worker.Output();
  ASSERT_TRUE(Eventually([&] { return !Stored(id).next_run_at.has_value(); }));
  // What had started before the disabling has been recorded to its end.
  ASSERT_TRUE(Eventually([&] {
    const auto runs = ExecutionsOf(id);
    return std::none_of(runs.begin(), runs.end(),
                        [](const auto& e) { return e.status == "running"; });
  }));
  const size_t while_off = ExecutionsOf(id).size();
  const absl::Time enabled = absl::FromUnixMillis(absl::ToUnixMillis(absl::Now()));
  ASSERT_EQ(api.Auth("POST", "/admin/scheduler/jobs/" + id.Hex() + "/toggle", R"({"enabled":true})")
                .status,
            200);
  ASSERT_TRUE(runs_after(enabled, 3)) << worker.Output();

  worker.Signal(SIGTERM);
  EXPECT_EQ(worker.Wait(absl::Seconds(60)).exit_code, 0) << worker.Output();
  // Every run started after the job existed, and none between its disabling and its enabling
  // again, by the server's clock (the records are stamped with it): no instant from before.
  size_t before_enable = 0;
  for (const auto& e : ExecutionsOf(id)) {
    ASSERT_TRUE(e.started_at.has_value());
    EXPECT_GE(*e.started_at, created.created_at) << "a run from before the job existed";
    before_enable += *e.started_at < enabled;
  }
  EXPECT_EQ(before_enable, while_off) << "a run of the time it was off, after it was enabled";
  // The offset it learned: about 20 s (the faked clock is set once, at the program's start).
  const std::string out = worker.Output();
  const size_t at = out.find("msg=\"clock offset to the database server\" offset=");
  ASSERT_NE(at, std::string::npos) << out;
  absl::Duration offset;
  const size_t from = out.find("offset=", at) + 7;
  ASSERT_TRUE(absl::ParseDuration(out.substr(from, out.find_first_of(" \n", from) - from), &offset))
      << out;
  EXPECT_GT(offset, absl::Seconds(15));
  EXPECT_LT(offset, absl::Seconds(25));
}

}  // namespace
}  // namespace sc
