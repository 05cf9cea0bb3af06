// Alerts through the worker binary: a web-hook receiver of the test's own gets one signed alert
// per failed run from a cluster of two workers, and an alert whose send was cut off by a SIGKILL
// arrives once after the restart.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "internal/alerts/channel.h"
#include "internal/alerts/webhook_receiver_test_util.h"
#include "internal/store/mongo/alert_channel_store.h"
#include "internal/store/mongo/alert_outbox_store.h"
#include "internal/store/mongo/job_config_store.h"
#include "internal/store/mongo/job_execution_store.h"
#include "internal/testutil/hanging_job.h"
#include "internal/testutil/testutil.h"
#include "pkg/errors/testing.h"

namespace sc {
namespace {

using testutil::Eventually;

constexpr absl::Duration kPatience = absl::Seconds(180);
constexpr char kSecret[] = "hook-secret";

class WorkerAlertsTest : public ::testing::Test {
 public:
  void SetUp() override {
    static int tests = 0;
    cfg = testutil::ServiceConfig(absl::StrCat("walerts", ++tests));
    dbs = testutil::MustConnect(cfg);
    jobs = mongo::NewJobConfigStore(dbs.meta_db);
    execs = mongo::NewJobExecutionStore(dbs.meta_db);
    outbox = mongo::NewAlertOutboxStore(dbs.meta_db);
    model::AlertChannel ch;
    ch.name = "receiver";
    ch.kind = alerts::kWebhook;
    ch.url = receiver.url();
    ch.secret = kSecret;
    ASSERT_OK(mongo::NewAlertChannelStore(dbs.meta_db)->Create(ctx, ch));
    // A run of a handler nobody registered fails at once, every second.
    job = model::NewJobConfig("failing every second", "no-such-handler");
    job.enabled = true;
    job.schedule_type = "interval";
    job.schedule_value = "1s";
    ASSERT_OK(jobs->Create(ctx, job));
    watched.insert(job.id);
  }
  void TearDown() override { mongo::Disconnect(dbs); }

  std::unique_ptr<testutil::Process> StartWorker(const std::string& name, bool cluster,
                                                 const std::map<std::string, std::string>& extra) {
    config::Config c = cfg;
    c.worker_http_port = testutil::FreePort();
    auto env = testutil::EnvFor(c);
    env["WORKER_ID"] = name;
    if (cluster) env["WORKER_CLUSTER"] = "true";
    env["ALERTS_GROUP_WINDOW"] = "0s";
    for (const auto& [k, v] : extra) env[k] = v;
    dirs.push_back(std::make_unique<testutil::WorkDir>("walerts-" + name));
    return std::make_unique<testutil::Process>(testutil::BinaryPath("cmd/worker/worker"), env,
                                               dirs.back()->path());
  }
  // The failed runs of the test's jobs, those that a worker finished and those that a worker
  // marked failed for a killed one.
  std::vector<model::JobExecution> Failed() {
    std::vector<model::JobExecution> out;
    auto all = execs->List(ctx);
    EXPECT_OK(all);
    if (!all.ok()) return out;
    for (const auto& e : *all) {
      if (watched.count(e.job_config_id) != 0 && e.status == "failed") out.push_back(e);
    }
    return out;
  }
  // How many runs of `of` read "running"; -1 when the records cannot be read.
  int Running(const std::set<model::ObjectID>& of) {
    auto all = execs->List(ctx);
    if (!all.ok()) return -1;
    int n = 0;
    for (const auto& e : *all) n += of.count(e.job_config_id) != 0 && e.status == "running";
    return n;
  }
  static std::string KeyOf(const model::JobExecution& e) {
    return absl::StrCat(e.id.Hex(), ":", model::kAlertRunFailed);
  }
  void StopJobs() {
    for (const model::ObjectID& id : watched) ASSERT_OK(jobs->ToggleEnabled(ctx, id, false));
  }
  // Every alert the receiver got was signed with the channel's secret.
  void ExpectSigned() {
    for (const auto& got : receiver.Got()) {
      EXPECT_EQ(got.signature, alerts::WebhookSignature(kSecret, got.timestamp, got.body))
          << got.body;
    }
  }
  // Waits until every failed run's alert was answered by the receiver, then checks that each
  // was answered once and that nothing else came.
  void ExpectOneAlertPerFailedRun() {
    ASSERT_TRUE(Eventually(
        [&] {
          const auto answered = receiver.AnsweredByKey();
          for (const auto& e : Failed()) {
            if (answered.count(KeyOf(e)) == 0) return false;
          }
          return true;
        },
        kPatience));
    std::set<std::string> keys;
    for (const auto& e : Failed()) keys.insert(KeyOf(e));
    for (const auto& [key, n] : receiver.AnsweredByKey()) {
      EXPECT_EQ(n, 1) << key;
      EXPECT_EQ(keys.count(key), 1U) << key << " is no failed run's alert";
    }
  }

