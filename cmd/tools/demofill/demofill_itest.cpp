/*
 * Runs the built demofill binary as a child process and checks what it logs and what it leaves in
 * the job store. One test runs it twice and changes the sample job in between, to show which
 * fields a rerun resets and which it keeps. The other gives it credentials that do not work and
 * expects exit status 1. The store here and the child process share one configuration, which the
 * child receives through its environment.
 */
#include <gtest/gtest.h>

#include "internal/store/mongo/job_config_store.h"
#include "internal/testutil/testutil.h"
#include "pkg/errors/testing.h"

namespace sc {
namespace {

TEST(DemofillTest, UpsertsSampleJobAndReports) {
  config::Config cfg = testutil::ServiceConfig("demofill");
  mongo::Databases dbs = testutil::MustConnect(cfg);
  auto store = mongo::NewJobConfigStore(dbs.MetaDB);
  // A job of the same handler key under another name is left alone.
  model::JobConfig other = model::NewJobConfig("synced", "sample-handler");
  ASSERT_OK(store->Create(Context(), other));

  const std::string bin = testutil::BinaryPath("cmd/tools/demofill/demofill");
  auto first = testutil::Run(bin, testutil::EnvFor(cfg), absl::Seconds(30));
  ASSERT_EQ(first.exitCode, 0) << first.output;
  // The needle stops right after the opening quote of the ObjectID, whose digits differ from run
  // to run; they are compared with the stored record below.
  EXPECT_NE(first.output.find("level=INFO msg=\"demofill completed\" matched=0 modified=0 "
                              "upserted=\"ObjectID(\\\""),
            std::string::npos)
      << first.output;

  auto jobs = store->List(Context());
  ASSERT_OK(jobs);
  ASSERT_EQ(jobs->size(), 2u);
  const model::JobConfig* sample = nullptr;
  for (const auto& j : *jobs) {
    if (j.Name == "sample-job") sample = &j;
  }
  ASSERT_NE(sample, nullptr);
  EXPECT_NE(first.output.find(sample->ID.Hex()), std::string::npos);
  EXPECT_EQ(sample->HandlerKey, "sample-handler");
  EXPECT_EQ(sample->DefaultParams, R"({"limit":10,"dryRun":true})");
  EXPECT_EQ(sample->ScheduleType, "manual");
  EXPECT_EQ(sample->LastStatus, "idle");
  EXPECT_FALSE(sample->Enabled);
  EXPECT_EQ(sample->CreatedAt, sample->UpdatedAt);
  // A copy of the record as the first run left it, the baseline for the two time checks after the
  // second run.
  const model::JobConfig before = *sample;

  // An operator enables and runs it; the next run of the tool puts it back.
  ASSERT_OK(store->ToggleEnabled(Context(), before.ID, true));
  ASSERT_OK(store->UpdateRunState(Context(), before.ID, "failed", absl::Now()));
  auto second = testutil::Run(bin, testutil::EnvFor(cfg), absl::Seconds(30));
  ASSERT_EQ(second.exitCode, 0) << second.output;
  // The job exists now, so the upsert matches it and inserts nothing; it counts as modified
  // because the enabled flag, the status and the update time differ.
  EXPECT_NE(second.output.find("matched=1 modified=1 upserted=<nil>"), std::string::npos)
      << second.output;
  auto after = store->GetByID(Context(), before.ID);
  ASSERT_TRUE(after.ok() && after->has_value());
  EXPECT_FALSE((*after)->Enabled);
  EXPECT_EQ((*after)->LastStatus, "idle");
  EXPECT_TRUE((*after)->LastRunAt.has_value()) << "the last run time stays";
  EXPECT_EQ((*after)->CreatedAt, before.CreatedAt);
  EXPECT_GT((*after)->UpdatedAt, before.UpdatedAt);
  auto untouched = store->GetByID(Context(), other.ID);
  EXPECT_EQ((*untouched)->Name, "synced");
}

TEST(DemofillTest, ConnectFailureExitsWithStatusOne) {
  config::Config cfg = testutil::ServiceConfig("demofill_bad");
  cfg.MongoPassword += "-wrong";
  auto res = testutil::Run(testutil::BinaryPath("cmd/tools/demofill/demofill"),
                           testutil::EnvFor(cfg), absl::Seconds(30));
  EXPECT_EQ(res.exitCode, 1) << res.output;
  EXPECT_NE(res.output.find("level=ERROR msg=\"demofill mongo connect failed\" error="),
            std::string::npos)
      << res.output;

  // Without a user name only the exit status is checked, not the message.
  cfg.MongoUsername = "";
  res = testutil::Run(testutil::BinaryPath("cmd/tools/demofill/demofill"), testutil::EnvFor(cfg),
                      absl::Seconds(30));
  EXPECT_EQ(res.exitCode, 1) << res.output;
}

}  // namespace
}  // namespace sc
