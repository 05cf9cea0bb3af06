/*
 * Checks the parsing, counting and JSON of the schedule preview and the execution figures first as
 * plain functions, then through their endpoints over a fake execution store. Time is fixed: the
 * expected buckets and due times follow from kNow, or from a clock that a test sets itself. The
 * endpoint tests answer in a +08:00 zone, so a time written in UTC by mistake would show. Records,
 * call log and failures are set on the fake, which the endpoints reach through the shared deps.
 */
#include "internal/api/router/insights.h"

#include <gtest/gtest.h>

#include "internal/api/router/endpoints.h"
#include "internal/store/fakes/fakes.h"
#include "pkg/errors/testing.h"

namespace sc::router {
namespace {

// A malformed literal is reported with the parser's message but does not stop the caller, which
// goes on with the time returned.
absl::Time At(const char* rfc3339) {
  absl::Time t;
  std::string err;
  EXPECT_TRUE(absl::ParseTime(absl::RFC3339_full, rfc3339, &t, &err)) << err;
  return t;
}

// Half past the hour on purpose: hourly buckets that start on the hour then end after now, and
// half-hour buckets have an edge exactly at now. Changing it shifts nearly all expected values
// below.
const absl::Time kNow = At("2024-05-01T12:30:00Z");

TEST(InsightsTest, QueryRefusalsNameTheParameter) {
  struct Case {
    QueryParams query;
    std::string want;  // empty: accepted
  };
  // The upper limit and its two refused neighbours, 0 and 51, pin the range; an empty count passes
  // as if absent, and "5x" covers digits followed by other text.
  const Case preview[] = {
      {{{"count", {"50"}}}, ""},
      {{{"count", {""}}}, ""},
      {{{"count", {"0"}}}, "invalid count: must be a whole number from 1 to 50"},
      {{{"count", {"51"}}}, "invalid count: must be a whole number from 1 to 50"},
      {{{"count", {"5x"}}}, "invalid count: must be a whole number from 1 to 50"},
  };
  for (const Case& c : preview) {
    auto q = ParsePreviewQuery(c.query);
    // Acceptance maps to the empty string, so one comparison catches a wrong message, an
    // unexpected refusal and an unexpected acceptance.
    EXPECT_EQ(q.ok() ? "" : q.error().message(), c.want);
  }
  // `since` is tried exactly at kNow, which passes, and one second later, which does not. "1d" is
  // refused because Go duration text has no unit for days. From midnight to 12:30 there are 45000
  // seconds, far above the limit of 1000 buckets.
  const Case stats[] = {
      {{{"since", {"2024-05-01T00:00:00+02:00"}}}, ""},
      {{{"since", {"2024-05-01T12:30:00Z"}}}, ""},
      {{}, "invalid since: must be an RFC 3339 time"},
      {{{"since", {"2024-05-01 00:00"}}}, "invalid since: must be an RFC 3339 time"},
      {{{"since", {"2024-05-01T12:30:01Z"}}}, "invalid since: must not be after now"},
      {{{"since", {"2024-05-01T00:00:00Z"}}, {"bucket", {"15m"}}}, ""},
      {{{"since", {"2024-05-01T00:00:00Z"}}, {"bucket", {"0s"}}},
       "invalid bucket: must be a positive duration such as 1h or 15m"},
      {{{"since", {"2024-05-01T00:00:00Z"}}, {"bucket", {"1d"}}},
       "invalid bucket: must be a positive duration such as 1h or 15m"},
      // 750 minutes: 750 buckets of a minute are allowed, of a second far too many.
      {{{"since", {"2024-05-01T00:00:00Z"}}, {"bucket", {"1m"}}}, ""},
      {{{"since", {"2024-05-01T00:00:00Z"}}, {"bucket", {"1s"}}},
       "invalid bucket: more than 1000 buckets from since to now"},
      {{{"since", {"2024-05-01T00:00:00Z"}}, {"jobId", {"nope"}}},
       "invalid jobId: must be a job id"},
  };
  for (const Case& c : stats) {
    auto q = ParseStatsQuery(c.query, kNow);
    EXPECT_EQ(q.ok() ? "" : q.error().message(), c.want);
  }
}

// Starts the run at its creation, so its duration is exactly `took_ms`. A negative value, the
// default, leaves finished_at unset, as for a run still going. The job id stays at its default
// unless the test sets one.
model::JobExecution Exec(const char* created, const char* status, int64_t took_ms = -1) {
  model::JobExecution e;
  e.id = model::ObjectID::New();
  e.created_at = At(created);
  e.status = status;
  e.started_at = e.created_at;
  if (took_ms >= 0) e.finished_at = e.created_at + absl::Milliseconds(took_ms);
  return e;
}

TEST(InsightsTest, CountsEachRunInTheBucketOfItsCreation) {
  StatsQuery q;
  q.since = At("2024-05-01T10:00:00Z");
  q.bucket = absl::Hours(1);
  // The edges matter here: 09:59:59 must be dropped rather than truncated into the first bucket,
  // 10:59:59 still belongs to that bucket, and 11:00:00 opens the next.
  std::vector<model::JobExecution> execs = {
      Exec("2024-05-01T09:59:59Z", "success", 5),  // before the first bucket
      Exec("2024-05-01T10:00:00Z", "success", 100),  Exec("2024-05-01T10:59:59Z", "failed", 300),
      Exec("2024-05-01T10:30:00Z", "success", 200),  Exec("2024-05-01T11:00:00Z", "running"),
      Exec("2024-05-01T12:29:00Z", "success", 7000),
  };
  // Nineteen short runs and the one of 7000 ms make twenty, so the slow run sits just above the
  // 95th percentile.
  for (int i = 0; i < 19; ++i) execs.push_back(Exec("2024-05-01T12:00:00Z", "success", 10));
  const std::vector<StatsBucket> b = CountInBuckets(q, kNow, execs);
  ASSERT_EQ(b.size(), 3u);  // 10:00, 11:00 and 12:00, which reaches past now
  EXPECT_EQ(b[0].start, q.since);
  EXPECT_EQ(b[2].start, At("2024-05-01T12:00:00Z"));
  EXPECT_EQ(std::tie(b[0].success, b[0].failed, b[0].running), std::make_tuple(2, 1, 0));
  // The durations are 100, 200 and 300, given unsorted. The 50th percentile has rank (150+99)/100
  // = 2 and the 95th rank (285+99)/100 = 3. The 300 comes from the failed run, as failures count
  // towards durations too.
  EXPECT_EQ(b[0].p50_ms, 200);
  EXPECT_EQ(b[0].p95_ms, 300);
  // A run still going counts, but has no duration yet.
  EXPECT_EQ(std::tie(b[1].success, b[1].failed, b[1].running), std::make_tuple(0, 0, 1));
  EXPECT_EQ(b[1].p50_ms, std::nullopt);
  // Nearest rank: of twenty durations the 95th percentile is the 19th, the 50th the 10th.
  EXPECT_EQ(b[2].success, 20);
  EXPECT_EQ(b[2].p50_ms, 10);
  EXPECT_EQ(b[2].p95_ms, 10);
  // A 21st duration moves the rank to (1995+99)/100 = 20. Sorted, that is nineteen tens, 7000 and
  // 9000, so the 20th is 7000.
  execs.push_back(Exec("2024-05-01T12:01:00Z", "failed", 9000));
  EXPECT_EQ(CountInBuckets(q, kNow, execs)[2].p95_ms, 7000);

  // The bucket starts at 11:00 UTC and is written as 13:00 in the given zone. It also holds the
  // null percentiles that go with a run still going.
  EXPECT_EQ(StatsJSON({b[1]}, absl::FixedTimeZone(2 * 3600)),
            R"({"buckets":[{"start":"2024-05-01T13:00:00+02:00",)"
            R"("counts":{"success":0,"failed":0,"running":1},"p50Ms":null,"p95Ms":null}]})");
}

// Fills in just the parts of RouterDeps that these two endpoints need here. `execs_` and
// deps_.execution_store are the same object, so records or failures set through `execs_` are what
// the endpoint meets.
class InsightsEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<store::fakes::CallLog>();
    execs_ = std::make_shared<store::fakes::FakeExecutionStore>(log_);
    deps_.execution_store = execs_;
    deps_.clock = [] { return kNow; };
    deps_.zone = absl::FixedTimeZone(8 * 3600);
  }
  // Calls the endpoint function directly, without a server or routing. It passes deps_ as it
  // stands at that moment, so a test may change the clock between calls.
  Answer Get(Answer (*endpoint)(const RouterDeps&, const Call&), QueryParams query) {
    Call call;
    call.query = std::move(query);
    return endpoint(deps_, call);
  }