  testutil::ProcessResult Stop(testutil::Process& worker) {
    EXPECT_TRUE(worker.SignalWhenHandled(SIGTERM));
    return worker.Wait(kPatience);
  }

  Context ctx;
  config::Config cfg;
  mongo::Databases dbs;
  std::shared_ptr<mongo::JobConfigStore> jobs;
  std::shared_ptr<mongo::JobExecutionStore> execs;
  std::shared_ptr<mongo::AlertOutboxStore> outbox;
  alerts::testing::WebhookReceiver receiver;
  model::JobConfig job;
  std::set<model::ObjectID> watched;
  std::vector<std::unique_ptr<testutil::WorkDir>> dirs;
};

TEST_F(WorkerAlertsTest, TwoWorkersSendOneSignedAlertPerFailedRun) {
  auto w1 = StartWorker("w1", true, {});
  auto w2 = StartWorker("w2", true, {});
  ASSERT_TRUE(receiver.WaitFor(4, kPatience)) << w1->Output() << w2->Output();
  for (auto* w : {w1.get(), w2.get()}) {
    const testutil::ProcessResult res = Stop(*w);
    EXPECT_EQ(res.exit_code, 0) << res.output;
  }
  // The alert of every failed run was in the outbox before its outcome was written, even where
  // the stop came before its send.
  for (const auto& e : Failed()) {
    auto entry = outbox->Get(ctx, KeyOf(e));
    ASSERT_OK(entry);
    EXPECT_TRUE(entry->has_value()) << KeyOf(e);
  }
  // A worker that runs nothing delivers what is left.
  StopJobs();
  auto w3 = StartWorker("w3", false, {});
  ExpectOneAlertPerFailedRun();
  ExpectSigned();
  EXPECT_EQ(Stop(*w3).exit_code, 0);
}

// Also the runs that the kill left "running", which the restart marks failed, raise their alerts.
TEST_F(WorkerAlertsTest, AnAlertCutOffByAKillArrivesOnceAfterTheRestart) {
  testutil::StalledStorage storage;
  model::JobConfig hanging = model::NewJobConfig("hanging", "s3-migrate");
  hanging.enabled = true;
  hanging.schedule_type = "interval";
  hanging.schedule_value = "1s";
  ASSERT_OK(testutil::CreateHangingJob(dbs, storage, hanging));
  watched.insert(hanging.id);
  receiver.HoldFirst();
  const std::map<std::string, std::string> lease = {{"ALERTS_CLAIM_LEASE", "2s"}};
  auto w1 = StartWorker("killed", false, lease);
  // The first failed run's outcome is written and its send is under way.
  ASSERT_TRUE(receiver.WaitFor(1, kPatience)) << w1->Output();
  ASSERT_TRUE(Eventually([&] { return Running({hanging.id}) > 0; }, kPatience));
  w1->Signal(SIGKILL);
  EXPECT_EQ(w1->Wait(kPatience).signal, SIGKILL);
  receiver.Release();
  const std::string cut_off = receiver.Got()[0].idempotency_key;

  StopJobs();
  // Under the same name: its start marks failed what the killed one left running. Until it has,
  // a run whose alert was queued before the kill may still read "running" (the alert goes into
  // the outbox before the outcome), and the alerts of the failed runs alone prove nothing.
  auto w2 = StartWorker("killed", false, lease);
  ASSERT_TRUE(Eventually([&] { return Running(watched) == 0; }, kPatience)) << w2->Output();
  ExpectOneAlertPerFailedRun();
  ExpectSigned();
  const auto answered = receiver.AnsweredByKey();
  ASSERT_EQ(answered.count(cut_off), 1U) << "the alert whose send was cut off never arrived";
  EXPECT_EQ(answered.at(cut_off), 1);
  bool hanging_alerted = false;
  for (const auto& e : Failed()) hanging_alerted |= e.job_config_id == hanging.id;
  EXPECT_TRUE(hanging_alerted) << "no run was left running by the kill";
  EXPECT_EQ(Stop(*w2).exit_code, 0);
}

}  // namespace
}  // namespace sc
