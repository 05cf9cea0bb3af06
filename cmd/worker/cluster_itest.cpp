// Several workers on one meta database (WORKER_CLUSTER=true): ten jobs due every second for
// half a minute run each due time at most once, also after one worker is killed with SIGKILL,
// and every due time that no scheduler overslept; a member follows the jobs' changes; and the
// members read cron expressions in one zone.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <set>

#include "absl/strings/str_cat.h"
#include "internal/store/mongo/job_config_store.h"
#include "internal/store/mongo/job_execution_store.h"
#include "internal/store/mongo/run_claim_store.h"
#include "internal/store/mongo/worker_registry_store.h"
#include "internal/testutil/testutil.h"
#include "pkg/errors/testing.h"

namespace sc {
namespace {

using testutil::Eventually;

// The whole seconds from `from` (rounded up) to `to` (rounded down).
std::vector<absl::Time> Seconds(absl::Time from, absl::Time to) {
  std::vector<absl::Time> out;
  for (int64_t s = absl::ToUnixSeconds(from - absl::Nanoseconds(1)) + 1;
       absl::FromUnixSeconds(s) <= to; ++s) {
    out.push_back(absl::FromUnixSeconds(s));
  }
  return out;
}

TEST(ClusterTest, EveryDueTimeRunsExactlyOnceAlsoWhenAWorkerDies) {
  config::Config cfg = testutil::ServiceConfig("cluster");
  mongo::Databases dbs = testutil::MustConnect(cfg);
  auto jobs = mongo::NewJobConfigStore(dbs.meta_db);
  auto execs = mongo::NewJobExecutionStore(dbs.meta_db);
  auto claims = mongo::NewRunClaimStore(dbs.meta_db);
  const Context ctx;

  constexpr int kJobs = 10;
  std::vector<model::ObjectID> ids;
  for (int i = 0; i < kJobs; ++i) {
    model::JobConfig job = model::NewJobConfig(absl::StrCat("every second ", i), "sample-handler");
    job.enabled = true;
    job.schedule_type = "interval";
    job.schedule_value = "1s";
    ASSERT_OK(jobs->Create(ctx, job));
    ids.push_back(job.id);
  }

  const std::vector<std::string> names = {"w1", "w2", "w3"};
  std::vector<std::unique_ptr<testutil::WorkDir>> dirs;
  std::vector<std::unique_ptr<testutil::Process>> workers;
  for (const std::string& name : names) {
    config::Config c = cfg;
    c.worker_http_port = testutil::FreePort();
    auto env = testutil::EnvFor(c);
    env["WORKER_CLUSTER"] = "true";
    env["WORKER_ID"] = name;
    dirs.push_back(std::make_unique<testutil::WorkDir>("cluster-" + name));
    workers.push_back(std::make_unique<testutil::Process>(testutil::BinaryPath("cmd/worker/worker"),
                                                          env, dirs.back()->path()));
  }
  for (auto& w : workers) {
    ASSERT_TRUE(w->WaitForOutput("msg=\"worker cluster mode\"", absl::Seconds(180))) << w->Output();
  }
  // Every worker has registered every job; due times from here on are seen by all three.
  for (auto& w : workers) {
    ASSERT_TRUE(w->WaitForOutput("scheduler worker jobs registered", absl::Seconds(180)))
        << w->Output();
  }
  const absl::Time all_up = absl::Now() + absl::Seconds(2);

  // The latest due time claimed for the first job.
  auto latest_claim = [&] {
    auto list = claims->ListForJob(ctx, ids[0]);
    return list.ok() && !list->empty() ? list->back().due_at : absl::InfinitePast();
  };
  ASSERT_TRUE(Eventually([&] { return latest_claim() >= all_up + absl::Seconds(15); }));
  const absl::Time killed_at = absl::Now();
  workers[0]->Signal(SIGKILL);
  const testutil::ProcessResult killed = workers[0]->Wait(absl::Seconds(30));
  EXPECT_EQ(killed.signal, SIGKILL);
  ASSERT_TRUE(Eventually([&] { return latest_claim() >= killed_at + absl::Seconds(15); }));
  const absl::Time stopping = absl::Now();
  for (size_t i = 1; i < workers.size(); ++i) {
    ASSERT_TRUE(workers[i]->SignalWhenHandled(SIGTERM));
  }
  std::map<std::string, std::string> outputs;  // of the workers stopped in order
  for (size_t i = 1; i < workers.size(); ++i) {
    testutil::ProcessResult res = workers[i]->Wait(absl::Seconds(120));
    EXPECT_EQ(res.exit_code, 0) << res.output;
    outputs[names[i]] = res.output;
  }
  // Whether `runner` said why a run of its own has no finished record: the record could not be
  // stored, its outcome could not be, or the stop gave up waiting for it. (Store calls can take
  // seconds on a busy machine; what may not happen is a run lost without a word.)
  auto explained = [&](const std::string& runner, bool has_record) {
    const std::string name = testutil::RunnerName(runner);
    if (name == "w1") return true;  // killed: its runs in progress are cut off
    const std::string& out = outputs[name];
    if (!has_record)
      return out.find("msg=\"create scheduled execution failed\"") != std::string::npos;
    return out.find("msg=\"update scheduled execution failed\"") != std::string::npos ||
           out.find("msg=\"scheduler worker shutdown failed\"") != std::string::npos;
  };

  // Runs of due times close to the kill may be lost with the worker that had claimed them;
  // everywhere else each due time has exactly one execution.
  std::vector<absl::Time> must;
  for (absl::Time t : Seconds(all_up, killed_at - absl::Seconds(5))) must.push_back(t);
  for (absl::Time t : Seconds(killed_at + absl::Seconds(1), stopping - absl::Seconds(5))) {
    must.push_back(t);
  }
  ASSERT_GE(must.size(), 20u);
  auto all_execs = execs->List(ctx);
  ASSERT_OK(all_execs);
  std::map<model::ObjectID, model::JobExecution> by_id;
  for (const auto& e : *all_execs) by_id[e.id] = e;
  std::set<std::string> runners;
  for (const model::ObjectID& job : ids) {
    SCOPED_TRACE(job.Hex());
    auto list = claims->ListForJob(ctx, job);
    ASSERT_OK(list) << list.error().message();
    std::map<absl::Time, model::RunClaim> by_due;
    std::set<model::ObjectID> claimed_execs;
    for (const model::RunClaim& c : *list) {
      EXPECT_TRUE(by_due.emplace(c.due_at, c).second) << "two claims of one due time";
      claimed_execs.insert(c.execution_id);
      if (testutil::RunnerName(c.runner_id) == "w1") {
        EXPECT_LT(c.due_at, killed_at + absl::Seconds(1)) << "a claim after the kill";
      }
    }
    // Every run of the job was claimed, by the worker that recorded it.
    size_t runs = 0;
    for (const auto& e : *all_execs) {
      if (e.job_config_id != job) continue;
      ++runs;
      EXPECT_EQ(e.trigger_type, "schedule");
      EXPECT_EQ(claimed_execs.count(e.id), 1u) << "a run without its claim";
      runners.insert(testutil::RunnerName(e.runner_id));
    }
    EXPECT_LE(runs, list->size());
    // Each due time that had to run has its claim and the one execution the claim names, unless
    // every worker's scheduler fell behind past it: a scheduler that wakes after the next due
    // time runs the due time it woke for and skips those it overslept. The sign of that is a claim
    // of an earlier due time made at or after this one.
    size_t ran = 0;
    for (absl::Time due : must) {
      auto c = by_due.find(due);
      if (c == by_due.end()) {
        bool overslept = false;
        for (auto it = by_due.begin(); it != by_due.end() && it->first < due; ++it) {
          overslept = overslept || it->second.claimed_at >= due;
        }
        EXPECT_TRUE(overslept) << "no run of " << absl::FormatTime(due)
                               << " although every claim before it was made in time";
        continue;
      }
      ++ran;
      auto e = by_id.find(c->second.execution_id);
      if (e == by_id.end()) {
        EXPECT_TRUE(explained(c->second.runner_id, false))
            << "no execution for " << absl::FormatTime(due) << " of " << c->second.runner_id;
        continue;
      }
      EXPECT_EQ(e->second.runner_id, c->second.runner_id);
      if (e->second.status != "success") {
        EXPECT_TRUE(e->second.status == "running" && explained(c->second.runner_id, true))
            << e->second.status << " for " << absl::FormatTime(due) << " of "
            << c->second.runner_id;
      }
    }
    EXPECT_GT(ran, 0u);
  }
  for (const std::string& r : runners) {
    EXPECT_TRUE(r == "w1" || r == "w2" || r == "w3") << r;
  }
  mongo::Disconnect(dbs);
}

// A cluster member started without a reload interval follows the changes of the jobs anyway:
// one that read them only at its start would go on firing a job the others stopped.
TEST(ClusterTest, AMemberWithoutAReloadSettingFollowsChanges) {
  config::Config cfg = testutil::ServiceConfig("clusterreload");
  mongo::Databases dbs = testutil::MustConnect(cfg);
  auto jobs = mongo::NewJobConfigStore(dbs.meta_db);
  const Context ctx;
  model::JobConfig job = model::NewJobConfig("stopped later", "sample-handler");
  job.enabled = true;
  job.schedule_type = "interval";
  job.schedule_value = "1s";
  ASSERT_OK(jobs->Create(ctx, job));
  config::Config c = cfg;
  c.worker_http_port = testutil::FreePort();
  auto env = testutil::EnvFor(c);
  env["WORKER_CLUSTER"] = "true";
  env["WORKER_ID"] = "lone";
  testutil::WorkDir dir("cluster-reload");
  testutil::Process worker(testutil::BinaryPath("cmd/worker/worker"), env, dir.path());
  ASSERT_TRUE(worker.WaitForOutput("scheduler worker jobs registered", absl::Seconds(180)))
      << worker.Output();
  EXPECT_NE(worker.Output().find("msg=\"worker reload interval set by cluster mode\" interval=10s"),
            std::string::npos)
      << worker.Output();
  ASSERT_OK(jobs->ToggleEnabled(ctx, job.id, false));
  EXPECT_TRUE(worker.WaitForOutput("msg=\"job schedule reloaded\" jobID=" + job.id.Hex() +
                                       " name=\"stopped later\" change=disabled",
                                   absl::Seconds(180)))
      << worker.Output();
  EXPECT_TRUE(worker.SignalWhenHandled(SIGTERM));
  EXPECT_EQ(worker.Wait(absl::Seconds(180)).exit_code, 0);
  mongo::Disconnect(dbs);
}

// The workers of a cluster read cron expressions in one zone. A worker whose zone has other
// rules than a live member's refuses to start before it registers anything, naming both zones and
// the member; CRON_TIMEZONE puts workers of different TZ in one zone, and names of the same rules
// ("UTC", "Etc/UTC") agree. Each worker publishes its zone in its heartbeat.
TEST(ClusterTest, MembersReadCronInOneZone) {
  struct Member {
    const char* tz;
    const char* cron_timezone;  // null: not set
    const char* published;      // the zone in its heartbeat
  };
  struct Case {
    const char* name;
    Member first, second;
    bool second_starts;
  } cases[] = {
      {"another TZ", {"UTC", nullptr, "UTC"}, {"Asia/Kathmandu", nullptr, ""}, false},
      {"one CRON_TIMEZONE", {"UTC", "UTC", "UTC"}, {"Asia/Kathmandu", "UTC", "UTC"}, true},
      {"names of one zone",
       {"UTC", nullptr, "UTC"},
       {"Asia/Kathmandu", "Etc/UTC", "Etc/UTC"},
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = testutil::ServiceConfig(absl::StrCat("clusterzone", n++));
    mongo::Databases dbs = testutil::MustConnect(cfg);
    auto registry = mongo::NewWorkerRegistryStore(dbs.meta_db);
    const Context ctx;
    auto start = [&](const Member& m, const std::string& id, const testutil::WorkDir& dir) {
      config::Config mc = cfg;
      mc.worker_http_port = testutil::FreePort();
      auto env = testutil::EnvFor(mc);
      env["WORKER_CLUSTER"] = "true";
      env["WORKER_ID"] = id;
      env["TZ"] = m.tz;
      if (m.cron_timezone) env["CRON_TIMEZONE"] = m.cron_timezone;
      return std::make_unique<testutil::Process>(testutil::BinaryPath("cmd/worker/worker"), env,
                                                 dir.path());
    };
    // The zone in the live (unswept) record of the worker named `name`.
    auto published = [&](const std::string& name) -> std::optional<std::string> {
      auto all = registry->ListUnswept(ctx);
      EXPECT_OK(all);
      if (!all.ok()) return std::nullopt;
      for (const mongo::RunnerRecord& r : *all) {
        if (r.name == name) return r.zone;
      }
      return std::nullopt;
    };

    testutil::WorkDir first_dir("zone-first"), second_dir("zone-second");
    auto first = start(c.first, "first", first_dir);
    ASSERT_TRUE(first->WaitForOutput("scheduler worker jobs registered", absl::Seconds(180)))
        << first->Output();
    EXPECT_EQ(published("first"), c.first.published);
    auto second = start(c.second, "second", second_dir);
    if (c.second_starts) {
      ASSERT_TRUE(second->WaitForOutput("scheduler worker jobs registered", absl::Seconds(180)))
          << second->Output();
      EXPECT_EQ(published("second"), c.second.published);
      EXPECT_TRUE(second->SignalWhenHandled(SIGTERM));
      EXPECT_EQ(second->Wait(absl::Seconds(180)).exit_code, 0);
    } else {
      const testutil::ProcessResult res = second->Wait(absl::Seconds(180));
      EXPECT_EQ(res.exit_code, 1) << res.output;
      EXPECT_EQ(testutil::CountLines(res.output,
                                     {"level=ERROR",
                                      "msg=\"cron zone differs from a live worker's: "
                                      "not starting\"",
                                      "zone=Asia/Kathmandu", "otherZone=UTC", "otherWorker=first"}),
                1u)
          << res.output;
      EXPECT_EQ(res.output.find("scheduler worker jobs registered"), std::string::npos);
      // Refused: nothing of it stands in the next one's way.
      EXPECT_EQ(published("second"), std::nullopt);
    }
    EXPECT_TRUE(first->SignalWhenHandled(SIGTERM));
    EXPECT_EQ(first->Wait(absl::Seconds(180)).exit_code, 0);
    mongo::Disconnect(dbs);
  }
}

}  // namespace
}  // namespace sc
