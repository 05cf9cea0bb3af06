// The worker binary running scheduled runs again: a failed run retried until an attempt
// succeeds, once per attempt in a cluster of two, and the due times missed while no worker ran
// caught up at the next start.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "internal/store/mongo/job_config_store.h"
#include "internal/store/mongo/run_claim_store.h"
#include "internal/testutil/hanging_job.h"
#include "internal/testutil/testutil.h"
#include "pkg/errors/testing.h"

namespace sc {
namespace {

using testutil::Eventually;

const std::string kWorker = testutil::BinaryPath("cmd/worker/worker");
constexpr absl::Duration kPatience = absl::Seconds(180);
constexpr std::string_view kTimedOut = "run timed out after 1s";
constexpr std::string_view kStopped = "run stopped: the worker is shutting down";

class RerunTest : public ::testing::Test {
 public:
  void SetUp() override {
    cfg = testutil::ServiceConfig("rerun");
    dbs = testutil::MustConnect(cfg);
    jobs = mongo::NewJobConfigStore(dbs.meta_db);
    claims = mongo::NewRunClaimStore(dbs.meta_db);
  }
  void TearDown() override { mongo::Disconnect(dbs); }

  // A worker of its own working directory; `cluster` makes it a member named `name`.
  std::unique_ptr<testutil::Process> StartWorker(const std::string& name, bool cluster) {
    config::Config c = cfg;
    c.worker_http_port = testutil::FreePort();
    auto env = testutil::EnvFor(c);
    if (cluster) {
      env["WORKER_CLUSTER"] = "true";
      env["WORKER_ID"] = name;
    }
    dirs.push_back(std::make_unique<testutil::WorkDir>("rerun-" + name));
    auto worker = std::make_unique<testutil::Process>(kWorker, env, dirs.back()->path());
    EXPECT_TRUE(worker->WaitForOutput("scheduler worker jobs registered", kPatience))
        << worker->Output();
    return worker;
  }
  static std::string Stop(testutil::Process& worker) {
    EXPECT_TRUE(worker.SignalWhenHandled(SIGTERM));
    testutil::ProcessResult res = worker.Wait(kPatience);
    EXPECT_EQ(res.exit_code, 0) << res.output;
    return res.output;
  }

  // A job over storage that hangs its first copy: the first run reaches its time limit, later
  // ones succeed. Due every 2 s, retried once a second after a failure.
  model::JobConfig HangingOnce(const testutil::StalledOnceStorage& storage) {
    model::JobConfig job = model::NewJobConfig("hangs once", "");
    job.enabled = true;
    job.schedule_type = "interval";
    job.schedule_value = "2s";
    job.timeout = "1s";
    job.retries = 1;
    job.retry_delay = "1s";
    EXPECT_OK(testutil::CreateHangingJob(dbs, storage, job));
    return job;
  }
  std::vector<model::JobExecution> ExecutionsOf(const model::ObjectID& job) {
    auto got = testutil::ExecutionsOfJob(dbs, job);
    EXPECT_OK(got);
    return got.ok() ? *got : std::vector<model::JobExecution>();
  }
  // Whether every first attempt of `job` that reached its time limit has a retry that ended,
  // and there is one: the runs the checks judge are over. A due time run after that may still
  // be in flight when the test stops the worker.
  bool RetriesEnded(const model::ObjectID& job) {
    const std::vector<model::JobExecution> all = ExecutionsOf(job);
    int timed_out = 0;
    for (const model::JobExecution& e : all) {
      if (!e.first_attempt_id.IsZero() || e.error_message != kTimedOut) continue;
      ++timed_out;
      const bool ended = std::ranges::any_of(all, [&](const model::JobExecution& retry) {
        return retry.first_attempt_id == e.id && retry.status != "running";
      });
      if (!ended) return false;
    }
    return timed_out > 0;
  }
  // Checks the attempts of `job`'s runs once its worker stopped: every first attempt that
  // reached its time limit (as the storage hangs) has exactly one second attempt, which names it
  // and succeeded; there is at least one. A first attempt the stop cut off failed by the stop
  // and has no retry. Returns the retries.
  std::vector<model::JobExecution> CheckRetriedOnce(const model::ObjectID& job) {
    const std::vector<model::JobExecution> all = ExecutionsOf(job);
    std::map<model::ObjectID, std::vector<model::JobExecution>> retries_of;
    for (const model::JobExecution& e : all) {
      if (!e.first_attempt_id.IsZero()) retries_of[e.first_attempt_id].push_back(e);
    }
    const auto retries_named = [&](const model::ObjectID& first) {
      auto it = retries_of.find(first);
      return it == retries_of.end() ? std::vector<model::JobExecution>() : it->second;
    };
    std::vector<model::JobExecution> retries;
    int timed_out = 0;
    for (const model::JobExecution& e : all) {
      if (!e.first_attempt_id.IsZero() || e.status != "failed") continue;
      EXPECT_EQ(e.attempt, 0);
      const std::vector<model::JobExecution> of = retries_named(e.id);
      if (e.error_message == kStopped) {
        EXPECT_TRUE(of.empty()) << "a run the stop cut off is not retried";
        continue;
      }
      ++timed_out;
      EXPECT_EQ(e.error_message, kTimedOut);
      EXPECT_EQ(of.size(), 1u) << "one retry per failed run, run once";
      if (of.empty()) continue;
      EXPECT_EQ(of[0].attempt, 2);
      EXPECT_EQ(of[0].status, "success") << of[0].error_message;
      EXPECT_EQ(of[0].trigger_type, "schedule");
      retries.push_back(of[0]);
    }
    EXPECT_GE(timed_out, 1);
    EXPECT_EQ(retries.size(), retries_of.size()) << "every retry names a failed first attempt";
    return retries;
  }

