/*
 * Checks ParseHttpDate against a table of accepted and refused texts, then feeds it what
 * FormatHttpDate and HttpDateNow write, so that writer and reader are held to each other. Expected
 * times are built from civil time in UTC, not by the parser. A refused text must give no value at
 * all.
 */
#include "pkg/httpserver/http_date.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "absl/time/civil_time.h"

namespace sc {
namespace {

TEST(HttpDateTest, ParsesTheThreeForms) {
  const absl::Time want =
      absl::FromCivil(absl::CivilSecond(1994, 11, 6, 8, 49, 37), absl::UTCTimeZone());
  struct Case {
    std::string text;
    std::optional<absl::Time> want;
  };
  // Two-digit years fall in two centuries: 70 means 1970 but 68 means 2068. The first day of 2068
  // is a Sunday, so the row with Monday also expects the weekday not to be matched against the
  // date.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", want},
      {"sun, 06 nov 1994 08:49:37 GMT", want},
      {"Sunday, 06-Nov-94 08:49:37 GMT", want},
      {"Sun Nov  6 08:49:37 1994", want},
      {"Sun Nov 06 08:49:37 1994", want},
      {"Thursday, 01-Jan-70 00:00:01 GMT", absl::FromUnixSeconds(1)},
      {"Monday, 01-Jan-68 00:00:00 GMT",
       absl::FromCivil(absl::CivilSecond(2068, 1, 1, 0, 0, 0), absl::UTCTimeZone())},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Xyz, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseHttpDate(c.text), c.want);
  }
}

TEST(HttpDateTest, FormatsImfFixdateAndRoundTrips) {
  const absl::Time t =
      absl::FromCivil(absl::CivilSecond(2024, 2, 29, 23, 5, 9), absl::UTCTimeZone()) +
      absl::Milliseconds(999);
  const std::string text = FormatHttpDate(t);
  EXPECT_EQ(text, "Thu, 29 Feb 2024 23:05:09 GMT");
  // The 999 ms are cut off, not rounded up to second 10, so parsing gives back the whole second.
  EXPECT_EQ(ParseHttpDate(text), t - absl::Milliseconds(999));
  EXPECT_EQ(FormatHttpDate(absl::UnixEpoch()), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(HttpDateTest, NowIsTheCurrentSecond) {
  // Floored because the text carries whole seconds: at 10.7 s it says 10, which is less than an
  // unfloored time.
  const absl::Time before = absl::FromUnixSeconds(absl::ToUnixSeconds(absl::Now()));
  const std::string first = HttpDateNow();
  const std::string again = HttpDateNow();
  const absl::Time after = absl::Now();
  for (const std::string& text : {first, again}) {
    SCOPED_TRACE(text);
    const std::optional<absl::Time> t = ParseHttpDate(text);
    ASSERT_TRUE(t.has_value());
    EXPECT_GE(*t, before);
    EXPECT_LE(*t, after);
  }
}

}  // namespace
}  // namespace sc
