/*
 * Runs the built demofill program as a child process against a test database and judges it by exit
 * code, log output and the stored records. The first test runs it twice on one database, so the
 * second run meets the record the first one inserted, changed in between through the store. The
 * second test gives it settings with which it cannot connect.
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
  auto store = mongo::NewJobConfigStore(dbs.meta_db);
  // A job of the same handler key under another name is left alone.
  model::JobConfig other = model::NewJobConfig("synced", "sample-handler");
  // The tool's filter is the name alone; were it the handler key, this record would match and the
  // first run would report matched=1 instead of an upsert.
  ASSERT_OK(store->Create(Context(), other));

  const std::string bin = testutil::BinaryPath("cmd/tools/demofill/demofill");
  auto first = testutil::Run(bin, testutil::EnvFor(cfg), absl::Seconds(30));
  ASSERT_EQ(first.exit_code, 0) << first.output;
  // The id's own quotes are escaped inside the quoted log value. The text stops before the hex
  // digits, which are known only once the record is read back.
  EXPECT_NE(first.output.find("level=INFO msg=\"demofill completed\" matched=0 modified=0 "
                              "upserted=\"ObjectID(\\\""),
            std::string::npos)
      << first.output;

  auto jobs = store->List(Context());
  ASSERT_OK(jobs);
  ASSERT_EQ(jobs->size(), 2u);
  const model::JobConfig* sample = nullptr;
  for (const auto& j : *jobs) {
    if (j.name == "sample-job") sample = &j;
  }
  ASSERT_NE(sample, nullptr);
  EXPECT_NE(first.output.find(sample->id.Hex()), std::string::npos);
  EXPECT_EQ(sample->handler_key, "sample-handler");
  EXPECT_EQ(sample->default_params, R"({"limit":10,"dryRun":true})");
  EXPECT_EQ(sample->schedule_type, "manual");
  EXPECT_EQ(sample->last_status, "idle");
  EXPECT_FALSE(sample->enabled);
  EXPECT_EQ(sample->created_at, sample->updated_at);
  // A copy, since sample points into the list; it is the baseline for the checks after the second
  // run.
  const model::JobConfig before = *sample;

  // An operator enables and runs it; the next run of the tool puts it back.
  ASSERT_OK(store->ToggleEnabled(Context(), before.id, true));
  ASSERT_OK(store->UpdateRunState(Context(), before.id, "failed", absl::Now()));
  auto second = testutil::Run(bin, testutil::EnvFor(cfg), absl::Seconds(30));
  ASSERT_EQ(second.exit_code, 0) << second.output;
  // Even an unchanged job would count as modified, because each run writes a new updated_at.
  EXPECT_NE(second.output.find("matched=1 modified=1 upserted=<nil>"), std::string::npos)
      << second.output;
  auto after = store->GetByID(Context(), before.id);
  ASSERT_TRUE(after.ok() && after->has_value());
  EXPECT_FALSE((*after)->enabled);
  EXPECT_EQ((*after)->last_status, "idle");
  EXPECT_TRUE((*after)->last_run_at.has_value()) << "the last run time stays";
  // created_at is written only on insert, so a run that matches leaves it.
  EXPECT_EQ((*after)->created_at, before.created_at);
  EXPECT_GT((*after)->updated_at, before.updated_at);
  auto untouched = store->GetByID(Context(), other.id);
  EXPECT_EQ((*untouched)->name, "synced");
}

TEST(DemofillTest, ConnectFailureExitsWithStatusOne) {
  config::Config cfg = testutil::ServiceConfig("demofill_bad");
  cfg.mongo_password += "-wrong";
  auto res = testutil::Run(testutil::BinaryPath("cmd/tools/demofill/demofill"),
                           testutil::EnvFor(cfg), absl::Seconds(30));
  EXPECT_EQ(res.exit_code, 1) << res.output;
  EXPECT_NE(res.output.find("level=ERROR msg=\"demofill mongo connect failed\" error="),
            std::string::npos)
      << res.output;

  // The altered password stays in cfg; here only the exit status is checked, not the message.
  cfg.mongo_username = "";
  res = testutil::Run(testutil::BinaryPath("cmd/tools/demofill/demofill"), testutil::EnvFor(cfg),
                      absl::Seconds(30));
  EXPECT_EQ(res.exit_code, 1) << res.output;
}

}  // namespace
}  // namespace sc
