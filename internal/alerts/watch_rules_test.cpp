// The rules watched from the records: a job's own members over the global defaults, a run going
// past its bound or its job's usual duration, and a job silent past its success window.
#include "internal/alerts/watch_rules.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "internal/alerts/alert_settings.h"
#include "internal/alerts/job_rules.h"

namespace sc::alerts {
namespace {

// A fixed instant keeps the run and silence cases independent of the real clock.
const absl::Time kNow = absl::FromUnixSeconds(1767225600);  // 2026-01-01T00:00:00Z

// Runs each settings text through ParseJobRules on top of a set of defaults and compares the three
// watched rules that come out. Cases with `globals` show what is inherited or overridden; those
// with empty defaults show what the text yields alone.
TEST(WatchRulesTest, AJobsMembersOverrideTheGlobalDefaults) {
  WatchRules globals;
  globals.longer_than = absl::Hours(2);
  globals.longer_than_usual = 4;
  globals.success_within = absl::Hours(25);
  // In each row the three optionals are the rules expected after parsing. They are not compared
  // when `error` is set.
  struct Case {
    const char* text;
    WatchRules defaults;
    std::optional<absl::Duration> longer_than;
    std::optional<double> longer_than_usual;
    std::optional<absl::Duration> success_within;
    const char* error;  // "" when it parses
  } cases[] = {
      {"", {}, std::nullopt, std::nullopt, std::nullopt, ""},
      {"", globals, absl::Hours(2), 4, absl::Hours(25), ""},
      {"{}", globals, absl::Hours(2), 4, absl::Hours(25), ""},
      {R"({"longerThan":"10m","longerThanUsual":3,"successWithin":"26h"})",
       {},
       absl::Minutes(10),
       3,
       absl::Hours(26),
       ""},
      {R"({"longerThanUsual":2.5})", globals, absl::Hours(2), 2.5, absl::Hours(25), ""},
      // Zero turns a default off for the job; null keeps it.
      {R"({"longerThan":"0","longerThanUsual":0,"successWithin":"0s"})", globals, std::nullopt,
       std::nullopt, std::nullopt, ""},
      {R"({"longerThan":null,"longerThanUsual":null,"successWithin":null})", globals,
       absl::Hours(2), 4, absl::Hours(25), ""},
      {R"({"longerThan":"-5m"})",
       {},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       "longerThan \"-5m\" is not a positive duration"},
      {R"({"successWithin":"daily"})",
       {},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       "successWithin \"daily\" is not a positive duration"},
      {R"({"longerThanUsual":0.5})",
       {},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       "longerThanUsual 0.5 is not a number from 1 to 1000"},
      {R"({"longerThanUsual":"3"})",
       {},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       "longerThanUsual"},
      {R"({"longerThan":5})", {}, std::nullopt, std::nullopt, std::nullopt, "alerts: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto rules = ParseJobRules(c.text, {}, c.defaults);
    // A refused text has no rules to read, so the case ends once the message is checked. The match
    // is on a part of the message, which lets a row give just the member's name or the "alerts: "
    // prefix.
    if (*c.error != '\0') {
      ASSERT_FALSE(rules.ok());
      EXPECT_TRUE(absl::StrContains(rules.error().message(), c.error)) << rules.error().message();
      continue;
    }
    ASSERT_TRUE(rules.ok()) << rules.error().message();
    // Comparing the optionals themselves also covers rules that are off: an empty one equals only
    // another empty one, so a zero duration left in place would fail here.
    EXPECT_EQ(rules->watch.longer_than, c.longer_than);
    EXPECT_EQ(rules->watch.longer_than_usual, c.longer_than_usual);
    EXPECT_EQ(rules->watch.success_within, c.success_within);
  }
}

// The global defaults of the watched rules stay off unless set to a usable value; an unusable
// one is named in a warning and leaves its rule off.
TEST(WatchRulesTest, TheGlobalDefaultsAreOffUnlessSetToUsableValues) {
  // A null setting means the variable is absent from the environment, which differs from one set
  // to an unusable text: the first gives no warning, the second gives one.
  struct Case {
    const char* longer_than;
    const char* times_usual;
    const char* success_within;
    std::optional<absl::Duration> want_longer;
    std::optional<double> want_usual;
    std::optional<absl::Duration> want_within;
    // One warning is expected per unusable value, so "soon", "0.5" and "0s" together give 3. In
    // the last row two values are refused and the usable "1h" must still take effect.
    size_t warnings;
  } cases[] = {
      {nullptr, nullptr, nullptr, std::nullopt, std::nullopt, std::nullopt, 0},
      {"2h", "3", "26h", absl::Hours(2), 3, absl::Hours(26), 0},
      {"soon", "0.5", "0s", std::nullopt, std::nullopt, std::nullopt, 3},
      {"-1m", "lots", "1h", std::nullopt, std::nullopt, absl::Hours(1), 2},
  };
  // The order must match that of `values` below, as the two arrays are walked with one index.
  const char* keys[] = {"ALERTS_LONGER_THAN", "ALERTS_LONGER_THAN_USUAL", "ALERTS_SUCCESS_WITHIN"};
  for (const Case& c : cases) {
    // A dash stands for an unset variable in the trace.
    SCOPED_TRACE(absl::StrCat(c.longer_than ? c.longer_than : "-", " ",
                              c.times_usual ? c.times_usual : "-", " ",
                              c.success_within ? c.success_within : "-"));
    const char* values[] = {c.longer_than, c.times_usual, c.success_within};
    // The environment belongs to the whole process, so a null has to remove the variable: skipping
    // it would let a value from an earlier case or from the calling shell through.
    for (int i = 0; i < 3; ++i) {
      if (values[i] != nullptr) {
        ::setenv(keys[i], values[i], 1);
      } else {
        ::unsetenv(keys[i]);
      }
    }
    // Loaded only after all three variables are in place, once per case.
    const AlertSettings s = LoadAlertSettings();
    EXPECT_EQ(s.watch.longer_than, c.want_longer);
    EXPECT_EQ(s.watch.longer_than_usual, c.want_usual);
    EXPECT_EQ(s.watch.success_within, c.want_within);
    EXPECT_EQ(s.warnings.size(), c.warnings) << testing::PrintToString(s.warnings);
  }
  // Clears what the last case left behind, so that later tests in this process don't pick it up.
  for (const char* key : keys) ::unsetenv(key);
}

// Makes one finished run per entry, lasting that many seconds. They all share one start time, so
// only their lengths differ, and the order given is kept so that callers can pass unsorted input.
std::vector<model::JobExecution> Successes(std::vector<int> seconds) {
  std::vector<model::JobExecution> out;
  for (int s : seconds) {
    model::JobExecution e;
    e.started_at = kNow - absl::Hours(1);
    e.finished_at = *e.started_at + absl::Seconds(s);
    out.push_back(e);
  }
  return out;
}

// The 3600 second outlier shows why a median is used: for 60, 10 and 3600 the middle value is 60,
// while the mean would be above 1200. With four values the two middle ones, 20 and 40, are
// averaged to 30.
TEST(WatchRulesTest, TheUsualDurationIsTheMedianOfEnoughSuccesses) {
  EXPECT_EQ(UsualDuration(Successes({60, 60})), std::nullopt) << "too few to tell";
  EXPECT_EQ(UsualDuration(Successes({60, 10, 3600})), absl::Seconds(60));
  EXPECT_EQ(UsualDuration(Successes({40, 10, 3600, 20})), absl::Seconds(30));
  // A record without a start keeps its recorded duration.
  std::vector<model::JobExecution> mixed = Successes({50, 70});
  // Both times stay unset here, so 90000 ms counts as 90 seconds. The sorted values are then 50,
  // 70 and 90, with 70 in the middle; counted as zero, the record would have moved the median to
  // 50.
  model::JobExecution legacy;
  legacy.duration_ms = 90000;
  mixed.push_back(legacy);
  EXPECT_EQ(UsualDuration(mixed), absl::Seconds(70));
}

// Tries the fixed bound and the multiple of the usual duration, alone and together, just under and
// just over the limit: 29 and 31 minutes against 3 times 10 minutes. The last row passes only the
// multiple, 21 minutes against 20, while its 5 hour bound is still far off.
TEST(WatchRulesTest, ARunGoingPastItsBoundRaisesOneAlertOfItsOwn) {
  model::JobConfig job = model::NewJobConfig("nightly", "sample-handler");
  job.id = model::ObjectID::New();
  struct Case {
    const char* name;
    std::optional<absl::Duration> longer_than;
    std::optional<double> times_usual;
    std::optional<absl::Duration> usual;
    absl::Duration going;
    const char* text_part;  // nullptr: no alert
  } cases[] = {
      {"no rule", std::nullopt, std::nullopt, absl::Minutes(1), absl::Hours(9), nullptr},
      {"within its bound", absl::Hours(1), std::nullopt, std::nullopt, absl::Minutes(59), nullptr},
      {"past its bound", absl::Hours(1), std::nullopt, std::nullopt, absl::Minutes(61),
       "has been going for 1h1m0s, longer than 1h0m0s"},
      {"within three times usual", std::nullopt, 3, absl::Minutes(10), absl::Minutes(29), nullptr},
      {"past three times usual", std::nullopt, 3, absl::Minutes(10), absl::Minutes(31),
       "3 times its usual 10m0s"},
      {"no usual duration yet", std::nullopt, 3, std::nullopt, absl::Hours(9), nullptr},
      {"either bound will do", absl::Hours(5), 2, absl::Minutes(10), absl::Minutes(21),
       "2 times its usual"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WatchRules rules;
    rules.longer_than = c.longer_than;
    rules.longer_than_usual = c.times_usual;
    model::JobExecution run;
    run.id = model::ObjectID::New();
    // Creation is set 5 seconds before the start to tell the two apart: measured from creation,
    // the 61 minute case would read 1h1m5s and miss its expected text.
    run.created_at = kNow - c.going - absl::Seconds(5);
    run.started_at = kNow - c.going;
    auto alert = LongRunningAlert(rules, job, run, c.usual, kNow);
    if (c.text_part == nullptr) {
      // The streamed text is evaluated only when the expectation fails, which is when an alert
      // exists, so the dereference is never reached on an empty optional.
      EXPECT_FALSE(alert.has_value()) << alert->text;
      continue;
    }
    // ASSERT leaves the test on failure, which keeps the dereferences below from touching an empty
    // optional.
    ASSERT_TRUE(alert.has_value());
    EXPECT_EQ(alert->kind, kAlertLongRunning);
    EXPECT_EQ(alert->key, absl::StrCat(run.id.Hex(), ":long_running")) << "once per run";
    EXPECT_EQ(alert->execution_id, run.id);
    EXPECT_EQ(alert->job_config_id, job.id);
    EXPECT_TRUE(absl::StrContains(alert->text, c.text_part)) << alert->text;
  }
}

// Uses a 24 hour window and moves the last success and the current time around the moment of
// enabling. The 23 and 24 hour rows pin the inclusive edge, and the later check shows that the key
// depends on where the silence began, not on when it was noticed.
TEST(WatchRulesTest, AJobSilentPastItsWindowRaisesOneAlertPerSilence) {
  const absl::Time enabled_at = kNow - absl::Hours(48);
  struct Case {
    const char* name;
    bool enabled;
    std::optional<absl::Time> last_success;
    absl::Time now;
    // This is the later of the enabling and the last success. In the row with a success 30 hours
    // ago and an enabling 48 hours ago, it is the success.
    std::optional<absl::Time> since;  // the window start its key names; none: no alert
  } cases[] = {
      {"a day since enabling, nothing yet", true, std::nullopt, enabled_at + absl::Hours(23),
       std::nullopt},
      {"past a day since enabling", true, std::nullopt, enabled_at + absl::Hours(24), enabled_at},
      {"a success before the enabling counts from the enabling", true,
       enabled_at - absl::Hours(100), enabled_at + absl::Hours(25), enabled_at},
      {"a success within the day", true, kNow - absl::Hours(3), kNow, std::nullopt},
      {"past a day since the last success", true, kNow - absl::Hours(30), kNow,
       kNow - absl::Hours(30)},
      {"disabled", false, std::nullopt, kNow, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::JobConfig job = model::NewJobConfig("daily export", "sample-handler");
    job.id = model::ObjectID::New();
    job.enabled = c.enabled;
    // The job is far older than its enabling, so counting from creation would wrongly raise an
    // alert in the first row: 23 hours after enabling is 223 hours after creation.
    job.created_at = enabled_at - absl::Hours(200);
    job.schedule_since = enabled_at;
    WatchRules rules;
    rules.success_within = absl::Hours(24);
    auto alert = NoSuccessAlert(rules, job, c.last_success, c.now);
    if (!c.since) {
      EXPECT_FALSE(alert.has_value()) << alert->text;
      continue;
    }
    ASSERT_TRUE(alert.has_value());
    EXPECT_EQ(alert->kind, kAlertNoSuccess);
    EXPECT_EQ(alert->key, absl::StrCat(job.id.Hex(), ":no_success:", absl::ToUnixMillis(*c.since)));
    // The alert concerns the job as a whole, so no run is named.
    EXPECT_TRUE(alert->execution_id.IsZero());
    EXPECT_TRUE(absl::StrContains(alert->text, "no successful run within 24h0m0s")) << alert->text;
    // Later in the same silence: the same key, so a second write adds nothing.
    auto later = NoSuccessAlert(rules, job, c.last_success, c.now + absl::Hours(30));
    ASSERT_TRUE(later.has_value());
    // The 30 extra hours change `now` but not the start of the silence, so the key must not move.
    EXPECT_EQ(later->key, alert->key);
  }
  WatchRules none;
  model::JobConfig job = model::NewJobConfig("no rule", "sample-handler");
  // Enabled on purpose, so that the missing window is the only reason left for raising nothing.
  job.enabled = true;
  EXPECT_FALSE(NoSuccessAlert(none, job, std::nullopt, kNow).has_value());
}

}  // namespace
}  // namespace sc::alerts
