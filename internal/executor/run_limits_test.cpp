#include "internal/executor/run_limits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "pkg/errors/testing.h"

namespace sc::executor {
namespace {

TEST(ParseRunLimitsTest, Table) {
  struct Case {
    const char* text;
    RunLimitValues want;
    std::vector<std::string> problems;
  };
  const Case cases[] = {
      {R"({"maxConcurrentJobs": 5, "defaultTimeoutSeconds": 300})", {5, absl::Seconds(300)}, {}},
      {"{}", {}, {}},
      {R"({"maxConcurrentJobs": 0, "defaultTimeoutSeconds": 0, "other": "kept"})", {}, {}},
      {R"({"maxConcurrentJobs": 2.5, "defaultTimeoutSeconds": 60})",
       {std::nullopt, absl::Seconds(60)},
       {"maxConcurrentJobs is not a whole number from 0 to 1000000"}},
      {R"({"maxConcurrentJobs": "5", "defaultTimeoutSeconds": -1})",
       {},
       {"maxConcurrentJobs is not a whole number from 0 to 1000000",
        "defaultTimeoutSeconds is not a whole number from 0 to 1000000000"}},
      {R"({"maxConcurrentJobs": 1e300})",
       {},
       {"maxConcurrentJobs is not a whole number from 0 to 1000000"}},
      {"[5]", {}, {"the text is not a JSON object"}},
      {"{", {}, {"the text is not a JSON object"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ParsedRunLimits got = ParseRunLimits(c.text);
    EXPECT_EQ(got.values.max_runs, c.want.max_runs);
    EXPECT_EQ(got.values.default_timeout, c.want.default_timeout);
    EXPECT_EQ(got.problems, c.problems);
  }
}

// A run that waits for a place goes once another gives one back, or once the limit is raised;
// places taken never exceed the limit while it holds.
TEST(RunLimitsTest, WaitersGoWhenAPlaceIsFreedOrTheLimitRises) {
  RunLimits limits;
  limits.Set({.max_runs = 2, .default_timeout = std::nullopt});
  Result<RunLimits::Place> a = limits.Take(Context(), false);
  Result<RunLimits::Place> b = limits.Take(Context(), false);
  ASSERT_OK(a.error());
  ASSERT_OK(b.error());
  EXPECT_TRUE(limits.Take(Context(), false).error().Is(kNoPlace));

  std::atomic<int> got{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] {
      Result<RunLimits::Place> p = limits.Take(Context(), true);
      EXPECT_OK(p.error());
      ++got;
      // Held until the test has seen both waiters through.
      while (got.load() < 2) std::this_thread::yield();
    });
  }
  *a = RunLimits::Place();  // one place back: one waiter goes
  while (got.load() < 1) std::this_thread::yield();
  EXPECT_EQ(limits.Going(), 2u);
  limits.Set({.max_runs = 3, .default_timeout = std::nullopt});  // the other goes too
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(got.load(), 2);
  EXPECT_EQ(limits.Going(), 1u);  // b's
}

}  // namespace
}  // namespace sc::executor
