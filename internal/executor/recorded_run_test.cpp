/*
 * Drives RecordedRun from end to end over fake stores that log their calls and a handler whose
 * behaviour is picked by the run's parameters. A test builds a Fixture, adjusts the options or
 * hooks, runs the job, and then compares the report, the stored record, the job's row and the
 * order of store calls. The fixture's stepping clock makes times exact. Tests that need a second
 * process, to poll for stops or to end a run being replaced, play it with a thread and join it
 * before reading shared results. RunRegistry is also tested alone at the end.
 */
#include "internal/executor/recorded_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/algorithm/container.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "internal/jobdef/registry.h"
#include "internal/store/fakes/fakes.h"
#include "pkg/errors/testing.h"

namespace sc::executor {
namespace {

// The first reading of the fixture's clock, so that expected times can be written as exact offsets
// from it.
const absl::Time kStart = absl::FromUnixMillis(1714550400000);

// Logs a line, and fails when the parameters say so; remembers what it was handed.
class EchoHandler final : public jobdef::Handler {
 public:
  std::string Description() const override { return "echo"; }
  std::string Key() const override { return "echo"; }
  std::string Name() const override { return "Echo"; }
  // Parameters are matched as plain text, not parsed: {"wait":1} waits, {"x":"fail"} fails, and a
  // text holding both words would wait, as that test comes first.
  Error Run(const Context& ctx, jobdef::Runtime, jobdef::ExecuteRequest req) const override {
    seen = req;
    // Sampled on entry, before any wait, so it tells whether the context had already ended when
    // the handler started, not what happened to it later.
    ctx_err = ctx.Err();
    jobdef::Appendf(req.log_collector, "ran");
    ++runs;
    // Waits for its context, as a long handler that honours cancellation does; the bound only
    // turns a cancellation that never comes into a failed test.
    if (req.params.find("wait") != std::string::npos) {
      // The wrapped error reads "handler cut short: context canceled" when the caller cancels; the
      // time limit cases check that the record keeps or replaces this text.
      if (Error err = ctx.SleepFor(absl::Seconds(60))) return err.Wrap("handler cut short");
      return Error::New("never cancelled");
    }
    if (req.params.find("fail") != std::string::npos) return Error::New("handler broke");
    return Error();
  }
  // Mutable because Run is const. Nothing guards these fields, so a test that runs the handler on
  // another thread must join it before reading them.
  mutable jobdef::ExecuteRequest seen;
  mutable Error ctx_err;
  mutable int runs = 0;
};

// The log is declared before the stores because their initialisers use it. The clock made in Make
// points back at the fixture, so a fixture must stay in place and outlive the runs it makes.
struct Fixture {
  std::shared_ptr<store::fakes::CallLog> log = std::make_shared<store::fakes::CallLog>();
  std::shared_ptr<store::fakes::FakeJobStore> jobs =
      std::make_shared<store::fakes::FakeJobStore>(log);
  std::shared_ptr<store::fakes::FakeExecutionStore> execs =
      std::make_shared<store::fakes::FakeExecutionStore>(log);
  std::shared_ptr<EchoHandler> handler = std::make_shared<EchoHandler>();
  model::JobConfig job;
  absl::Time now = kStart;

