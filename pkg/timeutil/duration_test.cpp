#include "pkg/timeutil/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "pkg/errors/testing.h"

namespace sc::timeutil {
namespace {

constexpr int64_t kMaxNs = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinNs = std::numeric_limits<int64_t>::min();

TEST(ParseDurationTest, Table) {
  struct Case {
    const char* text;
    absl::Duration want;
    const char* error;  // null when parsing succeeds
  };
  const absl::Duration ns = absl::Nanoseconds(1);
  const Case cases[] = {
      {"0", absl::ZeroDuration(), nullptr},
      {"-0", absl::ZeroDuration(), nullptr},
      {"+0", absl::ZeroDuration(), nullptr},
      {"0s", absl::ZeroDuration(), nullptr},
      {"5s", absl::Seconds(5), nullptr},
      {"+5s", absl::Seconds(5), nullptr},
      {"-5s", absl::Seconds(-5), nullptr},
      {"90s", absl::Seconds(90), nullptr},
      {"1h30m", absl::Minutes(90), nullptr},
      {"0.5h", absl::Minutes(30), nullptr},
      {"5.6s", absl::Milliseconds(5600), nullptr},
      {"5.s", absl::Seconds(5), nullptr},
      {".5s", absl::Milliseconds(500), nullptr},
      {"1.004s", absl::Milliseconds(1004), nullptr},
      {"100.00100s", absl::Seconds(100) + absl::Milliseconds(1), nullptr},
      {"10ns", 10 * ns, nullptr},
      {"11us", absl::Microseconds(11), nullptr},
      {"12\xC2\xB5s", absl::Microseconds(12), nullptr},  // micro sign
      {"12\xCE\xBCs", absl::Microseconds(12), nullptr},  // Greek mu
      {"13ms", absl::Milliseconds(13), nullptr},
      {"15m", absl::Minutes(15), nullptr},
      {"16h", absl::Hours(16), nullptr},
      {"10.5s4m", absl::Minutes(4) + absl::Milliseconds(10500), nullptr},
      {"-2m3.4s", -(absl::Minutes(2) + absl::Milliseconds(3400)), nullptr},
      {"1h2m3s4ms5us6ns",
       absl::Hours(1) + absl::Minutes(2) + absl::Seconds(3) + absl::Milliseconds(4) +
           absl::Microseconds(5) + 6 * ns,
       nullptr},
      {"0.3333333333333333333h", absl::Minutes(20), nullptr},
      {"0.830103483285477580700h", absl::Minutes(49) + absl::Seconds(48) + 372539827 * ns, nullptr},
      {"9223372036854775807ns", absl::Nanoseconds(kMaxNs), nullptr},
      {"9223372036854775.807us", absl::Nanoseconds(kMaxNs), nullptr},
      {"9223372036s854ms775us807ns", absl::Nanoseconds(kMaxNs), nullptr},
      {"-9223372036854775808ns", absl::Nanoseconds(kMinNs), nullptr},
      {"-9223372036854775.808us", absl::Nanoseconds(kMinNs), nullptr},

      {"", {}, R"(time: invalid duration "")"},
      {"abc", {}, R"(time: invalid duration "abc")"},
      {"-", {}, R"(time: invalid duration "-")"},
      {"s", {}, R"(time: invalid duration "s")"},
      {".", {}, R"(time: invalid duration ".")"},
      {"-.", {}, R"(time: invalid duration "-.")"},
      {".s", {}, R"(time: invalid duration ".s")"},
      {"+.s", {}, R"(time: invalid duration "+.s")"},
      {" 5s", {}, R"(time: invalid duration " 5s")"},
      {"3", {}, R"(time: missing unit in duration "3")"},
      {"-3", {}, R"(time: missing unit in duration "-3")"},
      {"1s1", {}, R"(time: missing unit in duration "1s1")"},
      {"1.5.5s", {}, R"(time: missing unit in duration "1.5.5s")"},
      {"1d", {}, R"(time: unknown unit "d" in duration "1d")"},
      {"5 s", {}, R"(time: unknown unit " s" in duration "5 s")"},
      {"1\xC2\xB5", {}, R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"1\"", {}, R"(time: unknown unit "\"" in duration "1\"")"},
      {"\x85\x85", {}, R"(time: invalid duration "\x85\x85")"},
      {"hello \xff"
       "ff world",
       {},
       R"(time: invalid duration "hello \xffff world")"},
      {"9223372036854775808ns", {}, R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", {}, R"(time: invalid duration "9223372036854775.808us")"},
      {"-9223372036854775809ns", {}, R"(time: invalid duration "-9223372036854775809ns")"},
      {"3000000h", {}, R"(time: invalid duration "3000000h")"},
      {"2562047h48m", {}, R"(time: invalid duration "2562047h48m")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<absl::Duration> got = ParseDuration(c.text);
    if (c.error != nullptr) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_OK(got) << got.error().message();
    EXPECT_EQ(*got, c.want) << timeutil::FormatDuration(*got);
    // What FormatDuration writes must read back as the same duration.
    Result<absl::Duration> again = ParseDuration(timeutil::FormatDuration(*got));
    ASSERT_OK(again) << again.error().message();
    EXPECT_EQ(*again, *got);
  }
}

TEST(FormatDurationTest, Table) {
  struct Case {
    absl::Duration d;
    const char* want;
  };
  const absl::Duration ns = absl::Nanoseconds(1);
  const Case cases[] = {
      {absl::ZeroDuration(), "0s"},
      {ns, "1ns"},
      {999 * ns, "999ns"},
      {absl::Microseconds(1), "1\xC2\xB5s"},
      {1100 * ns, "1.1\xC2\xB5s"},
      {absl::Microseconds(2200), "2.2ms"},
      {absl::Milliseconds(500), "500ms"},
      {absl::Milliseconds(3300), "3.3s"},
      {absl::Minutes(1), "1m0s"},
      {absl::Seconds(90), "1m30s"},
      {absl::Minutes(4) + absl::Seconds(5), "4m5s"},
      {absl::Minutes(4) + absl::Milliseconds(5001), "4m5.001s"},
      {absl::Hours(1), "1h0m0s"},
      {absl::Hours(5) + absl::Minutes(6) + absl::Milliseconds(7001), "5h6m7.001s"},
      {absl::Minutes(8) + ns, "8m0.000000001s"},
      {absl::Hours(72) + absl::Minutes(3) + absl::Milliseconds(500), "72h3m0.5s"},
      {-absl::Milliseconds(1500), "-1.5s"},
      {-ns, "-1ns"},
      {absl::Nanoseconds(kMaxNs), "2562047h47m16.854775807s"},
      {absl::Nanoseconds(kMinNs), "-2562047h47m16.854775808s"},
      {absl::InfiniteDuration(), "2562047h47m16.854775807s"},
      {-absl::InfiniteDuration(), "-2562047h47m16.854775808s"},
      {absl::Hours(1000000), "1000000h0m0s"},
      {absl::Hours(3000000), "2562047h47m16.854775807s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(timeutil::FormatDuration(c.d), c.want);
  }
}

}  // namespace
}  // namespace sc::timeutil
