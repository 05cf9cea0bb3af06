// The scheduling service over the real stores and scheduler, with one-second schedules.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "internal/jobdef/registry.h"
#include "internal/jobdef/sample_handler.h"
#include "internal/scheduler/service.h"
#include "internal/store/mongo/job_config_store.h"
#include "internal/store/mongo/job_execution_store.h"
#include "internal/testutil/func_handler.h"
#include "internal/testutil/testutil.h"
#include "pkg/errors/testing.h"

namespace sc::scheduler {
namespace {

// A long run that honours its cancellation; the bound only turns a cancellation that never
// comes into a failed test.
Error WaitForCancel(const Context& ctx, const jobdef::ExecuteRequest&) {
  if (Error err = ctx.SleepFor(absl::Seconds(60))) return err.Wrap("waiting handler");
  return Error::New("never cancelled");
}

class ServiceStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = testutil::ServiceConfig("sched");
    dbs_ = testutil::MustConnect(cfg_);
    jobs_ = mongo::NewJobConfigStore(dbs_.meta_db);
    execs_ = mongo::NewJobExecutionStore(dbs_.meta_db);
    logger_ = std::make_shared<log::Logger>([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    });
    jobdef::Runtime runtime{cfg_, logger_, dbs_.meta_db, dbs_.business_db, nullptr};
    auto executor = executor::NewService(
        jobdef::NewRegistry({std::make_shared<jobdef::SampleHandler>(),
                             std::make_shared<testutil::FuncHandler>("waits", WaitForCancel)}),
        runtime);
    scheduler_ = std::make_shared<cron::Scheduler>();
    service_ = NewService(scheduler_, jobs_, execs_, executor, runtime);
  }
  void TearDown() override {
    (void)service_->Shutdown();
    mongo::Disconnect(dbs_);
  }

  model::JobConfig Add(const std::string& name, const std::string& handler, const std::string& type,
                       const std::string& value, const std::string& timeout = "") {
    model::JobConfig job = model::NewJobConfig(name, handler);
    job.timeout = timeout;
    job.enabled = true;
    job.schedule_type = type;
    job.schedule_value = value;
    job.default_params = R"({"k":"v"})";
    EXPECT_OK(jobs_->Create(Context(), job));
    return job;
  }
  std::vector<model::JobExecution> Finished(const model::ObjectID& job) {
    std::vector<model::JobExecution> out;
    auto all = execs_->List(Context());
    EXPECT_OK(all);
    if (!all.ok()) return out;
    for (auto& e : *all) {
      if (e.job_config_id == job && e.status != "running") out.push_back(e);
    }
    return out;
  }
  bool Running(const model::ObjectID& job) {
    auto all = execs_->List(Context());
    return all.ok() && std::any_of(all->begin(), all->end(), [&](const model::JobExecution& e) {
             return e.job_config_id == job && e.status == "running";
           });
  }
  // Waits until `job` has `n` finished executions.
  bool AwaitFinished(const model::ObjectID& job, size_t n) {
    // The patience only turns a service that never runs into a failed test.
    return testutil::Eventually([&] { return Finished(job).size() >= n; }, absl::Seconds(90));
  }
  model::JobConfig Reload(const model::ObjectID& id) {
    auto got = jobs_->GetByID(Context(), id);
    EXPECT_TRUE(got.ok() && got->has_value());
    return got.ok() && got->has_value() ? **got : model::JobConfig{};
  }

