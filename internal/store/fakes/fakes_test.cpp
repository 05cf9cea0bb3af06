// The fakes' own controls, which the stores do not have: failure switches, the write hook and the
// call log's order.
#include "internal/store/fakes/fakes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "pkg/errors/testing.h"
#include "pkg/workpool/gate_test_util.h"

namespace sc::store::fakes {
namespace {

const absl::Time kDue = absl::FromUnixMillis(1714550400000);

model::RunClaim ClaimOf(const model::ObjectID& job) {
  model::RunClaim c;
  c.job_config_id = job;
  c.due_at = kDue;
  c.runner_id = "w";
  c.execution_id = model::ObjectID::New();
  return c;
}

// What each of three claims in a row answers: "won", "lost", or the error's text.
TEST(FailureTest, SwitchesDecideCallsInTurn) {
  const model::ObjectID job = model::ObjectID::New();
  const model::ObjectID other = model::ObjectID::New();
  const std::string key = FakeRunClaims::FailureKey(job, kDue);
  struct Case {
    const char* name;
    std::vector<Failure> failures;  // added in this order
    std::vector<std::string> want;  // the answers of three claims of `job`
    bool stored;                    // the claim is stored at the end
  } cases[] = {
      {"always", {Failure::Always(Error::New("down"))}, {"down", "down", "down"}, false},
      {"once", {Failure::Once(Error::New("down"))}, {"down", "won", "lost"}, true},
      {"for this record",
       {Failure::Always(Error::New("down")).For(key)},
       {"down", "down", "down"},
       false},
      {"for another record",
       {Failure::Always(Error::New("down")).For(FakeRunClaims::FailureKey(other, kDue))},
       {"won", "lost", "lost"},
       true},
      {"after the write",
       {Failure::Once(Error::New("reply lost")).AfterWrite()},
       {"reply lost", "lost", "lost"},
       true},
      {"the first added first",
       {Failure::Once(Error::New("first")), Failure::Always(Error::New("second"))},
       {"first", "second", "second"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunClaims claims(std::make_shared<CallLog>());
    for (const Failure& f : c.failures) claims.Fail("Claim", f);
    std::vector<std::string> got;
    for (int i = 0; i < 3; ++i) {
      Result<bool> won = claims.Claim(Context(), ClaimOf(job));
      got.push_back(won.ok() ? (*won ? "won" : "lost") : won.error().message());
    }
    EXPECT_EQ(got, c.want);
    auto stored = claims.Get(Context(), job, kDue, 1);
    ASSERT_OK(stored);
    EXPECT_EQ(stored->has_value(), c.stored);
    // Every call is in the history with its answer.
    ASSERT_EQ(claims.claim_calls.size(), 3u);
    EXPECT_EQ(claims.ArgsOf(claims.claim_calls, Calls::kSucceeded).size(),
              static_cast<size_t>(std::count(got.begin(), got.end(), "won") +
                                  std::count(got.begin(), got.end(), "lost")));
  }
}

TEST(FailureTest, AnOkErrorSwitchesEveryFailureOfTheOperationOff) {
  FakeRunClaims claims(std::make_shared<CallLog>());
  claims.Fail("Claim", Failure::Always(Error::New("down")));
  claims.Fail("Get", Failure::Always(Error::New("down")));
  claims.FailOn("Claim", Error::New("also down"));
  claims.FailOn("Claim", Error());
  const model::ObjectID job = model::ObjectID::New();
  EXPECT_OK(claims.Claim(Context(), ClaimOf(job)));
  EXPECT_FALSE(claims.Get(Context(), job, kDue, 1).ok()) << "other operations keep theirs";
}

// A write held in the hook leaves the store open: reads go on, and a write begun meanwhile is
// counted as overlapping. The log has each call when it is over.
TEST(WriteHookTest, AHeldWriteLeavesTheStoreOpen) {
  auto log = std::make_shared<CallLog>();
  FakeJobStore jobs(log);
  workpool_testing::Gate entered, release;
  jobs.OnWrite([&](std::string_view op) {
    if (op != "UpdateRunState") return;
    entered.Open();
    EXPECT_TRUE(release.Wait());
  });
  const model::ObjectID id = model::ObjectID::New();
  std::thread held([&] { EXPECT_OK(jobs.UpdateRunState(Context(), id, "success", kDue)); });
  ASSERT_TRUE(entered.Wait());
  EXPECT_OK(jobs.GetByID(Context(), id));
  EXPECT_OK(jobs.UpdateNextRunAt(Context(), id, kDue));
  EXPECT_EQ(jobs.OverlappingWrites(), 1);
  release.Open();
  held.join();
  EXPECT_EQ(log->Calls(), (std::vector<std::string>{"jobs.GetByID", "jobs.UpdateNextRunAt",
                                                    "jobs.UpdateRunState"}));
  EXPECT_OK(jobs.UpdateNextRunAt(Context(), id, std::nullopt));
  EXPECT_EQ(jobs.OverlappingWrites(), 1) << "writes one after another do not overlap";
}

}  // namespace
}  // namespace sc::store::fakes
