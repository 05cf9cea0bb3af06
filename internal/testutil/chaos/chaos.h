// A chaos run of a worker cluster and the api, broken the way an operator breaks things, and
// the judgement of what it left in the meta database.
//
// The run: a private FerretDB, three workers in cluster mode (one with no reload interval, one
// with its clock 45 s behind through libfaketime), one api, every heartbeat each second, a few
// jobs due every few seconds and one cron job, whose runs each last about 1.2 s (an S3 migration
// whose source answers late). While it runs, chosen by a seeded random generator: SIGKILL a worker
// or the api and start it again, SIGSTOP a worker for less than its stale window, SIGSTOP the
// database for longer than it, toggle and reschedule jobs, start manual runs and stop running runs
// through the api. Some jobs have a timeout shorter than their runs, some retry their failed
// runs, and every failed run's alert goes to a web-hook receiver of the run's own.
// Then the faults stop, everything is resumed and the state settles (waited for, never slept
// on), and the records are judged.
//
// `Run` is for one thread; the pure parts (`ParseLogLine`, `LifeOf`, `Judge`) are stateless.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "internal/store/model/object_id.h"

namespace sc::chaos {

// The attributes of one line of our programs' logs (key=value, values quoted Go-style when they
// hold blanks), "msg" among them; empty for a line that is not a record.
std::map<std::string, std::string> ParseLogLine(std::string_view line);

// One life of a program: from one start to its end.
struct Life {
  std::string slot;                            // "w1", "w2", "w3", "api"
  std::string runner;                          // the id its records and heartbeats carry
  absl::Duration skew = absl::ZeroDuration();  // its clock minus the real one
  absl::Time started = absl::InfinitePast();   // real time, just before the start
  std::optional<absl::Time> ended;             // real time: just before the kill, or when seen
  bool killed = false;                         // ended by the run's SIGKILL
  std::string output;                          // its log
};

// The life of `runner` that lived at `stamp`, or -1 when none did. `stamp` is read on that life's
// own clock (a record's creation) unless `real` says it is the real time (a heartbeat, stamped by
// the database server).
int LifeOf(const std::string& runner, absl::Time stamp, const std::vector<Life>& lives,
           bool real = false);

// The members of the stored records that the judgement reads.
struct Execution {
  model::ObjectID id;
  model::ObjectID job;
  std::string trigger;  // "schedule" or "manual"
  std::string status;
  std::string error;
  std::string runner;
  absl::Time created = absl::UnixEpoch();
  int64_t attempt = 0;            // 2, 3, ... for a retry; 0 (absent) or 1 for a first attempt
  model::ObjectID first_attempt;  // a retry's first attempt; zero for a first attempt
  std::string stop_requested_by;  // the account that asked the run to stop; empty: nobody
};
struct Claim {
  std::string key;  // its _id
  model::ObjectID job;
  absl::Time due = absl::UnixEpoch();
  std::string runner;
  model::ObjectID execution;
  absl::Time claimed = absl::UnixEpoch();  // on the claimer's clock
  int64_t attempt = 0;                     // as on the execution it names
};

// A stop the run asked for and the api took: 202 (asked of the runner) or 200 (`marked`: the
// runner was gone and the api ended the run itself).
struct Stop {
  model::ObjectID execution;
  bool marked = false;
};

// One check and the cases that break it (empty when it holds).
struct Check {
  std::string name;
  std::vector<std::string> cases;
};

// The checks of the records, in this order:
//  - "each due instant ran at most once": every scheduled execution is named by exactly one claim
//    of its own job (claims are unique per job and due time);
//  - "nothing running without a live runner": every execution still "running" belongs to a life
//    that has not ended;
//  - "no live runner's run marked failed": an execution failed as cut off ("... stopped before
//    the run finished ...") belongs to a life the run killed, and no worker's log says it marked
//    the runs of a runner whose last heartbeat came from a life that was alive when it said so;
//  - "every run of a live runner ended": nothing of a live life is still "running" once settled;
//  - "every record has a known runner": each execution and each marking names a life;
//  - "every stop ended its run once": each stop taken is stored on its execution; an execution
//    asked to stop is not "running" and, when it ends "run stopped by <account>", names the one
//    who asked and is not retried; a run ends so only when asked (the runs of a stopped runner
//    marked, or finished before the runner saw the request, end as they would have);
//  - "no attempt ran twice": a scheduled execution's claim is of its own attempt, and per job,
//    due instant and attempt, and per first attempt and attempt, at most one execution ran;
//  - "retries name their first attempt": a retry is scheduled and names an execution of its own
//    job that is a first attempt, due at the same instant, and the attempt before it exists and
//    failed; a first attempt names none.
// `lives` holds every life with its output. A marking of a live runner's runs says why its
// heartbeat looked stale: "clocks disagree" (it was fresh in real time), "database stopped" (one
// of `database_stops` overlaps its silence), else "no heartbeat for a stale window".
struct Span {
  absl::Time from;
  absl::Time to;
};
std::vector<Check> Judge(const std::vector<Execution>& executions, const std::vector<Claim>& claims,
                         const std::vector<Life>& lives,
                         const std::vector<Span>& database_stops = {},
                         const std::vector<Stop>& stops = {});

// An entry of the alert outbox.
struct Alert {
  std::string key;  // "<execution id>:<kind>"
  std::string kind;
  model::ObjectID execution;
  std::string status;  // "pending", "sent", "grouped", "gave_up"
};

// "each failed run has one alert delivered or grouped": every execution that ended "failed" is
// named by exactly one outbox entry of a failure's kind ("run_failed", "run_timed_out",
// "run_stopped"), which was sent and answered by the receiver (`received`: the answered
// requests per idempotency key) or folded into another that was; no run that did not fail has
// one, and the receiver got no key the outbox does not hold.
Check JudgeAlerts(const std::vector<Execution>& executions, const std::vector<Alert>& alerts,
                  const std::map<std::string, int>& received);

// An error text when the clock skew cannot be made (no libfaketime), else empty.
std::string SkewUnavailable();

struct Options {
  absl::Duration duration = absl::Minutes(2);  // of the faults
  // Of the same cluster without faults, before them: the baseline of the run rates.
  absl::Duration calm = absl::ZeroDuration();
  uint64_t seed = 0;
  std::ostream* progress = nullptr;  // one line per fault and phase, when set
};

struct Report {
  uint64_t seed = 0;
  std::string failure;  // why the run could not be set up or settled; empty when it was
  absl::Duration calm = absl::ZeroDuration();
  absl::Duration faulted = absl::ZeroDuration();
  // Scheduled runs whose due instant falls in each phase.
  int64_t calm_runs = 0;
  int64_t faulted_runs = 0;
  // What was done.
  std::map<std::string, int64_t> actions;  // "worker kills", "db stops", "toggles ok", ...
  // What the meta database holds.
  std::map<std::string, int64_t> records;  // "executions", "claims", "running", ...
  // Judge's, JudgeAlerts', then "every program alive or restarted".
  std::vector<Check> checks;
};

// Runs the scenario for `options.duration` and judges it. Needs the services of
// scripts/services.sh (SC_FERRETDB_BIN) and a built tree.
Report Run(const Options& options);

// The report as text: seed, actions, records and every check with its count and first cases.
std::string Format(const Report& report);

}  // namespace sc::chaos