  config::Config cfg_;
  mongo::Databases dbs_;
  std::shared_ptr<mongo::JobConfigStore> jobs_;
  std::shared_ptr<mongo::JobExecutionStore> execs_;
  std::shared_ptr<log::Logger> logger_;
  std::shared_ptr<cron::Scheduler> scheduler_;
  std::shared_ptr<Service> service_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(ServiceStoreTest, ScheduledRunsAreRecorded) {
  const model::JobConfig sample = Add("every second", "sample-handler", "interval", "1s");
  const model::JobConfig by_cron = Add("cron every second", "sample-handler", "cron", "@every 1s");
  const model::JobConfig missing = Add("no handler", "no-such-handler", "interval", "1s");
  const model::JobConfig manual = Add("manual", "sample-handler", "manual", "");
  ASSERT_OK(jobs_->UpdateNextRunAt(Context(), manual.id, absl::Now()));

  const absl::Time before = absl::Now();
  ASSERT_OK(service_->RegisterEnabledJobs(Context()));
  const absl::Time after = absl::Now();

  // Next run times are stored at registration.
  for (const model::JobConfig* j : {&sample, &missing}) {
    const model::JobConfig got = Reload(j->id);
    ASSERT_TRUE(got.next_run_at.has_value()) << j->name;
    EXPECT_GE(*got.next_run_at, before + absl::Seconds(1) - absl::Milliseconds(1))
        << "stored to the millisecond";
    EXPECT_LE(*got.next_run_at, after + absl::Seconds(1));
  }
  EXPECT_FALSE(Reload(manual.id).next_run_at.has_value()) << "null for a manual job";

  ASSERT_TRUE(AwaitFinished(sample.id, 2));
  ASSERT_TRUE(AwaitFinished(by_cron.id, 1));
  ASSERT_TRUE(AwaitFinished(missing.id, 1));

  for (const model::JobExecution& e : Finished(sample.id)) {
    EXPECT_EQ(e.status, "success");
    EXPECT_EQ(e.trigger_type, "schedule");
    EXPECT_EQ(e.params_snapshot, R"({"k":"v"})");
    EXPECT_EQ(e.result_summary, "scheduled execution succeeded");
    EXPECT_EQ(e.log_text, absl::StrCat("sample handler executed: jobID=", sample.id.Hex(),
                                       " executionID=", e.id.Hex(), " triggerType=schedule"));
    ASSERT_TRUE(e.started_at.has_value() && e.finished_at.has_value());
    EXPECT_EQ(e.created_at, *e.started_at);
    EXPECT_GE(*e.finished_at, *e.started_at);
  }
  const model::JobExecution failed = Finished(missing.id)[0];
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.error_message, "handler no-such-handler not found");
  EXPECT_EQ(failed.log_text, "handler no-such-handler not found");
  EXPECT_EQ(failed.result_summary, "scheduled execution failed");

  EXPECT_EQ(Reload(sample.id).last_status, "success");
  EXPECT_TRUE(Reload(sample.id).last_run_at.has_value());
  EXPECT_EQ(Reload(missing.id).last_status, "failed");
  EXPECT_EQ(Reload(manual.id).last_status, "idle");

  ASSERT_OK(service_->Shutdown());
  // Every schedule was usable. (A store call that times out on a busy machine logs an error of
  // its own; the records above show what reached the store.)
  std::lock_guard<std::mutex> lock(mu_);
  for (const std::string& line : lines_) {
    EXPECT_EQ(line.find("msg=\"job schedule not usable\""), std::string::npos) << line;
  }
}