  Fixture() {
    job.name = "job";
    job.handler_key = "echo";
    EXPECT_OK(jobs->Create(Context(), job));
    // Drops the entry of the Create above, so that a test can compare the whole log with the calls
    // of its run alone.
    log->Clear();
  }
  RecordedRun Make(RecordedRunOptions options) {
    // Each reading moves the clock on by 1500 ms: the first gives kStart, the second kStart + 1500
    // ms. The options are taken by value, so the caller's own keep their clock, while the time
    // itself lives in the fixture and runs on across several runs.
    options.clock = [this] {
      const absl::Time t = now;
      now += absl::Milliseconds(1500);
      return t;
    };
    return RecordedRun(NewService(jobdef::NewRegistry({handler}), jobdef::Runtime{}), execs, jobs,
                       std::move(options));
  }
  // For tests that expect exactly one record. The size check does not end the test, so an empty
  // store gives a default record instead of a front() on an empty vector.
  model::JobExecution Stored() {
    EXPECT_EQ(execs->execs.size(), 1u);
    return execs->execs.empty() ? model::JobExecution() : execs->execs.front();
  }
};

// The record and the job after runs of either kind, ending either way.
TEST(RecordedRunTest, RecordsTheRunOfEitherKind) {
  struct Case {
    const char* name;
    model::TriggerKind trigger;
    std::string params;
    const char* status;
    const char* summary;
    const char* error;
  };
  const Case cases[] = {
      {"manual success", model::TriggerKind::kManual, "{}", "success", "manual execution succeeded",
       ""},
      {"manual failure", model::TriggerKind::kManual, R"({"x":"fail"})", "failed",
       "manual execution failed", "handler broke"},
      {"scheduled success", model::TriggerKind::kSchedule, "{}", "success",
       "scheduled execution succeeded", ""},
      {"scheduled failure", model::TriggerKind::kSchedule, R"({"x":"fail"})", "failed",
       "scheduled execution failed", "handler broke"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    RecordedRunOptions options;
    options.trigger = c.trigger;
    options.runner_id = "api-1@1";
    RunReport report = f.Make(options).Run(Context(), f.job, c.params);
    EXPECT_TRUE(report.admitted);
    EXPECT_OK(report.create_err);
    EXPECT_OK(report.state_err);
    EXPECT_OK(report.result_err);
    // Pins the order as well as the set: the record exists before the job's state changes, and the
    // result comes last. An extra store call would fail here too.
    EXPECT_EQ(f.log->Calls(), (std::vector<std::string>{"executions.Create", "jobs.UpdateRunState",
                                                        "executions.UpdateResult"}));
    model::JobExecution e = f.Stored();
    EXPECT_EQ(e.id, report.exec.id);
    EXPECT_EQ(e.job_config_id, f.job.id);
    EXPECT_EQ(e.trigger_type, model::Word(c.trigger));
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.result_summary, c.summary);
    EXPECT_EQ(e.error_message, c.error);
    EXPECT_EQ(e.log_text, "ran");
    EXPECT_EQ(e.runner_id, "api-1@1");
    // Creation and start share the clock's first reading and the finish takes the second, hence a
    // duration of 1500 ms. One more reading in between would shift the finish to 3000 ms and break
    // these checks.
    EXPECT_EQ(e.created_at, kStart);
    EXPECT_EQ(e.started_at, kStart);
    EXPECT_EQ(e.finished_at, kStart + absl::Milliseconds(1500));
    EXPECT_EQ(e.duration_ms, 1500);
    EXPECT_EQ(f.handler->seen.execution_id, e.id.Hex());
    EXPECT_EQ(f.handler->seen.job_id, f.job.id.Hex());
    EXPECT_EQ(f.handler->seen.trigger_type, model::Word(c.trigger));
    const model::JobConfig job = f.jobs->jobs.front();
    EXPECT_EQ(job.last_status, c.status);
    // The job's last run time is the finish of the run, not its start.
    EXPECT_EQ(job.last_run_at, kStart + absl::Milliseconds(1500));
  }
}

// One parameter text goes two ways: a masked copy into the record and the unchanged text to the
// handler. Checking only one side would miss a mask applied too early.
TEST(RecordedRunTest, TheRecordKeepsSecretsMaskedAndTheHandlerGetsThem) {
  Fixture f;
  const std::string params = R"({"destSecretKey":"s3cr3t","n":1})";
  (void)f.Make({}).Run(Context(), f.job, params);
  // Only the value of the secret member changes; its key, the other member and the layout of the
  // text stay as given.
  EXPECT_EQ(f.Stored().params_snapshot, R"({"destSecretKey":"******","n":1})");
  EXPECT_EQ(f.handler->seen.params, params);
}

// The admit hook sees the record before the insert, so the id it finds shows when the id was
// chosen. With the option off it is still zero there, and set only by the time the report comes
// back.
TEST(RecordedRunTest, TheIDIsChosenBeforeTheInsertWhenAsked) {
  for (bool before : {false, true}) {
    SCOPED_TRACE(before);
    Fixture f;
    RecordedRunOptions options;
    options.id_before_insert = before;
    model::ObjectID admitted_id;
    RunHooks hooks;
    hooks.admit = [&](const model::JobExecution& exec) {
      admitted_id = exec.id;
      return true;
    };
    RunReport report = f.Make(options).Run(Context(), f.job, "{}", hooks);
    // With before false the id must be zero in the hook, with before true it must not be.
    EXPECT_EQ(admitted_id.IsZero(), !before);
    EXPECT_FALSE(report.exec.id.IsZero());
    if (before) {
      EXPECT_EQ(report.exec.id, admitted_id);
    }
  }
}

TEST(RecordedRunTest, ARunNotAdmittedWritesNothing) {
  Fixture f;
  RunHooks hooks;
  hooks.admit = [](const model::JobExecution&) { return false; };
  // Turns any call of the hook into a failure, since a refused run must not count as started.
  hooks.started = [](const model::JobExecution&) { ADD_FAILURE() << "started"; };
  RunReport report = f.Make({}).Run(Context(), f.job, "{}", hooks);
  EXPECT_FALSE(report.admitted);
  EXPECT_TRUE(f.log->Calls().empty());
  // The execution id is empty until the handler has been called, so this shows that it never was.
  EXPECT_EQ(f.handler->seen.execution_id, "");
}

// Each failing write: what the run went on to do, and which hooks heard of it.
TEST(RecordedRunTest, FailedWritesAreReportedAndTheRunGoesOnWhereItCan) {
  struct Case {
    const char* store;
    const char* operation;
    RunWrite what;
    // Includes the failing call itself, as the fakes log a call even when it is set to fail.
    std::vector<std::string> calls;
    // Whether the handler ran, which here also decides whether the started and finished hooks
    // fire. Only a failed insert prevents the run; the two later writes come too late to undo it.
    bool ran;
  };
  const Case cases[] = {
      {"executions", "Create", RunWrite::kCreate, {"executions.Create"}, false},
      {"jobs",
       "UpdateRunState",
       RunWrite::kRunState,
       {"executions.Create", "jobs.UpdateRunState", "executions.UpdateResult"},
       true},
      {"executions",
       "UpdateResult",
       RunWrite::kResult,
       {"executions.Create", "jobs.UpdateRunState", "executions.UpdateResult"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    Fixture f;
    const Error down = Error::New("store down");
    if (std::string(c.store) == "jobs") {
      f.jobs->FailOn(c.operation, down);
    } else {
      // The operation names are unique to one store each, so the store's name is needed only to
      // pick the fake to break.
      f.execs->FailOn(c.operation, down);
    }
    std::vector<RunWrite> failed;
    bool started = false, finished = false;
    RunHooks hooks;
    hooks.started = [&](const model::JobExecution&) { started = true; };
    hooks.finished = [&](const model::JobExecution&) { finished = true; };
    hooks.write_failed = [&](RunWrite what, const model::JobExecution&, const Error& err) {
      failed.push_back(what);
      EXPECT_EQ(err.message(), "store down");
    };
    RunReport report = f.Make({}).Run(Context(), f.job, "{}", hooks);
    // Exactly one report per case: a failed state write must not keep the result write from being
    // tried, nor make it count as failed.
    EXPECT_EQ(failed, std::vector<RunWrite>{c.what});
    EXPECT_EQ(f.log->Calls(), c.calls);
    EXPECT_EQ(started, c.ran);
    // The finished hook fires even when the result could not be written, so it tells that the run
    // ended, not that its outcome was stored.
    EXPECT_EQ(finished, c.ran);
    EXPECT_EQ(!f.handler->seen.execution_id.empty(), c.ran);
    // Each write has its own error in the report, and a failure must show up in that one only.
    EXPECT_EQ(static_cast<bool>(report.create_err), c.what == RunWrite::kCreate);
    EXPECT_EQ(static_cast<bool>(report.state_err), c.what == RunWrite::kRunState);
    EXPECT_EQ(static_cast<bool>(report.result_err), c.what == RunWrite::kResult);
  }
}

// The policy gets each write as a closure and decides how often to call it. Here each is called
// twice, and only the second answer may reach the report.
TEST(RecordedRunTest, EveryWriteGoesThroughTheWritePolicy) {
  Fixture f;
  RecordedRunOptions options;
  std::vector<RunWrite> writes;
  options.write = [&](const Context&, RunWrite what, const model::ObjectID& job,
                      const std::function<Error()>& write) {
    writes.push_back(what);
    EXPECT_EQ(job, f.job.id);
    // A policy that retries: the first try of each write fails.
    f.execs->FailOn("Create", Error::New("first try"));
    f.jobs->FailOn("UpdateRunState", Error::New("first try"));
    f.execs->FailOn("UpdateResult", Error::New("first try"));
    // An Error converts to true when it holds a failure, so this expects the first try to fail.
    EXPECT_TRUE(write());
    // Setting an empty Error lifts the failure again, which lets the second try through.
    f.execs->FailOn("Create", Error());
    f.jobs->FailOn("UpdateRunState", Error());
    f.execs->FailOn("UpdateResult", Error());
    return write();
  };
  RunReport report = f.Make(options).Run(Context(), f.job, "{}");
  EXPECT_OK(report.create_err);
  EXPECT_OK(report.state_err);
  EXPECT_OK(report.result_err);
  // Three entries for six tries: the policy is entered once per write, and the retry stays inside
  // it.
  EXPECT_EQ(writes,
            (std::vector<RunWrite>{RunWrite::kCreate, RunWrite::kRunState, RunWrite::kResult}));
  // Stored also checks that there is one record, so the failed first Create must have left none
  // behind.
  EXPECT_EQ(f.Stored().status, "success");
}

// A run whose caller's context is cancelled while the handler runs: a detached outcome is still
// written, an attached one fails with the cancellation.
TEST(RecordedRunTest, TheOutcomeOutlivesTheCallersContextOnlyWhenDetached) {
  for (bool detach : {false, true}) {
    SCOPED_TRACE(detach);
    Fixture f;
    auto [ctx, cancel] = Context::WithCancel(Context());
    RecordedRunOptions options;
    options.detach_outcome = detach;
    RunHooks hooks;
    // Cancelling from the started hook makes the moment certain: the record is already inserted
    // and the handler has not yet been called. The capture is given its own name because C++17
    // does not let a lambda capture a structured binding directly.
    hooks.started = [&cancel = cancel](const model::JobExecution&) { cancel(); };
    RunReport report = f.Make(options).Run(ctx, f.job, "{}", hooks);
    EXPECT_TRUE(f.handler->ctx_err.Is(kCanceled)) << "the handler runs under the caller's context";
    if (detach) {
      EXPECT_OK(report.result_err);
      // With "{}" the handler neither waits nor fails, so it succeeds although its context has
      // ended; only the writing of that outcome depends on the option.
      EXPECT_EQ(f.Stored().status, "success");
    } else {
      EXPECT_ERROR_IS(report.result_err, kCanceled);
      // The record still has the status it was inserted with, because the result never reached the
      // store.
      EXPECT_EQ(f.Stored().status, "running");
    }
  }
}

// A job's time limit and the caller's cancellation, and what the record says of each.
TEST(RecordedRunTest, TimeLimitsAndCancellationsEndTheRun) {
  // Each case pairs a way to end the run with the exact error text to be stored. In the 50 ms case
  // the handler returns its own "handler cut short" error, yet the record must name the limit
  // instead. A default limit adds its origin to the text; the job's own limit does not, even when
  // a default of one hour is also set.
  struct Case {
    const char* name;
    std::string timeout;
    std::string params;
    std::optional<absl::Duration> default_limit;  // the global config's, when it applies
    bool cancel_caller;  // the caller's context is cancelled once the run started
    std::string cause;   // what the cancel_cause hook answers; none: no hook
    const char* status;
    std::string error;
    // Zero only for the unreadable limit: that run is recorded as failed without the handler being
    // called.
    int handler_runs;
  };
  const Case cases[] = {
      {"no limit", "", "{}", std::nullopt, false, "", "success", "", 1},
      {"a limit the run keeps", "1h", "{}", std::nullopt, false, "", "success", "", 1},
      {"a limit the run reaches", "50ms", R"({"wait":1})", std::nullopt, false, "", "failed",
       "run timed out after 50ms", 1},
      {"a failure before the limit is the handler's", "1h", R"({"x":"fail"})", std::nullopt, false,
       "", "failed", "handler broke", 1},
      {"a cancellation with its cause", "", R"({"wait":1})", std::nullopt, true,
       "run stopped: by test", "failed", "run stopped: by test", 1},
      {"a cancellation under a limit keeps its cause", "1h", R"({"wait":1})", std::nullopt, true,
       "run stopped: by test", "failed", "run stopped: by test", 1},
      {"a cancellation without a cause is the handler's", "", R"({"wait":1})", std::nullopt, true,
       "", "failed", "handler cut short: context canceled", 1},
      {"an unreadable limit", "soon", "{}", std::nullopt, false, "", "failed",
       R"(invalid timeout "soon": time: invalid duration "soon")", 0},
      {"the global default bounds a job without a limit", "", R"({"wait":1})",
       absl::Milliseconds(50), false, "", "failed",
       "run timed out after 50ms (the global config's defaultTimeoutSeconds)", 1},
      {"a job's own limit goes before the default", "50ms", R"({"wait":1})", absl::Hours(1), false,
       "", "failed", "run timed out after 50ms", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.job.timeout = c.timeout;
    auto [ctx, cancel] = Context::WithCancel(Context());
    RecordedRunOptions options;
    // Needed by the cases that cancel the caller, whose outcome could otherwise not be written, as
    // the previous test shows.
    options.detach_outcome = true;
    if (c.default_limit) {
      auto limits = std::make_shared<RunLimits>();
      // Only the timeout is set; with no maximum of runs, waiting for a place plays no part here.
      limits->Set({.max_runs = std::nullopt, .default_timeout = c.default_limit});
      options.limits = limits;
    }
    RunHooks hooks;
    // The cancellation comes before the handler starts, so its wait of up to 60 seconds ends at
    // once.
    if (c.cancel_caller)
      hooks.started = [&cancel = cancel](const model::JobExecution&) { cancel(); };
    // Left unset for an empty cause, which is how the case without one falls back to the handler's
    // own error.
    if (!c.cause.empty()) hooks.cancel_cause = [&c] { return c.cause; };
    RunReport report = f.Make(options).Run(ctx, f.job, c.params, hooks);
    EXPECT_OK(report.result_err);
    const model::JobExecution stored = f.Stored();
    EXPECT_EQ(stored.status, c.status);
    EXPECT_EQ(stored.error_message, c.error);
    EXPECT_EQ(f.handler->runs, c.handler_runs);
    EXPECT_EQ(f.jobs->jobs.front().last_status, c.status);
  }
}

// The most runs at once: a manual run finds no place and is refused, a scheduled one waits for a
// place until its context ends; neither writes anything, and a run gives its place back.
TEST(RecordedRunTest, ARunWithoutAPlaceAmongTheRunsGoingWritesNothing) {
  Fixture f;
  auto limits = std::make_shared<RunLimits>();
  limits->Set({.max_runs = 1, .default_timeout = std::nullopt});
  RecordedRunOptions manual;
  manual.limits = limits;
  // Copies the shared pointer too, so both kinds of run count against the same single place.
  RecordedRunOptions scheduled = manual;
  scheduled.wait_for_place = true;
  {
    // The test holds the only place itself. Leaving the inner scope gives it back, which is what
    // lets the last run start.
    Result<RunLimits::Place> held = limits->Take(Context(), false);
    ASSERT_OK(held.error());
    EXPECT_TRUE(f.Make(manual).Run(Context(), f.job, "{}").place_err.Is(kNoPlace));
    auto [ctx, cancel] = Context::WithTimeout(Context(), absl::Milliseconds(20));
    // A waiting Take looks at its context every 50 ms, so the 20 ms deadline is noticed after
    // about 50 ms.
    EXPECT_TRUE(f.Make(scheduled).Run(ctx, f.job, "{}").place_err.Is(kDeadlineExceeded));
    EXPECT_EQ(f.handler->runs, 0);
    EXPECT_TRUE(f.execs->execs.empty());
    EXPECT_TRUE(f.log->Calls().empty());
  }
  const RunReport report = f.Make(manual).Run(Context(), f.job, "{}");
  EXPECT_OK(report.place_err);
  EXPECT_EQ(f.Stored().status, "success");
  // Both the place held by the test and the one taken by the last run must have been given back.
  EXPECT_EQ(limits->Going(), 0u);
}

// What a call answered, or `otherwise` when it failed.
template <typename T>
T Or(const Result<T>& r, T otherwise) {
  // Callers pass a value their check cannot accept, such as -1 for a count, so a failed call fails
  // the check without being dereferenced.
  return r.ok() ? *r : otherwise;
}

// Waits, bounded, until `registry` has `n` runs going.
bool AwaitRunning(const RunRegistry& registry, size_t n) {
  // At least a minute in all, with 60000 sleeps of 1 ms or more. The count must match n exactly,
  // so more runs than expected do not satisfy it.
  for (int i = 0; i < 60000; ++i) {
    if (registry.Running().size() == n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// A stop asked for in the records, found by the poll of the process that runs it: the handler's
// context is cancelled and the record names who stopped it, under a time limit or none.
TEST(RecordedRunTest, AStopRequestInTheRecordsEndsTheRun) {
  for (const char* timeout : {"", "1h"}) {
    SCOPED_TRACE(timeout);
    Fixture f;
    f.job.timeout = timeout;
    auto registry = std::make_shared<RunRegistry>();
    RecordedRunOptions options;
    options.runs = registry;
    const RecordedRun run = f.Make(options);
    RunReport report;
    // The handler blocks until it is stopped, so the run needs a thread of its own while the test
    // asks for the stop and polls.
    std::thread runner([&] { report = run.Run(Context(), f.job, R"({"wait":1})"); });
    ASSERT_TRUE(AwaitRunning(*registry, 1));
    // The id comes from the registry because the report is filled only when the run returns.
    const model::ObjectID id = registry->Running().front();
    // Nothing asked yet: the poll stops nothing.
    EXPECT_EQ(Or(registry->PollStops(Context(), *f.execs), -1), 0);
    // This only marks the record. The run goes on until a poll finds the mark, which is why the
    // next poll must count 1 where the one before counted 0.
    ASSERT_TRUE(Or(f.execs->RequestStop(Context(), id, "alice", absl::Now()), false));
    EXPECT_EQ(Or(registry->PollStops(Context(), *f.execs), -1), 1);
    // The handler's fields are unguarded and the outcome is written by the runner thread, so both
    // are read only after the join.
    runner.join();
    EXPECT_TRUE(f.handler->ctx_err.ok()) << "the handler started before the stop";
    const model::JobExecution stored = f.Stored();
    EXPECT_EQ(stored.status, "failed");
    EXPECT_EQ(stored.error_message, "run stopped by alice");
    EXPECT_EQ(stored.stop_requested_by, "alice");
    EXPECT_EQ(f.jobs->jobs.front().last_status, "failed");
    EXPECT_TRUE(registry->Running().empty()) << "an ended run leaves the registry";
    // Once it ended, a request about it is no one's to honour here.
    EXPECT_EQ(Or(registry->PollStops(Context(), *f.execs), -1), 0);
  }
}

// A record of the job left "running" by `runner`, as another process's run going looks.
model::JobExecution SeedRunGoing(Fixture& f, const std::string& runner) {
  model::JobExecution going;
  going.id = model::ObjectID::New();
  going.job_config_id = f.job.id;
  going.trigger_type = "schedule";
  going.status = "running";
  // A minute before the fixture's clock begins, so this run is older than the one under test.
  going.started_at = kStart - absl::Minutes(1);
  going.created_at = *going.started_at;
  going.runner_id = runner;
  // The vector is changed directly, past the store's methods, so the lock is taken by hand. This
  // also keeps a Create out of the call log.
  auto lock = f.execs->Lock();
  f.execs->execs.push_back(going);
  return going;
}

// Used where a seeded run and a new one share the store, so Stored with its check for one record
// does not fit. A missing record fails the test and yields a default one.
model::JobExecution StoredByID(Fixture& f, const model::ObjectID& id) {
  auto got = f.execs->GetByID(Context(), id);
  EXPECT_TRUE(got.ok() && got->has_value());
  return got.ok() && got->has_value() ? **got : model::JobExecution();
}

// What a job's overlap policy makes of a run going elsewhere: forbid records a skipped run in
// its place, allow and a run whose runner is gone let it start.
TEST(RecordedRunTest, OverlapPolicies) {
  // The cases vary the policy and the state of the other run. "forbid" with runner "alive" skips;
  // with runner "gone" the same seeded record does not count as going. A failed read of the runs
  // going skips as well, rather than risk an overlap.
  struct Case {
    const char* name;
    std::string overlap;
    const char* runner;  // of the run going; empty: none going
    bool fail_read;      // the read of the runs going fails
    bool ran;
    std::string error;  // of the new record ("<going>" stands for the run going's id)
  };
  const Case cases[] = {
      {"allow starts beside it", "allow", "alive", false, true, ""},
      {"no policy is allow", "", "alive", false, true, ""},
      {"forbid without a run going", "forbid", "", false, true, ""},
      {"forbid with a run going", "forbid", "alive", false, false,
       "run skipped: run <going> of this job is still going"},
      {"forbid with a run of a stopped runner", "forbid", "gone", false, true, ""},
      {"forbid when the runs going cannot be read", "forbid", "alive", true, false,
       "run skipped: the runs going could not be read: store down"},
      {"an unreadable policy fails the run", "queue", "alive", false, false,
       R"(invalid overlap "queue": must be allow, forbid or replace)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.job.overlap = c.overlap;
    std::string going_id;
    // An empty runner seeds nothing and leaves going_id empty.
    if (*c.runner != '\0') going_id = SeedRunGoing(f, c.runner).id.Hex();
    if (c.fail_read) f.execs->FailOn("RunningOf", Error::New("store down"));
    RecordedRunOptions options;
    options.overlap.runner_gone = [](const Context&, const std::string& runner) {
      return Result<bool>(runner == "gone");
    };
    options.id_before_insert = true;
    bool skipped_hook = false, started_hook = false;
    RunHooks hooks;
    hooks.skipped = [&](const model::JobExecution&) { skipped_hook = true; };
    hooks.started = [&](const model::JobExecution&) { started_hook = true; };
    RunReport report = f.Make(options).Run(Context(), f.job, "{}", hooks);
    EXPECT_OK(report.create_err);
    // A run kept from starting is skipped, except under the unreadable policy "queue", where it is
    // a failure. So "forbid" with a live run gives true, while "queue" gives false and expects the
    // status "failed".
    const bool skipped = !c.ran && c.overlap != "queue";
    EXPECT_EQ(report.skipped, skipped);
    EXPECT_EQ(skipped_hook, skipped);
    // The unreadable policy still fires the started hook although the handler does not run, so
    // this follows skipped and not c.ran.
    EXPECT_EQ(started_hook, !skipped);
    EXPECT_EQ(f.handler->runs, c.ran ? 1 : 0);
    const model::JobExecution stored = StoredByID(f, report.exec.id);
    EXPECT_EQ(stored.error_message, absl::StrReplaceAll(c.error, {{"<going>", going_id}}));
    EXPECT_EQ(stored.status, c.ran ? "success" : skipped ? "skipped" : "failed");
    if (skipped) {
      EXPECT_EQ(stored.result_summary, "manual execution skipped");
      EXPECT_EQ(stored.log_text, stored.error_message);
      // A skipped run takes no time: start and finish are equal, which gives the duration of 0
      // below.
      EXPECT_EQ(stored.finished_at, stored.started_at);
      EXPECT_EQ(stored.duration_ms, 0);
      EXPECT_EQ(f.jobs->jobs.front().last_status, "idle") << "a skip is no run of the job";
    }
    // Only "forbid" needs to know the runs going, and it asks once even if there are none. The
    // other policies here must not cost a read.
    const bool read = c.overlap == "forbid";
    EXPECT_EQ(absl::c_count(f.log->Calls(), "executions.RunningOf"), read ? 1 : 0);
  }
}

// Replace asks the run going to stop and starts once it has ended; one that does not end in
// time keeps the new run from starting.
TEST(RecordedRunTest, OverlapReplaceStopsTheRunGoingFirst) {
  for (bool ends : {true, false}) {
    SCOPED_TRACE(ends ? "the run going ends" : "the run going goes on");
    Fixture f;
    f.job.overlap = "replace";
    const model::JobExecution going = SeedRunGoing(f, "alive");
    RecordedRunOptions options;
    options.overlap.replace_poll = absl::Milliseconds(1);
    // When the old run ends, the 60 seconds are only an upper bound; when it does not, the 50 ms
    // run out in full and appear in the skip message.
    options.overlap.replace_wait = ends ? absl::Seconds(60) : absl::Milliseconds(50);
    // The process that runs it, which finds the request and ends the run.
    std::thread runner([&] {
      // With ends false the loop is never entered, so the thread exits at once and the stop
      // request stays unanswered.
      for (int i = 0; ends && i < 60000; ++i) {
        model::JobExecution now = StoredByID(f, going.id);
        if (now.stop_requested_at) {
          // The seeded record becomes an ended run in the store, which is where the waiting run
          // must notice it. The message is built from the name in the request, so it also shows
          // what the replacing run signs with.
          now.status = "failed";
          now.error_message = "run stopped by " + now.stop_requested_by;
          EXPECT_OK(f.execs->UpdateResult(Context(), now));
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    RunReport report = f.Make(options).Run(Context(), f.job, "{}");
    runner.join();
    const model::JobExecution old = StoredByID(f, going.id);
    // The request is left on the old record in both cases, even when the new run gives up waiting.
    EXPECT_EQ(old.stop_requested_by, kReplacingRun);
    const model::JobExecution fresh = StoredByID(f, report.exec.id);
    if (ends) {
      EXPECT_EQ(old.status, "failed");
      EXPECT_EQ(old.error_message, "run stopped by a newer run of this job (overlap: replace)");
      EXPECT_EQ(fresh.status, "success");
      EXPECT_EQ(f.handler->runs, 1);
    } else {
      EXPECT_EQ(old.status, "running");
      EXPECT_EQ(fresh.status, "skipped");
      EXPECT_EQ(fresh.error_message, absl::StrCat("run skipped: run ", going.id.Hex(),
                                                  " of this job did not stop within 50ms"));
      EXPECT_EQ(f.handler->runs, 0);
    }
  }
}

TEST(RunRegistryTest, StopsOnlyARunGoingAndOnlyOnce) {
  RunRegistry registry;
  int cancelled = 0;
  const model::ObjectID id = model::ObjectID::New();
  // The entry stands for the run's place in the registry: while it lives the run can be stopped,
  // and destroying it below takes the run out.
  std::unique_ptr<RunRegistry::Entry> entry = registry.Add(id, [&] { ++cancelled; });
  EXPECT_FALSE(registry.Stop(model::ObjectID::New(), "alice"));
  EXPECT_EQ(entry->StoppedBy(), "");
  EXPECT_TRUE(registry.Stop(id, "alice"));
  // A second stop is refused, keeps the first name and does not call the cancel function again,
  // hence the count of 1.
  EXPECT_FALSE(registry.Stop(id, "bob"));
  EXPECT_EQ(entry->StoppedBy(), "alice");
  EXPECT_EQ(cancelled, 1);
  entry.reset();
  EXPECT_TRUE(registry.Running().empty());
  EXPECT_FALSE(registry.Stop(id, "alice"));
}

}  // namespace
}  // namespace sc::executor