  std::shared_ptr<store::fakes::CallLog> log_;
  std::shared_ptr<store::fakes::FakeExecutionStore> execs_;
  RouterDeps deps_;
};

TEST_F(InsightsEndpointTest, SchedulePreview) {
  // From 12:30 UTC the next six-hour marks are 18:00 and 00:00 UTC, which are 02:00 and 08:00 on 2
  // May at +08:00.
  Answer a = Get(
      &SchedulePreview,
      {{"scheduleType", {"cron"}}, {"scheduleValue", {"TZ=UTC 0 */6 * * *"}}, {"count", {"2"}}});
  EXPECT_EQ(a.status, 200);
  // In the api's zone, with its offset.
  EXPECT_EQ(a.body, R"({"next":["2024-05-02T02:00:00+08:00","2024-05-02T08:00:00+08:00"]})");

  // Without a count the default of five applies. The interval is counted from now, so the first
  // due time is 13:30 UTC, an hour after kNow, and not the next full hour.
  a = Get(&SchedulePreview, {{"scheduleType", {"interval"}}, {"scheduleValue", {"1h"}}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(
      a.body,
      R"({"next":["2024-05-01T21:30:00+08:00","2024-05-01T22:30:00+08:00",)"
      R"("2024-05-01T23:30:00+08:00","2024-05-02T00:30:00+08:00","2024-05-02T01:30:00+08:00"]})");

  a = Get(&SchedulePreview, {{"scheduleType", {"cron"}}, {"scheduleValue", {"61 * * * *"}}});
  EXPECT_EQ(a.status, 400);
  // Only the start of the message is checked, which leaves the wording of the cron parser's reason
  // free to change.
  EXPECT_TRUE(a.body.starts_with(R"({"error":"invalid scheduleValue: )")) << a.body;
  EXPECT_EQ(Get(&SchedulePreview, {{"count", {"99"}}}).status, 400);
}

// Due times that a change of the clock repeats, or that follow wall times it skipped, are named
// beside the list.
TEST_F(InsightsEndpointTest, SchedulePreviewMarksClockChanges) {
  struct Case {
    absl::Time now;
    const char* value;
    const char* count;
    const char* want;
  };
  // New York sets its clock back at 06:00 UTC on 7 November 2027, so 01:55 comes at 05:55 and
  // again at 06:55 UTC; the hourly schedule lists both and marks both. The daily 01:30 is listed
  // once that day, yet marked. On 14 March 02:30 does not exist, so the next due time is on the
  // 15th and marked afterSkipped. The daily 04:30 is untouched by that change, and its answer has
  // no clockChanges key at all.
  const Case cases[] = {
      {At("2027-11-07T04:30:00Z"), "TZ=America/New_York 55 * * * *", "4",
       R"({"next":["2027-11-07T12:55:00+08:00","2027-11-07T13:55:00+08:00",)"
       R"("2027-11-07T14:55:00+08:00","2027-11-07T15:55:00+08:00"],)"
       R"("clockChanges":[{"at":"2027-11-07T13:55:00+08:00","clockChange":"repeated"},)"
       R"({"at":"2027-11-07T14:55:00+08:00","clockChange":"repeated"}]})"},
      {At("2027-11-07T04:30:00Z"), "TZ=America/New_York 30 1 * * *", "2",
       R"({"next":["2027-11-07T13:30:00+08:00","2027-11-08T14:30:00+08:00"],)"
       R"("clockChanges":[{"at":"2027-11-07T13:30:00+08:00","clockChange":"repeated"}]})"},
      {At("2027-03-14T05:00:00Z"), "TZ=America/New_York 30 2 * * *", "1",
       R"({"next":["2027-03-15T14:30:00+08:00"],)"
       R"("clockChanges":[{"at":"2027-03-15T14:30:00+08:00","clockChange":"afterSkipped"}]})"},
      {At("2027-03-14T05:00:00Z"), "TZ=America/New_York 30 4 * * *", "1",
       R"({"next":["2027-03-14T16:30:00+08:00"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Each case brings its own now, a few hours or less before the change of the clock, in place
    // of the kNow from SetUp.
    deps_.clock = [now = c.now] { return now; };
    Answer a =
        Get(&SchedulePreview,
            {{"scheduleType", {"cron"}}, {"scheduleValue", {c.value}}, {"count", {c.count}}});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, c.want);
  }
}

TEST_F(InsightsEndpointTest, ExecutionStats) {
  model::JobExecution mine = Exec("2024-05-01T12:10:00Z", "success", 40);
  model::JobExecution other = Exec("2024-05-01T12:20:00Z", "failed", 60);
  other.job_config_id = model::ObjectID::New();
  // The third run is from the day before `since` and must not show up in the counts. `mine` keeps
  // the default job id, which sets it apart from `other` in the query by job.
  execs_->execs = {other, mine, Exec("2024-04-30T12:00:00Z", "success", 1)};

  // Now lies exactly one bucket after `since`, so a second bucket starts at now and is empty. In
  // the first, two durations give rank (100+99)/100 = 1 for the 50th percentile, 40 ms, and
  // (190+99)/100 = 2 for the 95th, 60 ms.
  Answer a = Get(&ExecutionStats, {{"since", {"2024-05-01T12:00:00Z"}}, {"bucket", {"30m"}}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body,
            R"({"buckets":[{"start":"2024-05-01T20:00:00+08:00",)"
            R"("counts":{"success":1,"failed":1,"running":0},"p50Ms":40,"p95Ms":60},)"
            R"({"start":"2024-05-01T20:30:00+08:00",)"
            R"("counts":{"success":0,"failed":0,"running":0},"p50Ms":null,"p95Ms":null}]})");

  // No bucket is given, so the default of an hour puts both runs in the same bucket, and only the
  // job filter can account for the missing success.
  a = Get(&ExecutionStats,
          {{"since", {"2024-05-01T12:00:00Z"}}, {"jobId", {other.job_config_id.Hex()}}});
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body.find(R"("counts":{"success":0,"failed":1,"running":0})"), std::string::npos)
      << a.body;

  // Drops the calls logged by the queries above, so that the check for an empty log speaks for the
  // refused query alone.
  log_->Clear();
  EXPECT_EQ(Get(&ExecutionStats, {{"since", {"yesterday"}}}).body,
            R"({"error":"invalid since: must be an RFC 3339 time"})");
  EXPECT_TRUE(log_->Calls().empty()) << "a refused query reads nothing";

  // A failing store gives 500, unlike the 400 of a refused query, and its message reaches the body
  // unchanged.
  execs_->FailOn("CreatedSince", Error::New("server selection timeout"));
  a = Get(&ExecutionStats, {{"since", {"2024-05-01T12:00:00Z"}}});
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, R"({"error":"server selection timeout"})");
}

}  // namespace
}  // namespace sc::router