// A run that reaches its job's time limit fails naming it; the stop of the service cancels the
// runs in progress, which fail naming the stop instead of staying "running".
TEST_F(ServiceStoreTest, TheTimeLimitAndTheStopEndRunsInProgress) {
  const model::JobConfig bounded = Add("bounded", "waits", "interval", "1s", "300ms");
  const model::JobConfig unbounded = Add("unbounded", "waits", "interval", "1s");
  ASSERT_OK(service_->RegisterEnabledJobs(Context()));

  ASSERT_TRUE(AwaitFinished(bounded.id, 1));
  const model::JobExecution timed_out = Finished(bounded.id)[0];
  EXPECT_EQ(timed_out.status, "failed");
  EXPECT_EQ(timed_out.error_message, "run timed out after 300ms");
  EXPECT_EQ(timed_out.result_summary, "scheduled execution failed");
  EXPECT_EQ(Reload(bounded.id).last_status, "failed");

  ASSERT_TRUE(testutil::Eventually([&] { return Running(unbounded.id); }, absl::Seconds(90)));
  EXPECT_TRUE(Finished(unbounded.id).empty()) << "without a limit a run goes on";
  ASSERT_OK(service_->Shutdown()) << "the stopped runs end well within the wait";
  EXPECT_FALSE(Running(unbounded.id));
  EXPECT_FALSE(Running(bounded.id));
  const std::vector<model::JobExecution> stopped = Finished(unbounded.id);
  ASSERT_FALSE(stopped.empty());
  for (const model::JobExecution& e : stopped) {
    EXPECT_EQ(e.status, "failed");
    EXPECT_EQ(e.error_message, "run stopped: the worker is shutting down");
    ASSERT_TRUE(e.started_at.has_value() && e.finished_at.has_value());
  }
  EXPECT_EQ(Reload(unbounded.id).last_status, "failed");
}

// Many jobs due at the same instants: the runs share their writes' round trips, and each is
// recorded once, with its own outcome, its job's state written.
TEST_F(ServiceStoreTest, ManyRunsDueTogetherAreEachRecordedOnce) {
  // Each due time's writes take more than one round trip, and two kinds of update with a full
  // command each would together reach the 100 statements that our stand-in never answers.
  constexpr int kJobs = 120;
  std::vector<model::JobConfig> jobs;
  for (int i = 0; i < kJobs; ++i) {
    // One in three has no handler here, so that its runs fail.
    jobs.push_back(Add(absl::StrCat("job ", i), i % 3 == 2 ? "no-such-handler" : "sample-handler",
                       "interval", "1s"));
  }
  const absl::Time registered = absl::Now();
  ASSERT_OK(service_->RegisterEnabledJobs(Context()));
  for (const model::JobConfig& j : jobs) ASSERT_TRUE(AwaitFinished(j.id, 2)) << j.name;
  ASSERT_OK(service_->Shutdown());
  const absl::Time stopped = absl::Now();

  auto all = execs_->List(Context());
  ASSERT_OK(all);
  std::map<model::ObjectID, std::vector<model::JobExecution>> by_job;
  for (const model::JobExecution& e : *all) by_job[e.job_config_id].push_back(e);
  // No more records than due times: a write tried again after a shared round trip failed never
  // makes a second record of one run.
  const int64_t due_times = absl::ToInt64Seconds(stopped - registered) + 1;
  for (const model::JobConfig& j : jobs) {
    SCOPED_TRACE(j.name);
    const std::vector<model::JobExecution>& runs = by_job[j.id];
    EXPECT_LE(static_cast<int64_t>(runs.size()), due_times);
    const bool fails = j.handler_key == "no-such-handler";
    for (const model::JobExecution& e : runs) {
      EXPECT_EQ(e.status, fails ? "failed" : "success");
      // A failing run that the stop overtook says so instead.
      const std::string why = e.error_message == "run stopped: the worker is shutting down"
                                  ? e.error_message
                                  : "handler no-such-handler not found";
      EXPECT_EQ(e.error_message, fails ? why : "");
      EXPECT_EQ(e.log_text,
                fails ? why
                      : absl::StrCat("sample handler executed: jobID=", j.id.Hex(),
                                     " executionID=", e.id.Hex(), " triggerType=schedule"));
      ASSERT_TRUE(e.started_at.has_value() && e.finished_at.has_value());
    }
    const model::JobConfig state = Reload(j.id);
    EXPECT_EQ(state.last_status, fails ? "failed" : "success");
    EXPECT_TRUE(state.last_run_at.has_value());
  }
  // (A store call that times out on a busy machine logs an error of its own; the records above
  // show what reached the store.)
  std::lock_guard<std::mutex> lock(mu_);
  for (const std::string& line : lines_) {
    EXPECT_EQ(line.find("msg=\"job schedule not usable\""), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace sc::scheduler
