/*
 * Renders one instant in three zones at both precisions, then checks the epoch and truncation on
 * either side of it; zones are passed explicitly, so the machine's local zone has no influence.
 */
#include "pkg/timeutil/timeutil.h"

#include <gtest/gtest.h>

namespace sc::timeutil {
namespace {

TEST(TimeutilTest, Formats) {
  absl::TimeZone berlin;
  ASSERT_TRUE(absl::LoadTimeZone("Europe/Berlin", &berlin));
  absl::TimeZone kolkata;
  ASSERT_TRUE(absl::LoadTimeZone("Asia/Kolkata", &kolkata));
  absl::Time t = absl::FromUnixMillis(1714552200123);  // 2024-05-01T08:30:00.123Z
  struct Case {
    absl::TimeZone zone;
    std::string seconds;
    std::string millis;
  } cases[] = {
      {absl::UTCTimeZone(), "2024-05-01T08:30:00Z", "2024-05-01T08:30:00.123Z"},
      {berlin, "2024-05-01T10:30:00+02:00", "2024-05-01T10:30:00.123+02:00"},
      {kolkata, "2024-05-01T14:00:00+05:30", "2024-05-01T14:00:00.123+05:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(FormatRFC3339(t, c.zone), c.seconds);
    EXPECT_EQ(FormatRFC3339Millis(t, c.zone), c.millis);
  }
  // The three fraction digits are written even when all are zero.
  EXPECT_EQ(FormatRFC3339Millis(absl::FromUnixSeconds(0), absl::UTCTimeZone()),
            "1970-01-01T00:00:00.000Z");
  // 1999999 ns is 1.999999 ms, which rounding would turn into 2.
  EXPECT_EQ(TruncateToMillis(absl::FromUnixNanos(1999999)), absl::FromUnixMillis(1));
  // Before the epoch, truncating towards zero would give 0 instead of -1 ms.
  EXPECT_EQ(TruncateToMillis(absl::FromUnixNanos(-1)), absl::FromUnixMillis(-1));
}

}  // namespace
}  // namespace sc::timeutil
