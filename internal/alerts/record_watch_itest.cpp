// The rules watched from the records, evaluated as the api's chore does against the test
// database: a run going past its job's bound or its usual duration raises one alert, however
// often the chore passes; a job without a success within its window raises one per silence, and
// a success starts a new one.
#include <gtest/gtest.h>

#include <string>

#include "absl/strings/str_cat.h"
#include "internal/alerts/record_watch.h"
#include "internal/alerts/watch_rules.h"
#include "internal/store/mongo/alert_outbox_store.h"
#include "internal/store/mongo/job_config_store.h"
#include "internal/store/mongo/job_execution_store.h"
#include "internal/testutil/testutil.h"
#include "pkg/errors/testing.h"

namespace sc::alerts {
namespace {

class RecordWatchTest : public ::testing::Test {
 public:
  void SetUp() override {
    static int tests = 0;
    dbs = testutil::MustConnect(testutil::ServiceConfig(absl::StrCat("watch", ++tests)));
    jobs = mongo::NewJobConfigStore(dbs.meta_db);
    execs = mongo::NewJobExecutionStore(dbs.meta_db);
    outbox = mongo::NewAlertOutboxStore(dbs.meta_db);
  }
  void TearDown() override { mongo::Disconnect(dbs); }

  RecordWatch Watch(WatchRules defaults = {}) {
    return RecordWatch(jobs, execs, outbox, OutcomeRules{}, defaults,
                       std::make_shared<log::Logger>([](std::string_view) {}), nullptr);
  }
  model::JobConfig AddJob(const std::string& name, const std::string& alerts, bool enabled) {
    model::JobConfig job = model::NewJobConfig(name, "sample-handler");
    job.enabled = enabled;
    job.schedule_type = "interval";
    job.schedule_value = "1h";
    job.alerts = alerts;
    EXPECT_OK(jobs->Create(ctx, job));
    auto stored = jobs->GetByID(ctx, job.id);
    EXPECT_TRUE(stored.ok() && stored->has_value());
    return stored.ok() && stored->has_value() ? **stored : job;
  }
  model::JobExecution AddRun(const model::JobConfig& job, const std::string& status,
                             absl::Time started, absl::Duration took) {
    model::JobExecution e;
    e.job_config_id = job.id;
    e.trigger_type = "schedule";
    e.status = status;
    e.created_at = started;
    e.started_at = started;
    if (status != "running") {
      e.finished_at = started + took;
      e.duration_ms = absl::ToInt64Milliseconds(took);
    }
    EXPECT_OK(execs->Create(ctx, e));
    return e;
  }
  std::vector<model::AlertEntry> AlertsOf(const model::JobConfig& job) {
    auto got = outbox->List(ctx, job.id, 50);
    EXPECT_OK(got);
    return got.ok() ? *got : std::vector<model::AlertEntry>{};
  }

