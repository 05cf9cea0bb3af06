// Two minutes of an operator breaking a worker cluster and its api (chaos.h), then
// the records judged: each due instant ran at most once, nothing is left running without a live
// runner, no live runner's run was marked failed, every stop ended its run once, no attempt ran
// twice and each retry names its first attempt, each failed run has one alert delivered or
// grouped, every program is alive or was restarted.
// SC_CHAOS_SEED repeats a run's choices; SC_CHAOS_SECONDS changes its length.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <random>

#include "absl/strings/numbers.h"
#include "internal/testutil/chaos/chaos.h"

namespace sc {
namespace {

uint64_t SeedFromEnv() {
  uint64_t seed = 0;
  if (const char* s = std::getenv("SC_CHAOS_SEED"); s && absl::SimpleAtoi(s, &seed)) return seed;
  return std::random_device()();
}

TEST(ChaosTest, TheClusterKeepsItsPromisesWhileAnOperatorBreaksIt) {
  // The skewed worker is part of what is tested: without the tool, fail rather than skip.
  const std::string missing = chaos::SkewUnavailable();
  ASSERT_TRUE(missing.empty()) << missing;

  chaos::Options options;
  options.seed = SeedFromEnv();
  int64_t seconds = 120;
  if (const char* s = std::getenv("SC_CHAOS_SECONDS")) (void)absl::SimpleAtoi(s, &seconds);
  options.duration = absl::Seconds(seconds);
  options.progress = &std::cout;
  RecordProperty("seed", std::to_string(options.seed));

  const chaos::Report report = chaos::Run(options);
  std::cout << chaos::Format(report);
  ASSERT_TRUE(report.failure.empty()) << "seed " << report.seed << ": " << report.failure;
  ASSERT_EQ(report.checks.size(), 10u);
  for (const chaos::Check& check : report.checks) {
    SCOPED_TRACE(check.name);
    std::string cases;
    for (size_t i = 0; i < check.cases.size() && i < 10; ++i) cases += "\n  " + check.cases[i];
    EXPECT_TRUE(check.cases.empty())
        << check.cases.size() << " violations (seed " << report.seed << "):" << cases;
  }
}

}  // namespace
}  // namespace sc
