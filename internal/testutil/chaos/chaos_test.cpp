// The chaos run's judgement: which life a record belongs to, and which records break a promise.
#include "internal/testutil/chaos/chaos.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "absl/strings/str_cat.h"
#include "pkg/log/log.h"

namespace sc::chaos {
namespace {

// A record line as our programs' logger writes it, stamped `t`.
std::string Line(absl::Time t, std::string_view msg, std::initializer_list<log::Attr> attrs) {
  // The logger's sink drops what it gets: only the string Format returns is used, so the tests
  // parse what the real formatter writes.
  return log::Logger([](std::string_view) {}).Format(t, log::Level::kInfo, msg, attrs);
}

// Formats attributes with the logger and expects ParseLogLine to give them back unchanged, through
// quotes, a tab, a line break, a control byte and an empty value. The last two lines are written
// by hand and must give an empty map.
TEST(ChaosLogTest, ParsesTheRecordsOurLoggerWrites) {
  const absl::Time t = absl::FromUnixMillis(1700000000123);
  struct Case {
    const char* name;
    std::string line;
    std::map<std::string, std::string> want;  // without "time" and "level"
  } cases[] = {
      {"plain",
       Line(t, "liveness registered", {{"runnerId", "host:12-3f9a"}}),
       {{"msg", "liveness registered"}, {"runnerId", "host:12-3f9a"}}},
      {"quoted and escaped",
       Line(t, "runs of a stopped instance marked failed",
            {{"runner", "w \"1\""}, {"note", "a\tb\n\xc3\xa9\x01"}, {"empty", ""}}),
       {{"msg", "runs of a stopped instance marked failed"},
        {"runner", "w \"1\""},
        {"note", "a\tb\n\xc3\xa9\x01"},
        {"empty", ""}}},
      {"access log line, no record", "GET /healthz 200\n", {}},
      {"unterminated quote", "time=x msg=\"cut", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseLogLine(c.line);
    // An empty `want` marks a line refused whole: the cut quote must not leave its readable
    // `time=x` behind.
    if (c.want.empty()) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    EXPECT_EQ(got.count("time"), 1u);
    EXPECT_EQ(got["level"], "INFO");
    // With these two removed, the equality below also fails on a field too many.
    got.erase("time");
    got.erase("level");
    EXPECT_EQ(got, c.want);
  }
}

// Real time in seconds from one shared start, so that 20 is the same instant in lives, runs,
// claims and marks.
absl::Time At(int seconds) { return absl::FromUnixSeconds(1700000000 + seconds); }

// w1 killed at 20 s and started again at 21 s under the same id; w3, 45 s behind, likewise at
// 30 s and 31 s; an api whose one life has an id of its own.
std::vector<Life> Lives() {
  auto life = [](std::string slot, std::string runner, int started, std::optional<int> ended,
                 bool killed, absl::Duration skew = absl::ZeroDuration()) {
    // `started` and `ended` are real times, and a life without an `ended` is still going. `skew`
    // is how far off the program's own clock is: at real second 29, w3 stamps its records -16.
    Life l;
    l.slot = std::move(slot);
    l.runner = std::move(runner);
    l.skew = skew;
    l.started = At(started);
    if (ended) l.ended = At(*ended);
    l.killed = killed;
    return l;
  };
  // The LifeOf cases expect these lives at positions 0 to 4, so a new one goes at the end.
  return {life("w1", "w1", 0, 20, true), life("w1", "w1", 21, std::nullopt, false),
          life("w3", "w3", 0, 30, true, absl::Seconds(-45)),
          life("w3", "w3", 31, std::nullopt, false, absl::Seconds(-45)),
          life("api", "api-7f3e", 5, 30, false)};
}

// LifeOf gets the stamp as the runner's own clock wrote it and must allow for the skew: w3's -16
// is real second 29, in the life that ended at 30, and its -5 is real second 40, in the one begun
// at 31. A stamp between two lives belongs to neither, but an id that one life alone used needs no
// match in time: the api's record at 100 is found though it ended at 30.
TEST(ChaosJudgeTest, FindsTheLifeThatStampedARecord) {
  const std::vector<Life> lives = Lives();
  struct Case {
    const char* name;
    std::string runner;
    absl::Time stamp;
    int want;
  } cases[] = {
      {"first life", "w1", At(19), 0},
      {"stored to the millisecond at the kill", "w1", At(20) - absl::Milliseconds(1), 0},
      {"second life", "w1", At(22), 1},
      {"between the lives", "w1", At(20) + absl::Milliseconds(500), -1},
      {"before any life", "w1", At(-1), -1},
      {"skewed clock, first life", "w3", At(29) + absl::Seconds(-45), 2},
      {"skewed clock, second life", "w3", At(40) + absl::Seconds(-45), 3},
      {"an id of one life alone", "api-7f3e", At(100), 4},
      {"unknown runner", "w9", At(10), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LifeOf(c.runner, c.stamp, lives), c.want);
  }
}

model::ObjectID Id(uint8_t n) {
  std::array<uint8_t, 12> b{};
  // Ids differ in the last byte alone; the tests number jobs from 100 and runs below that.
  b[11] = n;
  return model::ObjectID(b);
}

// Judges sound and broken records together. The number and order of the cases are compared, so the
// test fails on a breach that is missed and on a sound record that is reported.
TEST(ChaosJudgeTest, TellsEachBrokenPromise) {
  std::vector<Life> lives = Lives();
  const model::ObjectID job = Id(100), other_job = Id(101);
  auto exec = [&](uint8_t n, std::string trigger, std::string status, std::string runner,
                  absl::Time created, std::string error = "") {
    Execution e;
    e.id = Id(n);
    e.job = job;
    e.trigger = std::move(trigger);
    e.status = std::move(status);
    e.error = std::move(error);
    e.runner = std::move(runner);
    e.created = created;
    return e;
  };
  // Runs 7 and 8 both failed with this text, yet only 8 is a breach: the life of w1 that had run 7
  // was killed at 20, while the second life of w3, which had run 8, is still going.
  const std::string cut = "worker stopped before the run finished: no heartbeat from worker w1";
  // Each number is the run's id, by which the expectations find it. Runs 5 and 9, left running on
  // lives that ended, break one promise; 6, left running on a live w1, breaks another. The manual
  // runs 9 and 10 have no claim and need none.
  const std::vector<Execution> execs = {
      exec(1, "schedule", "success", "w1", At(10)),      // fine
      exec(2, "schedule", "success", "w1", At(11)),      // no claim
      exec(3, "schedule", "success", "w1", At(12)),      // two claims
      exec(4, "schedule", "success", "w1", At(13)),      // claim of another job
      exec(5, "schedule", "running", "w1", At(14)),      // runner killed
      exec(6, "schedule", "running", "w1", At(25)),      // runner alive
      exec(7, "schedule", "failed", "w1", At(15), cut),  // cut off, runner killed: fine
      exec(8, "schedule", "failed", "w3", At(40) - absl::Seconds(45), cut),  // runner alive
      exec(9, "manual", "running", "api-7f3e", At(29)),  // runner ended by itself
      exec(10, "manual", "success", "nobody", At(10)),   // unknown runner
  };
  auto claim = [&](std::string key, model::ObjectID j, uint8_t e) {
    Claim c;
    c.key = std::move(key);
    c.job = j;
    c.due = At(e);  // a job's claims are unique per due time
    c.runner = "w1";
    c.execution = Id(e);
    return c;
  };
  const std::vector<Claim> claims = {
      claim("a", job, 1),         claim("b", job, 3), claim("c", job, 3), claim("d", other_job, 4),
      claim("e", job, 5),         claim("f", job, 6), claim("g", job, 7), claim("h", job, 8),
      claim("lost run", job, 99),  // a claim whose run was never recorded breaks nothing
  };
  // w2 marks (heartbeats carry the server's time, the real one): w1's killed life after the kill
  // (fine), w1's killed life before the kill, w3's second life with a fresh heartbeat, w3's first
  // life after its kill (fine, whatever w3's clock says), the api alive through a database stop.
  Life w2;
  w2.slot = w2.runner = "w2";
  w2.started = At(0);
  // A mark's stamp less its `lastHeartbeat` is the age its case tells: 18 - 14 = 4 s for w1, alive
  // until 20, and 50 - 49 = 1 s for w3. The first mark is no breach, as w1 was killed at 20 and
  // marked at 24. The cases follow the order of these lines, not of their stamps.
  w2.output = Line(At(24), "runs of a stopped instance marked failed",
                   {{"runner", "w1"}, {"count", 1}, {"lastHeartbeat", At(19)}}) +
              "GET /healthz 200\n" +
              Line(At(18), "runs of a stopped instance marked failed",
                   {{"runner", "w1"}, {"count", 2}, {"lastHeartbeat", At(14)}}) +
              Line(At(50), "runs of a stopped instance marked failed",
                   {{"runner", "w3"}, {"count", 1}, {"lastHeartbeat", At(49)}}) +
              Line(At(33), "runs of a stopped instance marked failed",
                   {{"runner", "w3"}, {"count", 1}, {"lastHeartbeat", At(28)}}) +
              Line(At(28), "runs of a stopped instance marked failed",
                   {{"runner", "api-7f3e"}, {"count", 1}, {"lastHeartbeat", At(23)}});
  lives.push_back(w2);
  // The api's last heartbeat, at 23, falls within this stop, and its mark comes at 28. It lived
  // until 30, so the mark is still a breach; the stop only gives the case its reason.
  const std::vector<Span> database_stops = {{At(22), At(27)}};

  const std::vector<Check> checks = Judge(execs, claims, lives, database_stops);
  // Listed in the order Judge returns its checks, since the two are compared by index. The last
  // three get no breach here and have a test of their own.
  struct Want {
    const char* name;
    std::vector<std::vector<std::string>> parts;  // the texts each case holds, in order
  } wants[] = {
      {"each due instant ran at most once",
       {{Id(2).Hex(), "named by 0 claims"},
        {Id(3).Hex(), "named by 2 claims b c"},
        {Id(4).Hex(), "claim d of another job"}}},
      {"nothing running without a live runner", {{Id(5).Hex()}, {Id(9).Hex()}}},
      {"no live runner's run marked failed",
       {{Id(8).Hex()},
        {"w2 marked 2 runs of w1", "4s old", "no heartbeat for a stale window"},
        {"w2 marked 1 runs of w3", "1s old (1s by the marker's clock)", "clocks disagree"},
        {"w2 marked 1 runs of api-7f3e", "5s old", "database stopped"}}},
      {"every run of a live runner ended", {{Id(6).Hex()}}},
      {"every record has a known runner", {{Id(10).Hex()}}},
      {"every stop ended its run once", {}},
      {"no attempt ran twice", {}},
      {"retries name their first attempt", {}},
  };
  // Fatal, like the check on the number of cases: the loops index one list by the size of the
  // other.
  ASSERT_EQ(checks.size(), std::size(wants));
  for (size_t i = 0; i < checks.size(); ++i) {
    SCOPED_TRACE(checks[i].name);
    EXPECT_EQ(checks[i].name, wants[i].name);
    ASSERT_EQ(checks[i].cases.size(), wants[i].parts.size())
        << testing::PrintToString(checks[i].cases);
    for (size_t j = 0; j < wants[i].parts.size(); ++j) {
      for (const std::string& part : wants[i].parts[j]) {
        EXPECT_NE(checks[i].cases[j].find(part), std::string::npos) << checks[i].cases[j];
      }
    }
  }
}

// A scheduled run on w1's second life that timed out, its retry that failed, its third attempt
// stopped by admin as asked; a manual run the api marked stopped (its runner gone), and one that
// ended by itself before its runner saw the stop asked of it.
struct Attempts {
  // Run n is Id(n) at index n - 1, and so is the claim of a scheduled run; the changes made in the
  // tests rely on these places.
  std::vector<Execution> execs;
  std::vector<Claim> claims;
  std::vector<Stop> stops;
};
Attempts FineAttempts() {
  Attempts a;
  const model::ObjectID job = Id(100);
  auto exec = [&](uint8_t n, std::string trigger, std::string error, int64_t attempt,
                  bool stop_asked) {
    Execution e;
    e.id = Id(n);
    e.job = job;
    e.trigger = std::move(trigger);
    e.status = error.empty() ? "success" : "failed";
    e.error = std::move(error);
    e.runner = "w1";
    // Seconds 22 to 26, all in w1's second life, which began at 21 and goes on.
    e.created = At(21 + n);
    e.attempt = attempt;
    // A first attempt is stored as attempt 0 and names none. Retries count from 2 and all name run
    // 1, not the attempt just before them.
    if (attempt > 1) e.first_attempt = Id(1);
    if (stop_asked) e.stop_requested_by = "admin";
    return e;
  };
  a.execs = {exec(1, "schedule", "run timed out after 1s", 0, false),
             exec(2, "schedule", "check the source: 404", 2, false),
             exec(3, "schedule", "run stopped by admin", 3, true),
             exec(4, "manual", "run stopped by admin", 0, true), exec(5, "manual", "", 0, true)};
  // Only the scheduled runs have claims. All three are due at 22, and a suffix tells the keys
  // apart: `@22`, `@22#2`, `@22#3`.
  for (uint8_t n = 1; n <= 3; ++n) {
    Claim c;
    c.key = absl::StrCat(job.Hex(), "@22", n > 1 ? absl::StrCat("#", n) : "");
    c.job = job;
    c.due = At(22);
    c.runner = "w1";
    c.execution = Id(n);
    c.claimed = At(21 + n);
    // The first attempt's claim says 1 while its execution says 0, and Judge must take them as the
    // same attempt.
    c.attempt = n;
    a.claims.push_back(c);
  }
  // The flag is true for the run the api itself marked stopped. Without it the run may still end
  // in its own way, as run 5 does.
  a.stops = {{Id(3), false}, {Id(4), true}, {Id(5), false}};
  return a;
}

// The ground for the next test: these records give no case in any check, so a case found there
// comes from the change made to them.
TEST(ChaosJudgeTest, StopsAndAttemptsThatKeepTheirPromises) {
  const Attempts a = FineAttempts();
  for (const Check& check : Judge(a.execs, a.claims, Lives(), {}, a.stops)) {
    EXPECT_TRUE(check.cases.empty()) << check.name << ": " << testing::PrintToString(check.cases);
  }
}

// Each case makes one change to fresh sound records and reads only the check it names, for the
// change may break others too. One change can give several cases: with run 1 moved to another job,
// both 2 and 3 lack a first attempt of their job.
TEST(ChaosJudgeTest, TellsEachBrokenStopAndAttempt) {
  const char* const kStops = "every stop ended its run once";
  const char* const kTwice = "no attempt ran twice";
  const char* const kRetries = "retries name their first attempt";
  auto exec = [](Attempts& a, uint8_t n) -> Execution& { return a.execs[n - 1]; };
  struct Case {
    const char* name;
    const char* check;
    std::function<void(Attempts&)> brk;
    std::vector<std::vector<std::string>> parts;  // the texts each case holds, in order
  } cases[] = {
      {"a stop taken but not stored",
       kStops,
       [&](Attempts& a) { exec(a, 3).stop_requested_by.clear(); },
       {{Id(3).Hex(), "which it does not say"}, {Id(3).Hex(), "nobody asked"}}},
      {"a stop taken of no execution",
       kStops,
       [](Attempts& a) {
         a.stops.push_back({Id(50), false});
       },
       {{Id(50).Hex(), "no such execution"}}},
      {"asked to stop and still running",
       kStops,
       [&](Attempts& a) { exec(a, 5).status = "running"; },
       {{Id(5).Hex(), "still running"}}},
      {"marked by the api, ended otherwise",
       kStops,
       [&](Attempts& a) { exec(a, 4).error = "check the source: 404"; },
       {{Id(4).Hex(), "marked stopped by the api"}}},
      {"stopped in the name of another",
       kStops,
       [&](Attempts& a) { exec(a, 3).error = "run stopped by bob"; },
       {{Id(3).Hex(), "names another"}}},
      {"stopped, then retried",
       kStops,
       [](Attempts& a) {
         // The copy keeps the first attempt that run 3 names, so as attempt 4 it reads as a retry
         // of it. The stop request and its error are replaced, or the copy would count as a
         // stopped run too.
         Execution e = a.execs[2];
         e.id = Id(6);
         e.attempt = 4;
         e.stop_requested_by.clear();
         e.error = "check the source: 404";
         a.execs.push_back(e);
       },
       {{Id(3).Hex(), "retried by " + Id(6).Hex()}}},
      {"a claim of another attempt",
       kTwice,
       [](Attempts& a) { a.claims[1].attempt = 3; },
       {{Id(2).Hex(), "attempt 2, is named by the claim", "of attempt 3"}}},
      {"an attempt run on two members",
       kTwice,
       [](Attempts& a) {
         // The second run of attempt 2 gets an id and a claim of its own, so that each run still
         // has one claim and only the attempt is doubled.
         Execution e = a.execs[1];
         e.id = Id(7);
         e.runner = "w1";
         a.execs.push_back(e);
         Claim c = a.claims[1];
         c.key += "'";
         c.execution = Id(7);
         a.claims.push_back(c);
       },
       {{"attempt 2 ran 2 times", Id(2).Hex(), Id(7).Hex()},
        {"attempt 2 after " + Id(1).Hex() + " ran 2 times"}}},
      {"a first attempt that names one",
       kRetries,
       [&](Attempts& a) { exec(a, 5).first_attempt = Id(1); },
       {{Id(5).Hex(), "is a first attempt naming " + Id(1).Hex()}}},
      {"a retry of a manual run",
       kRetries,
       [&](Attempts& a) { exec(a, 2).trigger = "manual"; },
       {{Id(2).Hex(), "retry of a manual run"}}},
      {"a retry naming nothing stored",
       kRetries,
       [&](Attempts& a) { exec(a, 2).first_attempt = Id(60); },
       {{Id(2).Hex(), "no stored execution"}, {Id(3).Hex(), "follows no stored attempt 2"}}},
      {"a retry naming another job's run",
       kRetries,
       [&](Attempts& a) { exec(a, 1).job = Id(101); },
       {{Id(2).Hex(), "no first attempt of its job"}, {Id(3).Hex(), "no first attempt"}}},
      {"a retry of another due instant",
       kRetries,
       [](Attempts& a) { a.claims[1].due = At(25); },
       {{Id(2).Hex(), "is due", "its first attempt"}}},
      {"a retry after a success",
       kRetries,
       [&](Attempts& a) {
         exec(a, 2).status = "success";
         exec(a, 2).error.clear();
       },
       {{Id(3).Hex(), "follows", Id(2).Hex(), "did not fail"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Attempts a = FineAttempts();
    c.brk(a);
    const std::vector<Check> checks = Judge(a.execs, a.claims, Lives(), {}, a.stops);
    auto it = std::find_if(checks.begin(), checks.end(),
                           [&](const Check& k) { return k.name == c.check; });
    // A check name that Judge does not use ends the test here, before `it` is read.
    ASSERT_NE(it, checks.end());
    ASSERT_EQ(it->cases.size(), c.parts.size()) << testing::PrintToString(it->cases);
    for (size_t j = 0; j < c.parts.size(); ++j) {
      for (const std::string& part : c.parts[j]) {
        EXPECT_NE(it->cases[j].find(part), std::string::npos) << it->cases[j];
      }
    }
  }
}

// JudgeAlerts compares the runs, the alerts stored for them and how often each alert's key was
// received. A failed run needs exactly one failure alert, either sent and received or grouped.
TEST(ChaosJudgeTest, TellsEachFailedRunWithoutItsOneAlert) {
  auto exec = [](uint8_t n, std::string status) {
    Execution e;
    e.id = Id(n);
    e.job = Id(100);
    e.trigger = "schedule";
    e.status = std::move(status);
    e.runner = "w1";
    e.created = At(22);
    return e;
  };
  auto alert = [](uint8_t n, std::string kind, std::string status) {
    // The key joins run and kind, so run 1 can hold both a run_failed and a run_stopped alert,
    // which is a breach.
    return Alert{absl::StrCat(Id(n).Hex(), ":", kind), kind, Id(n), std::move(status)};
  };
  // Sent and answered, folded into it, a timeout's sent, and a success whose recovery alert
  // is none of a failure's.
  const std::vector<Execution> execs = {exec(1, "failed"), exec(2, "failed"), exec(3, "success"),
                                        exec(4, "failed")};
  const std::vector<Alert> alerts = {
      alert(1, "run_failed", "sent"), alert(2, "run_failed", "grouped"),
      alert(3, "job_recovered", "sent"), alert(4, "run_timed_out", "sent")};
  // Run 2's grouped alert has no entry and needs none. The timeout's was received twice: a
  // repeated delivery is no breach.
  const std::map<std::string, int> received = {
      {alerts[0].key, 1}, {alerts[2].key, 1}, {alerts[3].key, 2}};
  EXPECT_TRUE(JudgeAlerts(execs, alerts, received).cases.empty())
      << testing::PrintToString(JudgeAlerts(execs, alerts, received).cases);

  struct Case {
    const char* name;
    std::function<void(std::vector<Alert>&, std::map<std::string, int>&)> brk;
    std::vector<std::string> parts;  // the texts its one case holds
  } cases[] = {
      {"a failed run without one",
       [](auto& a, auto& r) {
         // The receipt goes first, while the front alert still holds its key. Left in place, it
         // would be a second case, of an alert the outbox does not hold.
         r.erase(a.front().key);
         a.erase(a.begin());
       },
       {Id(1).Hex(), "has 0 alerts"}},
      {"a failed run with two",
       [&](auto& a, auto&) { a.push_back(alert(1, "run_stopped", "sent")); },
       {Id(1).Hex(), "has 2 alerts", ":run_failed", ":run_stopped"}},
      {"one still pending",
       [](auto& a, auto&) { a[3].status = "pending"; },
       {Id(4).Hex(), "is pending"}},
      {"one given up",
       [](auto& a, auto&) { a[1].status = "gave_up"; },
       {Id(2).Hex(), "is gave_up"}},
      {"sent, never answered",
       [&](auto&, auto& r) { r.erase(alerts[0].key); },
       {Id(1).Hex(), "never answered"}},
      {"a success with a failure's",
       [&](auto& a, auto&) { a.push_back(alert(3, "run_failed", "sent")); },
       {Id(3).Hex(), "(success) has the alert"}},
      {"an alert nobody stored",
       [](auto&, auto& r) { r["elsewhere:run_failed"] = 1; },
       {"elsewhere:run_failed", "outbox does not hold"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Alert> a = alerts;
    std::map<std::string, int> r = received;
    c.brk(a, r);
    const Check check = JudgeAlerts(execs, a, r);
    // One change must give one case, neither told twice nor drawing in a sound run; `cases[0]`
    // below relies on it.
    ASSERT_EQ(check.cases.size(), 1u) << testing::PrintToString(check.cases);
    for (const std::string& part : c.parts) {
      EXPECT_NE(check.cases[0].find(part), std::string::npos) << check.cases[0];
    }
  }
}

}  // namespace
}  // namespace sc::chaos
