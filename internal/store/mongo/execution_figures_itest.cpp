// The read behind the history's figures: executions created since a time, of one job or all,
// with only what the figures count.
#include <gtest/gtest.h>

#include <set>

#include "internal/store/mongo/job_execution_store.h"
#include "internal/testutil/testutil.h"
#include "pkg/errors/testing.h"

namespace sc::mongo {
namespace {

// Stores four executions around one instant and checks both which ids come back and which fields
// are filled. The start of the span is inclusive: a run created exactly at since counts, one a
// millisecond earlier does not.
TEST(JobExecutionStoreTest, CreatedSinceReadsTheSpanWithTimesAndStatusOnly) {
  Databases dbs = testutil::MustConnect(testutil::ServiceConfig("figures"));
  auto store = NewJobExecutionStore(dbs.meta_db);
  const model::ObjectID job_a = model::ObjectID::New(), job_b = model::ObjectID::New();
  const absl::Time since = absl::FromUnixMillis(1700000000000);

  // Fills the text fields on purpose, so that finding them empty below proves that the read left
  // them out. The expected sets are built from the e.id returned here.
  auto add = [&](const model::ObjectID& job, absl::Duration after_since, const char* status) {
    model::JobExecution e;
    e.job_config_id = job;
    e.trigger_type = "schedule";
    e.status = status;
    e.params_snapshot = R"({"big":"parameters"})";
    e.log_text = "a log that the figures never read";
    e.error_message = "and an error";
    e.started_at = since + after_since;
    // Every run lasts 250 ms, the one marked running included, so that one check of the difference
    // fits them all.
    e.finished_at = since + after_since + absl::Milliseconds(250);
    e.created_at = since + after_since;
    EXPECT_OK(store->Create(Context(), e));
    return e.id;
  };
  add(job_a, -absl::Milliseconds(1), "success");  // just before the span
  const model::ObjectID at_start = add(job_a, absl::ZeroDuration(), "failed");
  const model::ObjectID later_a = add(job_a, absl::Hours(2), "success");
  const model::ObjectID later_b = add(job_b, absl::Hours(1), "running");

  struct Case {
    const char* name;
    // No value asks for the runs of all jobs.
    std::optional<model::ObjectID> job;
    std::set<model::ObjectID> want;
  };
  const Case cases[] = {
      {"all jobs", std::nullopt, {at_start, later_a, later_b}},
      {"one job", job_a, {at_start, later_a}},
      {"a job without runs", model::ObjectID::New(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = store->CreatedSince(Context(), since, c.job);
    ASSERT_OK(got);
    std::set<model::ObjectID> ids;
    for (const model::JobExecution& e : *got) {
      ids.insert(e.id);
      EXPECT_FALSE(e.status.empty());
      EXPECT_NE(e.created_at, absl::UnixEpoch());
      // Stops the test before an optional without a value is dereferenced.
      ASSERT_TRUE(e.started_at && e.finished_at);
      EXPECT_EQ(*e.finished_at - *e.started_at, absl::Milliseconds(250));
      EXPECT_TRUE(e.params_snapshot.empty() && e.log_text.empty() && e.error_message.empty())
          << "read more than the figures need";
    }
    // Comparing sets leaves the order of the results open.
    EXPECT_EQ(ids, c.want);
  }
}

}  // namespace
}  // namespace sc::mongo
