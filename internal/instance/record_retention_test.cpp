#include "internal/instance/record_retention.h"

#include <gtest/gtest.h>

namespace sc::instance {
namespace {

// A failed pass is tried again within minutes, backing off, and never later than a regular pass.
TEST(NextPassInTest, BacksOffFromAMinuteUpToTheInterval) {
  struct Case {
    int failures;
    absl::Duration every, want;
  } cases[] = {
      {0, absl::Hours(1), absl::Hours(1)},     {1, absl::Hours(1), absl::Minutes(1)},
      {2, absl::Hours(1), absl::Minutes(2)},   {6, absl::Hours(1), absl::Minutes(32)},
      {7, absl::Hours(1), absl::Hours(1)},     {1000, absl::Hours(1), absl::Hours(1)},
      {3, absl::Minutes(3), absl::Minutes(3)}, {1, absl::Seconds(10), absl::Seconds(10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failures);
    EXPECT_EQ(NextPassIn(c.failures, c.every), c.want);
  }
}

}  // namespace
}  // namespace sc::instance
