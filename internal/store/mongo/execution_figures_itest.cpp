// The read behind the history's figures: executions created since a time, of one job or all,
// with only what the figures count.
#include <gtest/gtest.h>

#include <set>

#include "internal/store/mongo/job_execution_store.h"
#include "internal/testutil/testutil.h"
#include "pkg/errors/testing.h"

namespace sc::mongo {
namespace {

TEST(JobExecutionStoreTest, CreatedSinceReadsTheSpanWithTimesAndStatusOnly) {
  Databases dbs = testutil::MustConnect(testutil::ServiceConfig("figures"));
  auto store = NewJobExecutionStore(dbs.MetaDB);
  const model::ObjectID job_a = model::ObjectID::New(), job_b = model::ObjectID::New();
  // Whole milliseconds, the resolution of a BSON date, so the offsets below survive storage
  // exactly and one millisecond is enough to fall outside the span.
  const absl::Time since = absl::FromUnixMillis(1700000000000);

  // Stores one execution that starts and is created at the given offset from `since` and finishes
  // 250 ms later, whatever its status. The id is taken after Create has returned, and the cases
  // compare the ids read back with it.
  auto add = [&](const model::ObjectID& job, absl::Duration after_since, const char* status) {
    model::JobExecution e;
    e.JobConfigID = job;
    e.TriggerType = "schedule";
    e.Status = status;
    e.ParamsSnapshot = R"({"big":"parameters"})";
    e.LogText = "a log that the figures never read";
    e.ErrorMessage = "and an error";
    e.StartedAt = since + after_since;
    e.FinishedAt = since + after_since + absl::Milliseconds(250);
    e.CreatedAt = since + after_since;
    EXPECT_OK(store->Create(Context(), e));
    return e.ID;
  };
  add(job_a, -absl::Milliseconds(1), "success");  // just before the span
  // Created exactly at `since` and wanted in the results: the start of the span is inclusive.
  const model::ObjectID at_start = add(job_a, absl::ZeroDuration(), "failed");
  const model::ObjectID later_a = add(job_a, absl::Hours(2), "success");
  // Even this running record has a finish time, because `add` sets one for each record; the check
  // of both times below relies on that.
  const model::ObjectID later_b = add(job_b, absl::Hours(1), "running");

  struct Case {
    const char* name;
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
    // A set, since the order of the results is not under test here.
    std::set<model::ObjectID> ids;
    for (const model::JobExecution& e : *got) {
      ids.insert(e.ID);
      EXPECT_FALSE(e.Status.empty());
      EXPECT_NE(e.CreatedAt, absl::UnixEpoch());
      // Stops the test before the next line would dereference an absent time.
      ASSERT_TRUE(e.StartedAt && e.FinishedAt);
      EXPECT_EQ(*e.FinishedAt - *e.StartedAt, absl::Milliseconds(250));
      // All three texts were stored non-empty, so finding them empty shows that the read left them
      // out.
      EXPECT_TRUE(e.ParamsSnapshot.empty() && e.LogText.empty() && e.ErrorMessage.empty())
          << "read more than the figures need";
    }
    EXPECT_EQ(ids, c.want);
  }
}

}  // namespace
}  // namespace sc::mongo
