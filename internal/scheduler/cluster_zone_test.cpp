#include "internal/scheduler/cluster_zone.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "internal/store/mongo/worker_registry_store.h"
#include "pkg/errors/testing.h"

namespace sc::scheduler {
namespace {

absl::TimeZone Zone(const std::string& name) {
  auto zone = LoadPublishedZone(name);
  EXPECT_OK(zone) << name;
  return zone.ok() ? *zone : absl::UTCTimeZone();
}

absl::Time At(int year, int month, int day) {
  return absl::FromCivil(absl::CivilDay(year, month, day), absl::UTCTimeZone());
}

// Zones are one when their offsets agree over the span, whatever their names, abbreviations or
// which half of the year they call daylight-saving time; a difference of an hour on two days a
// year, or of the last years' rules, is a difference.
TEST(SameZoneRulesTest, ByOffsetsNotByName) {
  struct Case {
    const char* a;
    const char* b;
    absl::Time from;
    bool same;
  } cases[] = {
      {"UTC", "Etc/UTC", At(2025, 1, 1), true},
      {"UTC", "Asia/Kathmandu", At(2025, 1, 1), false},
      {"Asia/Kathmandu", "Fixed/UTC+05:45:00", At(2025, 1, 1), true},
      {"Europe/Berlin", "Europe/Paris", At(2025, 1, 1), true},
      // Dublin's winter time is its "daylight-saving" time; the offsets are London's.
      {"Europe/Dublin", "Europe/London", At(2025, 1, 1), true},
      {"America/New_York", "America/Toronto", At(2025, 1, 1), true},
      // One offset in winter, none of the other's summer time.
      {"Europe/Berlin", "Africa/Lagos", At(2025, 1, 1), false},
      {"America/Denver", "America/Phoenix", At(2025, 1, 1), false},
      // The same offsets and days of change, at other hours: an hour apart twice a year.
      {"Europe/Chisinau", "Europe/Bucharest", At(2025, 1, 1), false},
      // Half an hour of summer time.
      {"Australia/Lord_Howe", "Fixed/UTC+10:30:00", At(2025, 1, 1), false},
      // Brazil dropped its summer time in 2019: the same since, not before.
      {"America/Sao_Paulo", "Fixed/UTC-03:00:00", At(2025, 1, 1), true},
      {"America/Sao_Paulo", "Fixed/UTC-03:00:00", At(2018, 6, 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    EXPECT_EQ(SameZoneRules(Zone(c.a), Zone(c.b), c.from), c.same);
    EXPECT_EQ(SameZoneRules(Zone(c.b), Zone(c.a), c.from), c.same);
  }
}

// What a worker publishes must load elsewhere as the same rules: never a path or "localtime",
// which another host reads as its own zone.
TEST(PortableZoneNameTest, ANameAnotherHostLoadsAlike) {
  struct Case {
    const char* what;
    const char* local;  // the zone the process reads cron in
    LocalZoneFacts facts;
    const char* want;
  } cases[] = {
      {"TZ set to a name", "Asia/Kathmandu", {"Asia/Kathmandu", "", ""}, "Asia/Kathmandu"},
      {"TZ set to a zone file",
       "Asia/Tokyo",
       {"/usr/share/zoneinfo/Asia/Tokyo", "", ""},
       "Asia/Tokyo"},
      {"/etc/localtime links to a zone file",
       "Europe/Berlin",
       {"/etc/localtime", "/usr/share/zoneinfo/Europe/Berlin", "Etc/UTC"},
       "Europe/Berlin"},
      {"a relative link",
       "Europe/Berlin",
       {"/etc/localtime", "../usr/share/zoneinfo/Europe/Berlin", ""},
       "Europe/Berlin"},
      {"a copied file and /etc/timezone",
       "Europe/Berlin",
       {"/etc/localtime", "", "Europe/Berlin"},
       "Europe/Berlin"},
      // The link changed since the process read the zone: the name must not be trusted.
      {"a link to other rules",
       "Asia/Kathmandu",
       {"/etc/localtime", "/usr/share/zoneinfo/Europe/Berlin", "Europe/Berlin"},
       "Fixed/UTC+05:45:00"},
      {"the loader's own name for the local file", "UTC", {"localtime", "", ""}, "UTC"},
      {"no name for rules with summer time", "Europe/Berlin", {"/etc/localtime", "", ""}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(PortableZoneName(Zone(c.local), c.facts, At(2025, 1, 1)), c.want);
  }
}

TEST(CronZoneForTest, SettingOrTheLocalZone) {
  auto set = CronZoneFor("Asia/Kathmandu");
  ASSERT_OK(set);
  EXPECT_EQ(set->name, "Asia/Kathmandu");
  EXPECT_TRUE(SameZoneRules(set->zone, Zone("Fixed/UTC+05:45:00"), At(2025, 1, 1)));

  // The setting is read as cron's TZ= prefixes are: IANA names only.
  for (const char* bad : {"Mars/Olympus_Mons", "/etc/localtime", "../../../etc/passwd",
                          "Fixed/UTC+05:45:00", "Asia/Kathmandu "}) {
    SCOPED_TRACE(bad);
    auto zone = CronZoneFor(bad);
    ASSERT_FALSE(zone.ok());
    EXPECT_EQ(zone.error().message(), std::string("unknown time zone \"") + bad + "\"");
  }

  // Without it, the process's zone, named as TZ names it (absl drops a leading ':').
  const char* saved = std::getenv("TZ");
  const std::optional<std::string> tz = saved ? std::optional<std::string>(saved) : std::nullopt;
  for (const char* value : {"Asia/Kathmandu", ":Asia/Kathmandu"}) {
    SCOPED_TRACE(value);
    ::setenv("TZ", value, 1);
    for (const char* setting : {"", "Local"}) {
      auto local = CronZoneFor(setting);
      ASSERT_OK(local);
      EXPECT_EQ(local->name, "Asia/Kathmandu");
    }
  }
  if (tz) {
    ::setenv("TZ", tz->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
}

TEST(LoadPublishedZoneTest, NamesThatMeanTheSameEverywhere) {
  for (const char* ok :
       {"UTC", "Etc/UTC", "Asia/Kathmandu", "Fixed/UTC+05:45:00", "Fixed/UTC-03:00:00"}) {
    EXPECT_OK(LoadPublishedZone(ok)) << ok;
  }
  for (const char* bad :
       {"", "Local", "localtime", "/etc/localtime", "../../../etc/passwd", "Mars/Olympus_Mons",
        "Fixed/UTC+05:45:00/../../../etc/passwd", "Fixed/UTC+5:45", "libc:localtime"}) {
    EXPECT_FALSE(LoadPublishedZone(bad).ok()) << bad;
  }
}

// Only a live worker's zone counts, and only when it names one.
TEST(FindZoneConflictTest, LiveWorkersWithOtherRules) {
  const absl::Time now = At(2025, 1, 1);
  auto record = [&](const char* id, const char* zone) {
    mongo::RunnerRecord r;
    r.id = id;
    r.kind = "worker";
    r.heartbeat_at = now - absl::Seconds(5);
    r.stale_after = absl::Seconds(30);
    r.zone = zone;
    return r;
  };
  mongo::RunnerRecord stale = record("stale", "Asia/Kathmandu");
  stale.heartbeat_at = now - absl::Seconds(31);
  mongo::RunnerRecord swept = record("swept", "Asia/Kathmandu");
  swept.swept = true;
  mongo::RunnerRecord api = record("api", "Asia/Kathmandu");
  api.kind = "api";
  struct Case {
    const char* what;
    std::vector<mongo::RunnerRecord> records;
    std::optional<std::string> worker;  // of the conflict
    bool unreadable;
  } cases[] = {
      {"none", {}, std::nullopt, false},
      {"another name of the zone", {record("w", "Etc/UTC")}, std::nullopt, false},
      {"another zone", {record("w", "Asia/Kathmandu")}, "w", false},
      {"after one that agrees", {record("a", "UTC"), record("b", "Europe/Berlin")}, "b", false},
      {"a heartbeat just within its bound",
       {[&] {
         mongo::RunnerRecord r = record("w", "Asia/Kathmandu");
         r.heartbeat_at = now - absl::Seconds(30);
         return r;
       }()},
       "w",
       false},
      {"stopped, swept, an api", {stale, swept, api}, std::nullopt, false},
      {"this worker's own record", {record("me", "Asia/Kathmandu")}, std::nullopt, false},
      {"a start of this worker's name",
       {[&] {
         mongo::RunnerRecord r = record("me@0123456789abcdef01234567", "Asia/Kathmandu");
         r.name = "me";
         return r;
       }()},
       std::nullopt,
       false},
      {"an older version's record", {record("w", "")}, std::nullopt, false},
      {"a name unknown here", {record("w", "Mars/Olympus_Mons")}, "w", true},
      {"a name each host reads as its own", {record("w", "localtime")}, "w", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<ZoneConflict> got = FindZoneConflict(absl::UTCTimeZone(), "me", c.records, now);
    ASSERT_EQ(got.has_value(), c.worker.has_value());
    if (!got) continue;
    EXPECT_EQ(got->worker, *c.worker);
    EXPECT_EQ(got->unreadable, c.unreadable);
    for (const mongo::RunnerRecord& r : c.records) {
      if (r.id == got->worker) {
        EXPECT_EQ(got->zone, r.zone);
      }
    }
  }
}

}  // namespace
}  // namespace sc::scheduler
