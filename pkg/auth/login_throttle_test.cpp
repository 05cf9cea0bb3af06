#include "pkg/auth/login_throttle.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace sc::auth {
namespace {

const absl::Time kT0 = absl::FromUnixSeconds(1800000000);

// Failures of one account from one address: the first five are free, then each failure makes
// the next attempt wait twice as long as the one before, up to the cap.
TEST(LoginThrottleTest, WaitsGrowAfterTheFreeFailures) {
  LoginThrottle t(LoginThrottle::Options{
      .free_failures = 5, .first_delay = absl::Seconds(1), .max_delay = absl::Seconds(6)});
  const std::vector<absl::Duration> want = {
      absl::ZeroDuration(), absl::ZeroDuration(), absl::ZeroDuration(), absl::ZeroDuration(),
      absl::ZeroDuration(), absl::Seconds(1),     absl::Seconds(2),     absl::Seconds(4),
      absl::Seconds(6),     absl::Seconds(6)};
  absl::Time now = kT0;
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i + 1);
    t.Failed("admin", "10.0.0.1", now);
    EXPECT_EQ(t.Wait("admin", "10.0.0.1", now), want[i]);
    now += want[i];  // the next attempt comes once it may
  }
}

// An account is throttled from every address and an address for every account (a spray of
// names), a success clears the account's count but not its address's, and counts idle long
// enough are forgotten.
TEST(LoginThrottleTest, AccountsAndAddressesAreCountedApart) {
  LoginThrottle::Options o;
  o.free_failures = 2;
  o.forget_after = absl::Minutes(10);
  LoginThrottle t(o);
  for (int i = 0; i < 3; ++i) t.Failed("admin", "10.0.0.1", kT0);
  EXPECT_EQ(t.Wait("admin", "10.0.0.9", kT0), absl::Seconds(1)) << "the account, elsewhere";
  EXPECT_EQ(t.Wait("ops", "10.0.0.1", kT0), absl::Seconds(1)) << "the address, another name";
  EXPECT_EQ(t.Wait("ops", "10.0.0.9", kT0), absl::ZeroDuration());

  t.Succeeded("admin");
  EXPECT_EQ(t.Wait("admin", "10.0.0.9", kT0), absl::ZeroDuration());
  EXPECT_EQ(t.Wait("ops", "10.0.0.1", kT0), absl::Seconds(1)) << "the address keeps its count";

  // Idle past forget_after, a failure starts the count afresh.
  t.Failed("ops", "10.0.0.1", kT0 + absl::Minutes(11));
  EXPECT_EQ(t.Wait("ops", "10.0.0.1", kT0 + absl::Minutes(11)), absl::ZeroDuration());
}

TEST(LoginThrottleTest, SlotsBoundTheSignInsAtOnce) {
  LoginThrottle::Options o;
  o.max_at_once = 2;
  LoginThrottle t(o);
  std::optional<LoginThrottle::Slot> a(std::in_place, t), b(std::in_place, t);
  EXPECT_TRUE(a->ok());
  EXPECT_TRUE(b->ok());
  EXPECT_FALSE(LoginThrottle::Slot(t).ok());
  a.reset();
  EXPECT_TRUE(LoginThrottle::Slot(t).ok()) << "a slot given back is free again";
}

// A spray of names never holds more keys than the bound.
TEST(LoginThrottleTest, KeysAreBounded) {
  LoginThrottle::Options o;
  o.max_keys = 10;
  o.free_failures = 0;
  LoginThrottle t(o);
  for (int i = 0; i < 100; ++i) {
    t.Failed("name" + std::to_string(i), "10.0.0.1", kT0 + absl::Seconds(i));
  }
  // The newest names are still counted; the oldest were let go.
  EXPECT_GT(t.Wait("name99", "10.0.0.2", kT0 + absl::Seconds(99)), absl::ZeroDuration());
  EXPECT_EQ(t.Wait("name0", "10.0.0.2", kT0 + absl::Seconds(99)), absl::ZeroDuration());
}

}  // namespace
}  // namespace sc::auth