  Context ctx;
  mongo::Databases dbs;
  std::shared_ptr<mongo::JobConfigStore> jobs;
  std::shared_ptr<mongo::JobExecutionStore> execs;
  std::shared_ptr<mongo::AlertOutboxStore> outbox;
};

TEST_F(RecordWatchTest, ARunGoingTooLongRaisesOneAlert) {
  const absl::Time now = absl::Now();
  const model::JobConfig bounded = AddJob("bounded", R"({"longerThan":"30m"})", true);
  const model::JobConfig usual = AddJob("usual", R"({"longerThanUsual":3})", false);
  const model::JobConfig young = AddJob("young", R"({"longerThanUsual":3})", true);
  const model::JobConfig quiet = AddJob("quiet", "", true);
  const model::JobConfig by_default = AddJob("by default", "", true);
  // Past its bound, and one of the same job still within it.
  const model::JobExecution late = AddRun(bounded, "running", now - absl::Minutes(31), {});
  AddRun(bounded, "running", now - absl::Minutes(29), {});
  // Usually ten minutes (one odd hour aside): forty minutes is past three times that, even for
  // a disabled job whose run goes on.
  for (int i = 0; i < 4; ++i) {
    AddRun(usual, "success", now - absl::Hours(10 - i),
           i == 1 ? absl::Hours(1) : absl::Minutes(10));
  }
  AddRun(usual, "failed", now - absl::Hours(2), absl::Hours(5));  // a failure is no measure
  const model::JobExecution slow = AddRun(usual, "running", now - absl::Minutes(40), {});
  // Two successes are too few to know what is usual.
  AddRun(young, "success", now - absl::Hours(3), absl::Seconds(1));
  AddRun(young, "success", now - absl::Hours(2), absl::Seconds(1));
  AddRun(young, "running", now - absl::Hours(1), {});
  AddRun(quiet, "running", now - absl::Hours(30), {});
  const model::JobExecution global = AddRun(by_default, "running", now - absl::Hours(3), {});

  WatchRules defaults;
  defaults.longer_than = absl::Hours(2);
  RecordWatch watch = Watch(defaults);
  // "quiet" keeps the global default as well: both its run and the one of "by default" are past
  // two hours.
  EXPECT_EQ(watch.Pass(ctx, now), 4);
  EXPECT_EQ(watch.Pass(ctx, now + absl::Seconds(30)), 0) << "once per run";
  for (const auto& [job, run] :
       {std::pair{bounded, late}, std::pair{usual, slow}, std::pair{by_default, global}}) {
    SCOPED_TRACE(job.name);
    const auto alerts = AlertsOf(job);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].key, absl::StrCat(run.id.Hex(), ":long_running"));
    EXPECT_EQ(alerts[0].kind, kAlertLongRunning);
  }
  EXPECT_EQ(AlertsOf(quiet).size(), 1u);
  EXPECT_TRUE(AlertsOf(young).empty());

  // Without the global default, only the jobs' own rules apply.
  EXPECT_EQ(Watch().Pass(ctx, now + absl::Seconds(30)), 0);
}

TEST_F(RecordWatchTest, AJobWithoutASuccessRaisesOneAlertPerSilence) {
  const model::JobConfig job = AddJob("daily", R"({"successWithin":"24h"})", true);
  const model::JobConfig off = AddJob("off", R"({"successWithin":"24h"})", false);
  const model::JobConfig fine = AddJob("fine", R"({"successWithin":"24h"})", true);
  const absl::Time start = *job.schedule_since;
  AddRun(fine, "success", start + absl::Hours(20), absl::Minutes(1));
  RecordWatch watch = Watch();

  EXPECT_EQ(watch.Pass(ctx, start + absl::Hours(23)), 0) << "within the first day";
  // Failures do not count as a sign of life.
  AddRun(job, "failed", start + absl::Hours(23), absl::Minutes(1));
  EXPECT_EQ(watch.Pass(ctx, start + absl::Hours(24) + absl::Seconds(1)), 1);
  EXPECT_EQ(watch.Pass(ctx, start + absl::Hours(40)), 0) << "the same silence";
  auto alerts = AlertsOf(job);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].key, absl::StrCat(job.id.Hex(), ":no_success:", absl::ToUnixMillis(start)));
  EXPECT_TRUE(AlertsOf(off).empty());
  EXPECT_TRUE(AlertsOf(fine).empty());

  // A success ends the silence; a day after it a new one raises a new alert.
  const model::JobExecution ok = AddRun(job, "success", start + absl::Hours(41), absl::Minutes(1));
  EXPECT_EQ(watch.Pass(ctx, start + absl::Hours(60)), 1) << "a day after the other's success";
  EXPECT_EQ(AlertsOf(fine).size(), 1u);
  EXPECT_EQ(AlertsOf(job).size(), 1u);
  EXPECT_EQ(watch.Pass(ctx, *ok.finished_at + absl::Hours(24) + absl::Seconds(1)), 1);
  alerts = AlertsOf(job);
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0].key,
            absl::StrCat(job.id.Hex(), ":no_success:", absl::ToUnixMillis(*ok.finished_at)));
}

}  // namespace
}  // namespace sc::alerts