  Context ctx;
  config::Config cfg;
  mongo::Databases dbs;
  std::shared_ptr<mongo::JobConfigStore> jobs;
  std::shared_ptr<mongo::RunClaimStore> claims;
  std::vector<std::unique_ptr<testutil::WorkDir>> dirs;
};

// A run that reaches its time limit is run again after the delay, and the second attempt,
// whose copy the storage takes, succeeds.
TEST_F(RerunTest, AFailedRunSucceedsOnItsSecondAttempt) {
  testutil::StalledOnceStorage storage;
  const model::JobConfig job = HangingOnce(storage);
  auto worker = StartWorker("w", false);
  ASSERT_TRUE(Eventually([&] { return RetriesEnded(job.id); }, kPatience)) << worker->Output();
  const std::string output = Stop(*worker);
  EXPECT_NE(output.find("msg=\"scheduled run failed, retrying\" jobID=" + job.id.Hex()),
            std::string::npos)
      << output;
  CheckRetriedOnce(job.id);
}

// Of two members, one runs the failed run's first attempt and one its retry, each by its claim
// of the job, the due time and the attempt.
TEST_F(RerunTest, InAClusterEachAttemptRunsOnce) {
  testutil::StalledOnceStorage storage;
  const model::JobConfig job = HangingOnce(storage);
  auto w1 = StartWorker("w1", true);
  auto w2 = StartWorker("w2", true);
  ASSERT_TRUE(Eventually([&] { return RetriesEnded(job.id); }, kPatience))
      << w1->Output() << w2->Output();
  Stop(*w1);
  Stop(*w2);
  const std::vector<model::JobExecution> retries = CheckRetriedOnce(job.id);
  auto stored = claims->ListForJob(ctx, job.id);
  ASSERT_OK(stored);
  for (const model::JobExecution& retry : retries) {
    int named = 0;
    for (const model::RunClaim& claim : *stored) {
      if (claim.execution_id != retry.id) continue;
      ++named;
      EXPECT_EQ(claim.attempt, 2);
      EXPECT_EQ(claim.runner_id, retry.runner_id);
    }
    EXPECT_EQ(named, 1) << "the retry's claim names its record";
  }
}

// Due times missed while the worker was down are run once at its next start when the last of
// them lies within the job's catch-up window; without a window, or past it, they are not.
TEST_F(RerunTest, MissedDueTimesRunOnceAtTheNextStart) {
  auto add = [&](const std::string& name, const std::string& every, const std::string& catch_up,
                 std::optional<absl::Duration> ran_ago) {
    model::JobConfig job = model::NewJobConfig(name, "sample-handler");
    job.enabled = true;
    job.schedule_type = "interval";
    job.schedule_value = every;
    job.catch_up = catch_up;
    // Scheduled since before the due times it missed: none from before that is ever run.
    job.schedule_since = absl::Now() - absl::Hours(2);
    EXPECT_OK(jobs->Create(ctx, job));
    // As though it last ran then, and no worker ran since.
    if (ran_ago) {
      EXPECT_OK(jobs->UpdateRunState(ctx, job.id, "success", absl::Now() - *ran_ago));
    }
    return job;
  };
  // Runs while the first worker is up, and misses due times while none is.
  const model::JobConfig every = add("every 2s", "2s", "1h", std::nullopt);
  // Missed the due time 30 minutes ago.
  const model::JobConfig within = add("within", "1h", "1h", absl::Minutes(90));
  const model::JobConfig past = add("past the window", "1h", "10m", absl::Minutes(90));
  const model::JobConfig none = add("none", "1h", "none", absl::Minutes(90));

  auto first = StartWorker("first", false);
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& e : ExecutionsOf(every.id)) {
          if (e.status == "success") return true;
        }
        return false;
      },
      kPatience))
      << first->Output();
  ASSERT_TRUE(Eventually([&] { return ExecutionsOf(within.id).size() == 1; }, kPatience));
  Stop(*first);
  auto stored = jobs->GetByID(ctx, every.id);
  ASSERT_TRUE(stored.ok() && stored->has_value() && (*stored)->last_run_at);
  const absl::Time last_run = *(*stored)->last_run_at;
  const size_t before = ExecutionsOf(every.id).size();
  // Its next due time passes with no worker up.
  ASSERT_TRUE(Eventually([&] { return absl::Now() > last_run + absl::Seconds(3); }, kPatience));

  auto second = StartWorker("second", false);
  ASSERT_TRUE(
      second->WaitForOutput("msg=\"running a missed due time\" jobID=" + every.id.Hex(), kPatience))
      << second->Output();
  ASSERT_TRUE(Eventually([&] { return ExecutionsOf(every.id).size() > before; }, kPatience));
  const std::string output = Stop(*second);
  // One catch-up run per start: the first start ran `within`'s, the second nothing of it.
  for (const model::JobConfig* job : {&within, &past, &none, &every}) {
    const std::string line = "msg=\"running a missed due time\" jobID=" + job->id.Hex();
    const bool expected = job == &every;
    EXPECT_EQ(output.find(line) != std::string::npos, expected) << job->name << "\n" << output;
    EXPECT_EQ(output.find(line), output.rfind(line)) << job->name << " caught up once";
  }
  EXPECT_EQ(ExecutionsOf(within.id).size(), 1u);
  EXPECT_TRUE(ExecutionsOf(past.id).empty());
  EXPECT_TRUE(ExecutionsOf(none.id).empty());
}

}  // namespace
}  // namespace sc
