// The missed-run rule against the test database: a job whose due time passed `missedAfter` ago
// without a run raises one alert per silence; a run since, a job without the rule, a disabled or
// manual job, and a due time not yet that old raise none.
#include <gtest/gtest.h>

#include <string>

#include "absl/strings/str_cat.h"
#include "internal/alerts/missed_runs.h"
#include "internal/store/mongo/alert_outbox_store.h"
#include "internal/store/mongo/job_config_store.h"
#include "internal/store/mongo/job_execution_store.h"
#include "internal/testutil/testutil.h"
#include "pkg/errors/testing.h"

namespace sc::alerts {
namespace {

class MissedRunsTest : public ::testing::Test {
 public:
  void SetUp() override {
    static int tests = 0;
    dbs = testutil::MustConnect(testutil::ServiceConfig(absl::StrCat("missed", ++tests)));
    jobs = mongo::NewJobConfigStore(dbs.meta_db);
    execs = mongo::NewJobExecutionStore(dbs.meta_db);
    outbox = mongo::NewAlertOutboxStore(dbs.meta_db);
    missed = std::make_unique<MissedRuns>(jobs, execs, outbox, OutcomeRules{}, absl::UTCTimeZone(),
                                          std::make_shared<log::Logger>([](std::string_view) {}),
                                          nullptr);
  }
  void TearDown() override { mongo::Disconnect(dbs); }

  model::JobConfig AddJob(const std::string& name, const std::string& type,
                          const std::string& value, const std::string& alerts,
                          bool enabled = true) {
    model::JobConfig job = model::NewJobConfig(name, "sample-handler");
    job.enabled = enabled;
    job.schedule_type = type;
    job.schedule_value = value;
    job.alerts = alerts;
    EXPECT_OK(jobs->Create(ctx, job));
    // As stored: the store stamps the times itself.
    auto stored = jobs->GetByID(ctx, job.id);
    EXPECT_TRUE(stored.ok() && stored->has_value());
    return stored.ok() && stored->has_value() ? **stored : job;
  }
  std::optional<model::AlertEntry> AlertOf(const model::JobConfig& job) {
    auto got = outbox->Get(
        ctx, absl::StrCat(job.id.Hex(), ":missed_run:", absl::ToUnixMillis(job.updated_at)));
    EXPECT_OK(got);
    return got.ok() ? *got : std::nullopt;
  }

  Context ctx;
  mongo::Databases dbs;
  std::shared_ptr<mongo::JobConfigStore> jobs;
  std::shared_ptr<mongo::JobExecutionStore> execs;
  std::shared_ptr<mongo::AlertOutboxStore> outbox;
  std::unique_ptr<MissedRuns> missed;
};

TEST_F(MissedRunsTest, ASilentJobPastItsGraceRaisesOneAlert) {
  const std::string rule = R"({"missedAfter":"5m"})";
  const model::JobConfig interval = AddJob("every minute", "interval", "1m", rule);
  // An hourly cron job due half an hour from now, so that its first due time never falls in the
  // interval job's window below, whatever the time of day the test runs at.
  const int minute = static_cast<int>((absl::ToUnixSeconds(absl::Now()) / 60 + 30) % 60);
  const model::JobConfig cron = AddJob("hourly", "cron", absl::StrCat(minute, " * * * *"), rule);
  const model::JobConfig ran = AddJob("ran", "interval", "1m", rule);
  const model::JobConfig no_rule = AddJob("no rule", "interval", "1m", "");
  const model::JobConfig off = AddJob("off", "interval", "1m", rule, false);
  const model::JobConfig manual = AddJob("manual", "manual", "", rule);
  model::JobExecution exec;
  exec.job_config_id = ran.id;
  exec.status = "running";
  exec.created_at = ran.updated_at + absl::Seconds(61);
  ASSERT_OK(execs->Create(ctx, exec));

  // One interval and five minutes after the last write: not yet, then the interval job is late.
  const absl::Time t = interval.updated_at;
  EXPECT_EQ(missed->Pass(ctx, t + absl::Minutes(6) - absl::Seconds(1)), 0);
  EXPECT_EQ(missed->Pass(ctx, t + absl::Minutes(6) + absl::Seconds(1)), 1);
  const std::optional<model::AlertEntry> alert = AlertOf(interval);
  ASSERT_TRUE(alert.has_value());
  EXPECT_EQ(alert->kind, kAlertMissedRun);
  EXPECT_EQ(alert->job_name, "every minute");
  EXPECT_TRUE(alert->execution_id.IsZero());
  // The cron job's first due time is the next time at its minute: late only five minutes after.
  absl::Time next_hour = absl::FromUnixSeconds(
      (absl::ToUnixSeconds(cron.updated_at) / 3600) * 3600 + static_cast<int64_t>(minute) * 60);
  if (next_hour <= cron.updated_at) next_hour += absl::Hours(1);
  EXPECT_EQ(missed->Pass(ctx, next_hour + absl::Minutes(5) - absl::Seconds(1)), 0);
  EXPECT_EQ(missed->Pass(ctx, next_hour + absl::Minutes(6)), 1);
  EXPECT_TRUE(AlertOf(cron).has_value());
  // Still silent later: the same silence raises nothing more.
  EXPECT_EQ(missed->Pass(ctx, next_hour + absl::Hours(3)), 0);

  for (const model::JobConfig& quiet : {ran, no_rule, off, manual}) {
    SCOPED_TRACE(quiet.name);
    EXPECT_FALSE(AlertOf(quiet).has_value());
  }
}

}  // namespace
}  // namespace sc::alerts
