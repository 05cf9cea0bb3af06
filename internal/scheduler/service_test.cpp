#include "internal/scheduler/service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "internal/jobdef/registry.h"
#include "internal/jobdef/sample_handler.h"
#include "internal/store/fakes/fakes.h"
#include "internal/testutil/func_handler.h"
#include "internal/testutil/testutil.h"
#include "pkg/errors/testing.h"

namespace sc::scheduler {
namespace {

namespace fs = std::filesystem;

const absl::Time kStart =
    absl::FromCivil(absl::CivilSecond(2024, 5, 1, 10, 2, 30), absl::UTCTimeZone());
// Bounds the real-time waits for runs on other threads; nothing asserts on speed.
constexpr absl::Duration kPatience = absl::Seconds(60);

bool Await(const std::function<bool()>& done) { return testutil::Eventually(done, kPatience); }

// The parse result is dereferenced unchecked, so `hex` must be a valid object id.
model::ObjectID MustID(const char* hex) { return *model::ObjectID::FromHex(hex); }

namespace fakes = store::fakes;

// The fakes' calls and the harness's events that tests wait for.
constexpr std::string_view kCreate = "executions.Create";
constexpr std::string_view kResult = "executions.UpdateResult";
constexpr std::string_view kClaim = "claims.Claim";
constexpr std::string_view kCrash = "crash";

using testutil::FuncHandler;

// A service over fakes, a fake clock and a scheduler driven by it.
class Harness {
 public:
  explicit Harness(std::vector<std::shared_ptr<const jobdef::Handler>> handlers = {},
                   ServiceOptions service_options = {})
      : clock(std::make_shared<cron::FakeClock>(kStart)),
        jobs(std::make_shared<fakes::FakeJobStore>(log)),
        executions(std::make_shared<fakes::FakeExecutionStore>(log)) {
    handlers.push_back(std::make_shared<jobdef::SampleHandler>());
    cron::SchedulerOptions options;
    options.clock = clock;
    options.on_task_failure = [this](cron::TaskId, std::string_view) {
      log->Add(std::string(kCrash));
    };
    scheduler = std::make_shared<cron::Scheduler>(options);
    logger = std::make_shared<log::Logger>([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(log_mu);
      log_lines.emplace_back(line);
    });
    jobdef::Runtime runtime{config::Config{}, logger, {}, {}, nullptr};
    auto exec = executor::NewService(jobdef::NewRegistry(handlers), runtime);
    // Retried writes wait a moment of real time between tries.
    service_options.store_backoff = absl::Milliseconds(1);
    service =
        NewService(scheduler, jobs, executions, exec, runtime, clock, std::move(service_options));
  }
  ~Harness() { (void)scheduler->Shutdown(absl::Seconds(5)); }

  // Registers the jobs and starts the scheduler; fails the test on an error.
  void Start(std::vector<model::JobConfig> enabled) {
    jobs->jobs = std::move(enabled);
    Error err = service->RegisterEnabledJobs(Context());
    ASSERT_OK(err) << err.message();
    ASSERT_TRUE(clock->AwaitSleeper());
  }
  // Moves the fake time on once the scheduler has handled everything due so far.
  void Advance(absl::Duration d) {
    ASSERT_TRUE(clock->AwaitSleeper());
    clock->Advance(d);
  }
  bool WaitFor(std::string_view call, size_t n) const { return log->WaitFor(call, n, kPatience); }
  // The calls the service made, as the fakes recorded them.
  auto NextCalls() const { return jobs->ArgsOf(jobs->next_run_writes); }
  auto StateCalls() const { return jobs->ArgsOf(jobs->run_state_writes); }
  // The records inserted, as inserted, and the outcomes written.
  auto Created() const { return executions->ArgsOf(executions->creates, fakes::Calls::kSucceeded); }
  auto Results() const { return executions->ArgsOf(executions->updates, fakes::Calls::kSucceeded); }
  std::vector<std::string> LogLines() {
    std::lock_guard<std::mutex> lock(log_mu);
    return log_lines;
  }
  std::vector<std::string> ErrorLines() {
    std::vector<std::string> out;
    for (const auto& l : LogLines()) {
      if (l.find("level=ERROR") != std::string::npos) out.push_back(l);
    }
    return out;
  }

  std::shared_ptr<fakes::CallLog> log = std::make_shared<fakes::CallLog>();
  std::shared_ptr<cron::FakeClock> clock;
  std::shared_ptr<fakes::FakeJobStore> jobs;
  std::shared_ptr<fakes::FakeExecutionStore> executions;
  std::shared_ptr<cron::Scheduler> scheduler;
  std::shared_ptr<log::Logger> logger;
  std::shared_ptr<Service> service;
  std::mutex log_mu;
  std::vector<std::string> log_lines;
};

model::JobConfig Job(const char* hex, std::string name, std::string handler, std::string type,
                     std::string value, std::string params = "") {
  model::JobConfig j = model::NewJobConfig(std::move(name), std::move(handler));
  j.id = MustID(hex);
  j.enabled = true;
  j.schedule_type = std::move(type);
  j.schedule_value = std::move(value);
  j.default_params = std::move(params);
  return j;
}

TEST(RegisterTest, NextRunTimeByScheduleType) {
  const absl::TimeZone local = absl::LocalTimeZone();
  struct Case {
    const char* name;
    const char* type;
    const char* value;
    std::optional<absl::Time> want;
  } cases[] = {
      {"manual: null", "manual", "anything", std::nullopt},
      {"interval 90s", "interval", "90s", kStart + absl::Seconds(90)},
      {"interval with fraction", "interval", "0.5h", kStart + absl::Minutes(30)},
      {"interval below a second runs once a second", "interval", "1ns", kStart + absl::Seconds(1)},
      {"interval of 999ms too", "interval", "999ms", kStart + absl::Seconds(1)},
      {"cron in UTC", "cron", "CRON_TZ=UTC */5 * * * *",
       absl::FromCivil(absl::CivilMinute(2024, 5, 1, 10, 5), absl::UTCTimeZone())},
      {"cron in another zone", "cron", "TZ=Asia/Tokyo 0 9 * * *",
       absl::FromCivil(absl::CivilMinute(2024, 5, 2, 0, 0), absl::UTCTimeZone())},
      {"cron descriptor", "cron", "CRON_TZ=UTC @daily",
       absl::FromCivil(absl::CivilDay(2024, 5, 2), absl::UTCTimeZone())},
      {"cron @every", "cron", "@every 1m", kStart + absl::Minutes(1)},
      {"cron in local time", "cron", "0 12 * * *",
       [&] {
         absl::CivilDay day = absl::CivilDay(absl::ToCivilSecond(kStart, local));
         absl::Time noon = absl::FromCivil(absl::CivilHour(day) + 12, local);
         return noon > kStart ? noon : absl::FromCivil(absl::CivilHour(day + 1) + 12, local);
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.Start({Job("65f0c0ffee0123456789abcd", "job", "sample-handler", c.type, c.value)});
    ASSERT_EQ(h.NextCalls().size(), 1u);
    EXPECT_EQ(h.NextCalls()[0].id.Hex(), "65f0c0ffee0123456789abcd");
    EXPECT_EQ(h.NextCalls()[0].at, c.want);
    // Only an interval that had to be raised is warned about, naming the job.
    const bool raised =
        std::string_view(c.name).starts_with("interval") && c.want == kStart + absl::Seconds(1);
    bool warned = false;
    for (const std::string& line : h.log_lines) {
      warned = warned || (line.find("interval below one second") != std::string::npos &&
                          line.find("name=job") != std::string::npos);
    }
    EXPECT_EQ(warned, raised);
  }
}

TEST(RegisterTest, RefusalsStopTheStart) {
  struct Case {
    const char* type;
    const char* value;
    std::string want;  // the whole text, or its start when `prefix`
    bool prefix;
  } cases[] = {
      {"Interval", "1m", "unsupported schedule type Interval", false},
      {"", "1m", "unsupported schedule type ", false},
      {"cron ", "* * * * *", "unsupported schedule type cron ", false},
      {"interval", "abc", R"(parse interval for bad one: time: invalid duration "abc")", false},
      {"interval", "10", R"(parse interval for bad one: time: missing unit in duration "10")",
       false},
      {"interval", "", R"(parse interval for bad one: time: invalid duration "")", false},
      {"interval", "0", "register interval job bad one: ", true},
      {"interval", "-5s", "register interval job bad one: ", true},
      {"cron", "0 */5 * * * *", "register cron job bad one: ", true},
      {"cron", "0 0 30 2 *", "register cron job bad one: ", true},
      {"cron", "61 * * * *", "register cron job bad one: ", true},
      {"cron", "TZ=Nowhere/City * * * * *", "register cron job bad one: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " / " + c.value);
    Harness h;
    h.jobs->jobs = {
        Job("65f0c0ffee0123456789abc1", "first", "sample-handler", "manual", ""),
        Job("65f0c0ffee0123456789abc2", "bad one", "sample-handler", c.type, c.value),
        Job("65f0c0ffee0123456789abc3", "after", "sample-handler", "interval", "1m"),
    };
    Error err = h.service->RegisterEnabledJobs(Context());
    ASSERT_FALSE(err.ok());
    if (c.prefix) {
      EXPECT_TRUE(absl::StartsWith(err.message(), c.want)) << err.message();
      EXPECT_GT(err.message().size(), c.want.size()) << "the cause follows";
    } else {
      EXPECT_EQ(err.message(), c.want);
    }
    // Only the job before the bad one was handled, and the scheduler never started.
    ASSERT_EQ(h.NextCalls().size(), 1u);
    EXPECT_EQ(h.NextCalls()[0].id.Hex(), "65f0c0ffee0123456789abc1");
    EXPECT_OK(h.scheduler->Start()) << "not started before";
  }
}

TEST(RegisterTest, StoreErrorsAreReturnedUnchanged) {
  {
    Harness h;
    const Error list_err = Error::New("list failed");
    h.jobs->FailOn("ListEnabled", list_err);
    Error err = h.service->RegisterEnabledJobs(Context());
    EXPECT_TRUE(err.SameAs(list_err));
    EXPECT_OK(h.scheduler->Start());
  }
  {
    Harness h;
    const Error next_err = Error::New("next failed");
    h.jobs->FailOn("UpdateNextRunAt", next_err);
    h.jobs->jobs = {
        Job("65f0c0ffee0123456789abc1", "a", "sample-handler", "interval", "1m"),
        Job("65f0c0ffee0123456789abc2", "b", "sample-handler", "interval", "1m"),
    };
    Error err = h.service->RegisterEnabledJobs(Context());
    EXPECT_TRUE(err.SameAs(next_err));
    EXPECT_EQ(h.NextCalls().size(), 1u);
    EXPECT_OK(h.scheduler->Start());
  }
}

TEST(RegisterTest, ManualJobsNeverRunAndNoJobsIsFine) {
  Harness h;
  h.Start({Job("65f0c0ffee0123456789abcd", "m", "sample-handler", "manual", "")});
  h.Advance(absl::Hours(48));
  ASSERT_TRUE(h.clock->AwaitSleeper());
  EXPECT_EQ(h.log->Count(kCreate), 0u);

  Harness empty;
  empty.Start({});
  EXPECT_TRUE(empty.NextCalls().empty());
}

TEST(RunTest, SnapshotNeverHoldsSecrets) {
  Harness h;
  h.Start({Job("65f0c0ffee0123456789abcd", "copy", "sample-handler", "interval", "1m",
               R"({"bucket":"b","sourceSecretKey":"s3cr3t","DestSecretKey":"t0p"})")});
  h.Advance(absl::Minutes(1));
  ASSERT_TRUE(h.WaitFor(kResult, 1));
  ASSERT_EQ(h.Created().size(), 1u);
  const std::string snapshot = h.Created()[0].params_snapshot;
  EXPECT_EQ(snapshot.find("s3cr3t"), std::string::npos) << snapshot;
  EXPECT_EQ(snapshot.find("t0p"), std::string::npos) << snapshot;
  EXPECT_NE(snapshot.find("******"), std::string::npos) << snapshot;
  EXPECT_NE(snapshot.find("\"bucket\":\"b\""), std::string::npos) << snapshot;
}

TEST(RunTest, SampleRunIsRecorded) {
  Harness h;
  h.Start({Job("65f0c0ffee0123456789abcd", "sample", "sample-handler", "interval", "1m",
               "not json {")});
  h.Advance(absl::Minutes(1));
  ASSERT_TRUE(h.WaitFor(kResult, 1));
  const absl::Time due = kStart + absl::Minutes(1);

  ASSERT_EQ(h.Created().size(), 1u);
  const model::JobExecution c = h.Created()[0];
  EXPECT_EQ(c.job_config_id.Hex(), "65f0c0ffee0123456789abcd");
  EXPECT_EQ(c.trigger_type, "schedule");
  EXPECT_EQ(c.status, "running");
  EXPECT_EQ(c.params_snapshot, "not json {");
  EXPECT_EQ(c.started_at, due);
  EXPECT_EQ(c.created_at, due);
  EXPECT_FALSE(c.finished_at.has_value());
  EXPECT_EQ(c.result_summary, "");

  const model::JobExecution r = h.Results()[0];
  EXPECT_EQ(r.id, c.id);
  EXPECT_EQ(r.status, "success");
  EXPECT_EQ(r.result_summary, "scheduled execution succeeded");
  EXPECT_EQ(r.error_message, "");
  EXPECT_EQ(r.log_text, "sample handler executed: jobID=65f0c0ffee0123456789abcd executionID=" +
                            c.id.Hex() + " triggerType=schedule");
  EXPECT_EQ(r.log_file, "");
  EXPECT_EQ(r.started_at, due);
  EXPECT_EQ(r.finished_at, due);
  EXPECT_EQ(r.duration_ms, 0);
  EXPECT_EQ(r.params_snapshot, "not json {");

  ASSERT_EQ(h.StateCalls().size(), 1u);
  EXPECT_EQ(h.StateCalls()[0].id.Hex(), "65f0c0ffee0123456789abcd");
  EXPECT_EQ(h.StateCalls()[0].status, "success");
  EXPECT_EQ(h.StateCalls()[0].at, due);
  // Run state before the execution is completed (each write is a call of its own, inside the
  // round trip that carried it).
  std::vector<std::string> writes;
  for (const std::string& call : h.log->Calls()) {
    if (call == "executions.Create" || call == "jobs.UpdateRunState" ||
        call == "executions.UpdateResult") {
      writes.push_back(call);
    }
  }
  EXPECT_EQ(writes, (std::vector<std::string>{"executions.Create", "jobs.UpdateRunState",
                                              "executions.UpdateResult"}));
  EXPECT_TRUE(h.ErrorLines().empty());

  // The next run comes one interval later; the stored next run time is not touched by runs.
  h.Advance(absl::Minutes(1));
  ASSERT_TRUE(h.WaitFor(kResult, 2));
  EXPECT_EQ(h.Created()[1].started_at, due + absl::Minutes(1));
  EXPECT_EQ(h.NextCalls().size(), 1u);
}

TEST(RunTest, OutcomeTable) {
  constexpr const char* kJob = "65f0c0ffee0123456789abcd";
  struct Case {
    const char* name;
    const char* key;
    // The handler's work; null leaves the key unregistered.
    std::function<Error(const jobdef::ExecuteRequest&)> run;
    absl::Duration took;  // fake time the run takes
    const char* status;
    const char* summary;
    const char* error;
    std::string log_text;
    int64_t duration_ms;
  } cases[] = {
      {"silent success", "quiet", [](auto&) { return Error(); }, absl::ZeroDuration(), "success",
       "scheduled execution succeeded", "", "handler executed successfully", 0},
      {"error without lines", "fails", [](auto&) { return Error::New("boom: no rows"); },
       absl::ZeroDuration(), "failed", "scheduled execution failed", "boom: no rows",
       "boom: no rows", 0},
      {"error with lines", "fails",
       [](const jobdef::ExecuteRequest& r) {
         r.log_collector->Append("step 1");
         r.log_collector->Append("step 2");
         return Error::New("boom");
       },
       absl::ZeroDuration(), "failed", "scheduled execution failed", "boom", "step 1\nstep 2", 0},
      {"unregistered handler", "no-such-handler", nullptr, absl::ZeroDuration(), "failed",
       "scheduled execution failed", "handler no-such-handler not found",
       "handler no-such-handler not found", 0},
      {"1.9 ms counts as 1", "slow", [](auto&) { return Error(); }, absl::Microseconds(1900),
       "success", "scheduled execution succeeded", "", "handler executed successfully", 1},
      {"999 us counts as 0", "slow", [](auto&) { return Error(); }, absl::Microseconds(999),
       "success", "scheduled execution succeeded", "", "handler executed successfully", 0},
      {"a long failed run", "fails", [](auto&) { return Error::New("late"); },
       absl::Seconds(75) + absl::Microseconds(999999), "failed", "scheduled execution failed",
       "late", "late", 75999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex seen_mu;
    std::vector<jobdef::ExecuteRequest> seen;
    std::vector<std::shared_ptr<const jobdef::Handler>> handlers;
    cron::FakeClock* clock = nullptr;
    if (c.run) {
      handlers.push_back(std::make_shared<FuncHandler>(
          c.key, [&](const Context&, const jobdef::ExecuteRequest& r) {
            {
              std::lock_guard<std::mutex> lock(seen_mu);
              seen.push_back(r);
            }
            clock->Advance(c.took);
            return c.run(r);
          }));
    }
    Harness h(handlers);
    clock = h.clock.get();
    h.Start({Job(kJob, "job", c.key, "interval", "1h", R"({"limit":10})")});
    h.Advance(absl::Hours(1));
    ASSERT_TRUE(h.WaitFor(kResult, 1));

    const model::JobExecution r = h.Results()[0];
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.result_summary, c.summary);
    EXPECT_EQ(r.error_message, c.error);
    EXPECT_EQ(r.log_text, c.log_text);
    EXPECT_EQ(r.log_file, "");
    EXPECT_EQ(r.duration_ms, c.duration_ms);
    EXPECT_EQ(r.started_at, kStart + absl::Hours(1));
    EXPECT_EQ(r.finished_at, kStart + absl::Hours(1) + c.took);
    ASSERT_EQ(h.StateCalls().size(), 1u);
    EXPECT_EQ(h.StateCalls()[0].status, c.status);
    EXPECT_EQ(h.StateCalls()[0].at, r.finished_at);
    EXPECT_TRUE(h.ErrorLines().empty()) << "outcomes live in the database only";
    if (c.run) {
      std::lock_guard<std::mutex> lock(seen_mu);
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].job_id, kJob);
      EXPECT_EQ(seen[0].execution_id, r.id.Hex());
      EXPECT_EQ(seen[0].trigger_type, "schedule");
      EXPECT_EQ(seen[0].params, R"({"limit":10})");
      EXPECT_NE(seen[0].log_collector, nullptr);
    }
  }
}

TEST(RunTest, StoreFailures) {
  constexpr const char* kJob = "65f0c0ffee0123456789abcd";
  std::atomic<int> runs{0};
  auto counting =
      std::make_shared<FuncHandler>("count", [&](const Context&, const jobdef::ExecuteRequest&) {
        ++runs;
        return Error();
      });

  {
    SCOPED_TRACE("create fails: skipped, logged, run state untouched");
    runs = 0;
    Harness h({counting});
    h.executions->FailOn("Create", Error::New("insert timed out"));
    h.Start({Job(kJob, "job", "count", "interval", "1m")});
    h.Advance(absl::Minutes(1));
    ASSERT_TRUE(h.WaitFor(kCreate, 1));
    ASSERT_TRUE(h.clock->AwaitSleeper());
    // The failing Create is the run's last store call; give its log line a moment to land.
    Await([&] { return !h.ErrorLines().empty(); });
    const auto errors = h.ErrorLines();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(std::string("msg=\"create scheduled execution failed\" jobID=") +
                             kJob + " error=\"insert timed out\""),
              std::string::npos)
        << errors[0];
    EXPECT_EQ(runs.load(), 0);
    EXPECT_TRUE(h.StateCalls().empty());
    EXPECT_TRUE(h.Results().empty());

    // The next due run tries again.
    h.executions->FailOn("Create", Error());
    h.Advance(absl::Minutes(1));
    ASSERT_TRUE(h.WaitFor(kResult, 1));
    EXPECT_EQ(runs.load(), 1);
  }
  {
    SCOPED_TRACE("run state fails: ignored");
    Harness h({counting});
    h.jobs->FailOn("UpdateRunState", Error::New("state failed"));
    h.Start({Job(kJob, "job", "count", "interval", "1m")});
    h.Advance(absl::Minutes(1));
    ASSERT_TRUE(h.WaitFor(kResult, 1));
    EXPECT_EQ(h.Results()[0].status, "success");
    EXPECT_TRUE(h.ErrorLines().empty());
  }
  {
    SCOPED_TRACE("completing the record fails: logged");
    Harness h({counting});
    h.executions->FailOn("UpdateResult", Error::New("update failed"));
    h.Start({Job(kJob, "job", "count", "interval", "1m")});
    h.Advance(absl::Minutes(1));
    ASSERT_TRUE(h.WaitFor(kResult, 1));
    Await([&] { return !h.ErrorLines().empty(); });
    const auto errors = h.ErrorLines();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("msg=\"update scheduled execution failed\" executionID=" +
                             h.Created()[0].id.Hex() + " error=\"update failed\""),
              std::string::npos)
        << errors[0];
    EXPECT_EQ(h.StateCalls().size(), 1u);
  }
}

TEST(RunTest, ExceptionLeavesTheRecordRunningAndTheSchedulerGoesOn) {
  std::atomic<int> calls{0};
  auto flaky = std::make_shared<FuncHandler>(
      "flaky", [&](const Context&, const jobdef::ExecuteRequest& r) -> Error {
        if (calls++ == 0) {
          r.log_collector->Append("about to crash");
          throw std::runtime_error("handler crashed");
        }
        return Error();
      });
  Harness h({flaky});
  h.Start({Job("65f0c0ffee0123456789abcd", "job", "flaky", "interval", "1m")});
  h.Advance(absl::Minutes(1));
  ASSERT_TRUE(h.WaitFor(kCrash, 1));
  EXPECT_EQ(h.log->Count(kCreate), 1u);
  EXPECT_EQ(h.Created()[0].status, "running");
  EXPECT_TRUE(h.Results().empty()) << "the record stays running";
  EXPECT_TRUE(h.StateCalls().empty()) << "the run state stays as it was";

  h.Advance(absl::Minutes(1));
  ASSERT_TRUE(h.WaitFor(kResult, 1));
  EXPECT_EQ(h.Results()[0].status, "success");
  EXPECT_NE(h.Results()[0].id, h.Created()[0].id);
}

// Blocks runs until opened.
struct Gate {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool open = false;
  // Runs in Pass at this moment. most_inside keeps the highest value reached, which still proves
  // an overlap after the runs have left.
  int inside = 0;
  int most_inside = 0;

  // Counts the run in before it blocks, so that WaitInside can see it. The gate stays open once
  // opened, so later runs pass without waiting.
  void Pass() {
    std::unique_lock<std::mutex> lock(mu);
    most_inside = std::max(most_inside, ++inside);
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    // The wait returns with the lock held, so the count is still guarded here.
    --inside;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
  // Waits for n runs inside at once, not for n passes in all, so it has to be called before Open
  // lets them leave.
  bool WaitInside(int n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, absl::ToChronoNanoseconds(kPatience), [&] { return inside >= n; });
  }
};

TEST(RunTest, RunsOfOneJobOverlap) {
  Gate gate;
  auto blocking = std::make_shared<FuncHandler>("block", [&](const Context&, auto&) {
    gate.Pass();
    return Error();
  });
  Harness h({blocking});
  h.Start({Job("65f0c0ffee0123456789abcd", "job", "block", "interval", "1m")});
  h.Advance(absl::Minutes(1));
  ASSERT_TRUE(gate.WaitInside(1));
  h.Advance(absl::Minutes(1));
  ASSERT_TRUE(gate.WaitInside(2)) << "the second run starts while the first still runs";
  gate.Open();
  ASSERT_TRUE(h.WaitFor(kResult, 2));
  EXPECT_EQ(gate.most_inside, 2);
}

TEST(RunTest, LongLogGoesToAFile) {
  // The log directory is relative to the working directory.
  const fs::path dir = fs::temp_directory_path() / ("sched-log-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path old = fs::current_path();
  fs::current_path(dir);

  auto chatty =
      std::make_shared<FuncHandler>("chatty", [](const Context&, const jobdef::ExecuteRequest& r) {
        for (int i = 1; i <= 2001; ++i) r.log_collector->Appendf("line %d", i);
        return Error();
      });
  {
    Harness h({chatty});
    h.Start({Job("65f0c0ffee0123456789abcd", "job", "chatty", "interval", "1m")});
    h.Advance(absl::Minutes(1));
    ASSERT_TRUE(h.WaitFor(kResult, 1));
    const model::JobExecution r = h.Results()[0];
    const std::string name = h.Created()[0].id.Hex() + ".log";
    EXPECT_EQ(r.log_file, name);
    EXPECT_TRUE(absl::StartsWith(r.log_text, "[完整日志: " + name + " (2001行)]\nline 2\n"));
    EXPECT_TRUE(fs::exists(dir / "logs/joblog" / name));
  }
  fs::current_path(old);
  fs::remove_all(dir);
}

TEST(ShutdownTest, WaitsTenSecondsForRunsThenReportsTheTimeOut) {
  Gate gate;
  auto blocking = std::make_shared<FuncHandler>("block", [&](const Context&, auto&) {
    gate.Pass();
    return Error();
  });
  Harness h({blocking});
  h.Start({Job("65f0c0ffee0123456789abcd", "job", "block", "interval", "1m")});
  h.Advance(absl::Minutes(1));
  ASSERT_TRUE(gate.WaitInside(1));

  const absl::Time before = absl::Now();
  Error err = h.service->Shutdown();
  const absl::Duration waited = absl::Now() - before;
  EXPECT_TRUE(Is(err, cron::kShutdownTimedOut)) << err.message();
  EXPECT_GE(waited, absl::Seconds(10));
  EXPECT_EQ(h.Created()[0].status, "running");
  EXPECT_TRUE(h.Results().empty());

  // No new runs after shutdown; the cut-off run may still finish on its own.
  h.clock->Advance(absl::Minutes(5));
  gate.Open();
  ASSERT_TRUE(h.WaitFor(kResult, 1));
  EXPECT_EQ(h.log->Count(kCreate), 1u);
}

TEST(ShutdownTest, IdleShutdownIsClean) {
  Harness h;
  h.Start({Job("65f0c0ffee0123456789abcd", "job", "sample-handler", "interval", "1m")});
  // With no run in progress there is nothing to wait for, so no time-out is reported.
  EXPECT_OK(h.service->Shutdown());
}

// What a live reload reads, in a store of its own: the jobs in `changed` as written at `now`, in
// this order, and those in `unchanged` as written long before; together they are all the jobs.
void SetStored(const fakes::FakeJobStore& changes, absl::Time now,
               std::vector<model::JobConfig> changed,
               std::vector<model::JobConfig> unchanged = {}) {
  auto lock = changes.Lock();
  changes.jobs.clear();
  for (auto it = changed.rbegin(); it != changed.rend(); ++it) {
    it->updated_at = now;
    changes.jobs.push_back(*it);
  }
  for (model::JobConfig& j : unchanged) {
    j.updated_at = absl::UnixEpoch();
    changes.jobs.push_back(j);
  }
}

std::shared_ptr<fakes::FakeJobStore> NewChanges() {
  return std::make_shared<fakes::FakeJobStore>(std::make_shared<fakes::CallLog>());
}

// The times each reload read from.
std::vector<absl::Time> Sinces(const fakes::FakeJobStore& changes) {
  return changes.ArgsOf(changes.change_reads);
}

// Counts the log lines that hold every one of `parts`.
size_t CountLines(const std::vector<std::string>& lines, std::vector<std::string> parts) {
  size_t n = 0;
  for (const std::string& line : lines) {
    bool all = true;
    // The parts are plain substrings, found anywhere in the line and in any order, and a line
    // counts once however often a part occurs in it.
    for (const std::string& p : parts) all = all && line.find(p) != std::string::npos;
    n += all;
  }
  return n;
}

size_t CreatedFor(Harness& h, const model::ObjectID& job) {
  size_t n = 0;
  for (const auto& e : h.Created()) n += e.job_config_id == job;
  return n;
}

constexpr const char* kA = "65f0c0ffee0123456789aaaa";
constexpr const char* kB = "65f0c0ffee0123456789bbbb";
constexpr const char* kC = "65f0c0ffee0123456789cccc";
constexpr const char* kD = "65f0c0ffee0123456789dddd";
constexpr const char* kM = "65f0c0ffee0123456789eeee";

// Every kind of change a reload applies, each logged once; a schedule that cannot be used leaves
// the previous one in force and is reported once; the next run times follow.
TEST(ReloadTest, AppliesEachKindOfChangeOnce) {
  auto changes = NewChanges();
  ServiceOptions options;
  options.changes = changes;
  Harness h({}, options);
  const model::JobConfig a = Job(kA, "a", "sample-handler", "interval", "1m", R"({"v":1})");
  const model::JobConfig b = Job(kB, "b", "sample-handler", "interval", "1m", R"({"v":1})");
  h.Start({a, b});
  ASSERT_EQ(h.NextCalls().size(), 2u);

  model::JobConfig a2 = a;
  a2.schedule_value = "2m";
  model::JobConfig b2 = b;
  b2.name = "b renamed";
  b2.default_params = R"({"v":2})";
  const model::JobConfig c = Job(kC, "c", "sample-handler", "cron", "CRON_TZ=UTC */5 * * * *");
  model::JobConfig d = Job(kD, "d", "sample-handler", "interval", "1m");
  d.enabled = false;
  const model::JobConfig m = Job(kM, "m", "sample-handler", "manual", "");
  SetStored(*changes, h.clock->Now(), {a2, b2, c, d, m});
  ASSERT_OK(h.service->Reload(Context()));

  struct Want {
    const char* id;
    const char* change;
  };
  auto expect_changes = [&](std::vector<Want> want) {
    const auto lines = h.LogLines();
    EXPECT_EQ(CountLines(lines, {"msg=\"job schedule reloaded\""}), want.size());
    for (const Want& w : want) {
      EXPECT_EQ(CountLines(lines, {"msg=\"job schedule reloaded\"", std::string("jobID=") + w.id,
                                   std::string("change=") + w.change}),
                1u)
          << w.id << " " << w.change;
    }
  };
  expect_changes({{kA, "rescheduled"}, {kB, "updated"}, {kC, "added"}, {kM, "added"}});
  ASSERT_EQ(h.NextCalls().size(), 5u);
  EXPECT_EQ(h.NextCalls()[2].id, a.id);
  EXPECT_EQ(h.NextCalls()[2].at, kStart + absl::Minutes(2));
  EXPECT_EQ(h.NextCalls()[3].id, c.id);
  EXPECT_EQ(h.NextCalls()[3].at,
            absl::FromCivil(absl::CivilMinute(2024, 5, 1, 10, 5), absl::UTCTimeZone()));
  EXPECT_EQ(h.NextCalls()[4].id, m.id);
  EXPECT_EQ(h.NextCalls()[4].at, std::nullopt);

  // b keeps its due times and runs with its new parameters; a moved to its new interval.
  h.Advance(absl::Minutes(1));
  ASSERT_TRUE(h.WaitFor(kResult, 1));
  EXPECT_EQ(h.Created()[0].job_config_id, b.id);
  EXPECT_EQ(h.Created()[0].params_snapshot, R"({"v":2})");
  h.Advance(absl::Minutes(1));
  ASSERT_TRUE(h.WaitFor(kResult, 3));
  EXPECT_EQ(CreatedFor(h, a.id), 1u);
  h.Advance(absl::Seconds(30));  // 10:05, c's first activation
  ASSERT_TRUE(h.WaitFor(kResult, 4));
  EXPECT_EQ(CreatedFor(h, c.id), 1u);

  // a disabled, b deleted, c given a schedule that cannot be used.
  model::JobConfig a3 = a2;
  a3.enabled = false;
  model::JobConfig c2 = c;
  c2.schedule_value = "61 * * * *";
  SetStored(*changes, h.clock->Now(), {a3, c2, d, m});
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    ASSERT_OK(h.service->Reload(Context()));
    expect_changes({{kA, "rescheduled"},
                    {kB, "updated"},
                    {kC, "added"},
                    {kM, "added"},
                    {kA, "disabled"},
                    {kB, "deleted"}});
    const auto lines = h.LogLines();
    EXPECT_EQ(CountLines(lines, {"level=ERROR msg=\"job schedule not usable\" jobID=" +
                                     std::string(kC) + " name=c kept=\"previous schedule\"",
                                 "61 is above the maximum 59"}),
              1u);
  }
  EXPECT_EQ(CountLines(h.LogLines(), {"name=\"b renamed\" change=deleted"}), 1u);
  ASSERT_EQ(h.NextCalls().size(), 6u);
  EXPECT_EQ(h.NextCalls()[5].id, a.id);
  EXPECT_EQ(h.NextCalls()[5].at, std::nullopt);

  // Only c fires on: its previous schedule is in force.
  h.Advance(absl::Minutes(5));
  ASSERT_TRUE(h.WaitFor(kResult, 5));
  ASSERT_TRUE(h.clock->AwaitSleeper());
  EXPECT_EQ(CreatedFor(h, a.id), 1u);
  EXPECT_EQ(CreatedFor(h, b.id), 2u);
  EXPECT_EQ(CreatedFor(h, c.id), 2u);

  // Each pass reads from shortly before the previous one (the first: before the start).
  const absl::Time ten_five = kStart + absl::Seconds(150);
  EXPECT_EQ(Sinces(*changes), (std::vector<absl::Time>{kStart - Service::kReloadOverlap,
                                                       kStart - Service::kReloadOverlap,
                                                       ten_five - Service::kReloadOverlap}));
}

TEST(ReloadTest, AFailedReadChangesNothing) {
  auto changes = NewChanges();
  ServiceOptions options;
  options.changes = changes;
  Harness h({}, options);
  const model::JobConfig a = Job(kA, "a", "sample-handler", "interval", "1m");
  h.Start({a});
  changes->FailOn("ChangedSince", Error::New("server gone"));
  changes->FailOn("AllIDs", Error::New("server gone"));
  Error err = h.service->Reload(Context());
  EXPECT_EQ(err.message(), "read changed jobs: server gone");
  h.Advance(absl::Minutes(1));
  ASSERT_TRUE(h.WaitFor(kResult, 1));
  EXPECT_EQ(CountLines(h.LogLines(), {"job schedule reloaded"}), 0u);

  Harness without;
  without.Start({a});
  EXPECT_FALSE(without.service->Reload(Context()).ok()) << "a reload needs a reader";
}

// Disabling a job stops its later runs; the run in progress goes on to its recorded end.
TEST(ReloadTest, ARunInProgressIsNeverCut) {
  Gate gate;
  auto blocking = std::make_shared<FuncHandler>("block", [&](const Context&, auto&) {
    gate.Pass();
    return Error();
  });
  auto changes = NewChanges();
  ServiceOptions options;
  options.changes = changes;
  Harness h({blocking}, options);
  model::JobConfig job = Job(kA, "job", "block", "interval", "1m");
  h.Start({job});
  h.Advance(absl::Minutes(1));
  ASSERT_TRUE(gate.WaitInside(1));
  job.enabled = false;
  SetStored(*changes, h.clock->Now(), {job});
  ASSERT_OK(h.service->Reload(Context()));
  h.Advance(absl::Minutes(3));
  ASSERT_TRUE(h.clock->AwaitSleeper());
  EXPECT_EQ(h.log->Count(kCreate), 1u);
  gate.Open();
  ASSERT_TRUE(h.WaitFor(kResult, 1));
  EXPECT_EQ(h.Results()[0].status, "success");
}

// A stored job that cannot be read is reported once and keeps what it had; the jobs read beside
// it are applied, and the next pass reads on from this one instead of from before it.
TEST(ReloadTest, AnUnreadableJobIsSkippedAndTheRestApplied) {
  auto changes = NewChanges();
  ServiceOptions options;
  options.changes = changes;
  Harness h({}, options);
  const model::JobConfig a = Job(kA, "a", "sample-handler", "interval", "1m");
  h.Start({a});
  const model::JobConfig b = Job(kB, "b", "sample-handler", "interval", "1m");
  SetStored(*changes, h.clock->Now(), {b});
  changes->unreadable = {{kA, Error::New("decode job config: name: not a string")}};
  for (int pass = 0; pass < 2; ++pass) {
    h.Advance(absl::Seconds(1));
    ASSERT_OK(h.service->Reload(Context()));
  }
  const auto lines = h.LogLines();
  EXPECT_EQ(CountLines(lines, {"level=ERROR msg=\"job config not readable\" jobID=" +
                                   std::string(kA) + " kept=\"previous schedule\"",
                               "name: not a string"}),
            1u);
  EXPECT_EQ(CountLines(lines, {"msg=\"job schedule reloaded\"", std::string("jobID=") + kB,
                               "change=added"}),
            1u);
  EXPECT_EQ(CountLines(lines, {std::string("jobID=") + kA, "change="}), 0u) << "a is kept";
  {
    const auto sinces = Sinces(*changes);
    ASSERT_EQ(sinces.size(), 2u);
    EXPECT_EQ(sinces[1], kStart + absl::Seconds(1) - Service::kReloadOverlap);
  }
  // Both run on.
  h.Advance(absl::Minutes(1));
  ASSERT_TRUE(h.WaitFor(kResult, 2));
  EXPECT_EQ(CreatedFor(h, a.id), 1u);
  EXPECT_EQ(CreatedFor(h, b.id), 1u);
}

// A job that turns manual loses its task and its next run time, and runs no more.
TEST(ReloadTest, AJobSwitchedToManualStopsAndLosesItsNextRunTime) {
  auto changes = NewChanges();
  ServiceOptions options;
  options.changes = changes;
  Harness h({}, options);
  model::JobConfig job = Job(kA, "job", "sample-handler", "interval", "1m");
  h.Start({job});
  h.Advance(absl::Minutes(1));
  ASSERT_TRUE(h.WaitFor(kResult, 1));
  job.schedule_type = "manual";
  job.schedule_value = "";
  SetStored(*changes, h.clock->Now(), {job});
  ASSERT_OK(h.service->Reload(Context()));
  {
    const auto next = h.NextCalls();
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(next.back().id, job.id);
    EXPECT_EQ(next.back().at, std::nullopt);
  }
  EXPECT_EQ(CountLines(h.LogLines(), {"msg=\"job schedule reloaded\"", "change=rescheduled"}), 1u);
  h.Advance(absl::Minutes(5));
  ASSERT_TRUE(h.clock->AwaitSleeper());
  EXPECT_EQ(CreatedFor(h, job.id), 1u);
}

// A run's state and a reschedule's next run time are written to one job's document in turn, never
// at once: on a server that rewrites whole documents, one would undo the other.
// With a cron zone set (CRON_TIMEZONE), the expressions that name no zone, and those that name
// "Local", are read in it, at registration and at each reload alike; a zone the expression names
// still wins.
TEST(ReloadTest, CronExpressionsWithoutAZoneAreReadInTheSetZone) {
  auto changes = NewChanges();
  ServiceOptions options;
  options.changes = changes;
  absl::TimeZone kathmandu;  // +05:45
  ASSERT_TRUE(absl::LoadTimeZone("Asia/Kathmandu", &kathmandu));
  options.cron_zone = kathmandu;
  Harness h({}, options);
  const model::JobConfig a = Job(kA, "a", "sample-handler", "cron", "0 9 * * *");
  const model::JobConfig b = Job(kB, "b", "sample-handler", "cron", "CRON_TZ=Local 0 9 * * *");
  const model::JobConfig c = Job(kC, "c", "sample-handler", "cron", "TZ=UTC 0 9 * * *");
  h.Start({a, b, c});
  const model::JobConfig d = Job(kD, "d", "sample-handler", "cron", "30 9 * * *");
  SetStored(*changes, h.clock->Now(), {d}, {a, b, c});
  ASSERT_OK(h.service->Reload(Context()));

  auto utc = [](int day, int hour, int minute) {
    return absl::FromCivil(absl::CivilMinute(2024, 5, day, hour, minute), absl::UTCTimeZone());
  };
  std::map<model::ObjectID, std::optional<absl::Time>> next;
  for (const auto& call : h.NextCalls()) next[call.id] = call.at;
  EXPECT_EQ(next, (std::map<model::ObjectID, std::optional<absl::Time>>{
                      {a.id, utc(2, 3, 15)},
                      {b.id, utc(2, 3, 15)},
                      {c.id, utc(2, 9, 0)},
                      {d.id, utc(2, 3, 45)},
                  }));
}

TEST(ReloadTest, ARunFinishingDuringARescheduleWritesInTurn) {
  Gate state_write;
  auto changes = NewChanges();
  ServiceOptions options;
  options.changes = changes;
  Harness h({}, options);
  h.jobs->OnWrite([&](std::string_view op) {
    if (op == "UpdateRunState") state_write.Pass();
  });
  model::JobConfig job = Job(kA, "job", "sample-handler", "interval", "1m");
  h.Start({job});
  h.Advance(absl::Minutes(1));
  ASSERT_TRUE(state_write.WaitInside(1));  // the run's state is being written

  job.schedule_value = "2m";
  SetStored(*changes, h.clock->Now(), {job});
  auto reload = std::async(std::launch::async, [&] { return h.service->Reload(Context()); });
  // The reschedule waits for the write under way; a reload that got through meanwhile would
  // be seen here (a slow one would be missed, never reported falsely).
  EXPECT_EQ(reload.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  state_write.Open();
  ASSERT_OK(reload.get());
  EXPECT_EQ(h.jobs->OverlappingWrites(), 0);
  const auto next = h.NextCalls();
  ASSERT_EQ(next.size(), 2u);
  EXPECT_EQ(next[1].at, kStart + absl::Minutes(3));
}

std::shared_ptr<fakes::FakeRunClaims> NewClaims() {
  return std::make_shared<fakes::FakeRunClaims>(std::make_shared<fakes::CallLog>());
}

// A claim of attempt `attempt` of `job`'s run due at `due`, as another worker, `runner`, stored it.
model::RunClaim OthersClaim(const model::ObjectID& job, absl::Time due, std::string runner,
                            int64_t attempt = 1) {
  model::RunClaim claim;
  claim.job_config_id = job;
  claim.due_at = due;
  claim.attempt = attempt;
  claim.runner_id = std::move(runner);
  claim.execution_id = model::ObjectID::New();
  return claim;
}

// The claims the service sent, in order, whatever they answered.
std::vector<model::RunClaim> ClaimCalls(const fakes::FakeRunClaims& claims) {
  return claims.ArgsOf(claims.claim_calls);
}

// In a cluster every worker derives the same due times from the epoch, whenever it started;
// a run goes ahead only with its claim, and its record is the one the claim names.
TEST(ClusterTest, DueTimesFromTheEpochAndOneClaimPerRun) {
  auto claim_log = std::make_shared<fakes::CallLog>();
  auto claims = std::make_shared<fakes::FakeRunClaims>(claim_log);
  metrics::Registry registry;
  ServiceOptions options;
  options.claims = claims;
  options.runner_id = "worker-7";
  options.metrics = std::make_shared<WorkerMetrics>(registry);
  Harness h({}, options);
  const absl::Time ten_three =
      absl::FromCivil(absl::CivilMinute(2024, 5, 1, 10, 3), absl::UTCTimeZone());
  const model::JobConfig a = Job(kA, "a", "sample-handler", "interval", "1m");
  const model::JobConfig b = Job(kB, "b", "sample-handler", "cron", "@every 1m");
  const model::JobConfig c = Job(kC, "c", "sample-handler", "interval", "7m");
  // a's run is another worker's; b's claims fail.
  claims->Seed(OthersClaim(a.id, ten_three, "worker-2"));
  claims->Fail("Claim", fakes::Failure::Always(Error::New("insert timed out"))
                            .For(fakes::FakeRunClaims::FailureKey(b.id, ten_three)));
  h.Start({a, b, c});
  // Started at 10:02:30: on the minute, not 60 s after the start; 7 min steps from the epoch.
  ASSERT_EQ(h.NextCalls().size(), 3u);
  EXPECT_EQ(h.NextCalls()[0].at, ten_three);
  EXPECT_EQ(h.NextCalls()[1].at, ten_three);
  EXPECT_EQ(h.NextCalls()[2].at, ten_three + absl::Minutes(4));

  h.Advance(absl::Seconds(30));
  ASSERT_TRUE(claim_log->WaitFor(kClaim, 2, kPatience));
  ASSERT_TRUE(h.clock->AwaitSleeper());
  Await([&] { return !h.ErrorLines().empty(); });
  EXPECT_EQ(h.log->Count(kCreate), 0u) << "a lost claim and a failed one run nothing";
  const auto errors = h.ErrorLines();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("msg=\"claim scheduled run failed\" jobID=" + std::string(kB) +
                           " error=\"insert timed out\""),
            std::string::npos)
      << errors[0];

  h.Advance(absl::Minutes(1));
  ASSERT_TRUE(h.WaitFor(kResult, 2));
  const auto calls = ClaimCalls(*claims);
  // a and c once each per due time; b's failing claim tried as often as the service tries.
  ASSERT_EQ(calls.size(), 3u + static_cast<size_t>(ServiceOptions{}.store_attempts));
  for (const model::JobExecution& e : h.Created()) {
    EXPECT_EQ(e.runner_id, "worker-7");
    EXPECT_EQ(e.started_at, ten_three + absl::Minutes(1));
    int named = 0;
    for (const auto& call : calls) {
      if (call.execution_id != e.id) continue;
      ++named;
      EXPECT_EQ(call.job_config_id, e.job_config_id);
      EXPECT_EQ(call.due_at, ten_three + absl::Minutes(1));
      EXPECT_EQ(call.runner_id, "worker-7");
    }
    EXPECT_EQ(named, 1);
  }
  EXPECT_EQ(options.metrics->claims_lost().Value(), 1);
  EXPECT_EQ(options.metrics->store_errors().Value({"claim"}), 1);
}

// A claim whose reply is lost after the server stored it, or whose first insert fails, still
// runs once on this worker: the stored claim is read back before anything is sent again. A
// record insert or an outcome write that fails once is sent again; the run is whole.
TEST(ClusterTest, ClaimsAndWritesThatFailOnceLoseNoRun) {
  auto claims = NewClaims();
  ServiceOptions options;
  options.claims = claims;
  options.runner_id = "w";
  Harness h({}, options);
  const absl::Time ten_three =
      absl::FromCivil(absl::CivilMinute(2024, 5, 1, 10, 3), absl::UTCTimeZone());
  const model::JobConfig a = Job(kA, "a", "sample-handler", "interval", "1m");
  const model::JobConfig b = Job(kB, "b", "sample-handler", "interval", "1m");
  claims->Fail("Claim", fakes::Failure::Once(Error::New("socket error or timeout"))
                            .For(fakes::FakeRunClaims::FailureKey(a.id, ten_three))
                            .AfterWrite());
  claims->Fail("Claim", fakes::Failure::Once(Error::New("insert timed out"))
                            .For(fakes::FakeRunClaims::FailureKey(b.id, ten_three)));
  h.executions->Fail("Create", fakes::Failure::Once(Error::New("insert timed out")));
  h.executions->Fail("UpdateResult", fakes::Failure::Once(Error::New("update timed out")));
  h.Start({a, b});
  h.Advance(absl::Seconds(30));
  // Two outcomes written, one of them on the second try.
  ASSERT_TRUE(h.WaitFor(kResult, 3));
  ASSERT_TRUE(h.clock->AwaitSleeper());
  ASSERT_EQ(h.Created().size(), 2u);
  std::set<model::ObjectID> jobs;
  for (const model::JobExecution& e : h.Created()) {
    jobs.insert(e.job_config_id);
    auto claim = claims->Get(Context(), e.job_config_id, ten_three, 1);
    ASSERT_TRUE(claim.ok() && claim->has_value());
    EXPECT_EQ((*claim)->execution_id, e.id) << "the record the claim names";
  }
  EXPECT_EQ(jobs, (std::set<model::ObjectID>{a.id, b.id}));
  ASSERT_EQ(h.Results().size(), 2u);
  for (const auto& r : h.Results()) EXPECT_EQ(r.status, "success");
  EXPECT_TRUE(h.ErrorLines().empty()) << h.ErrorLines()[0];
}

// A cluster member runs a job only as it is stored now: one that another member has seen
// disabled or rescheduled, before this one reloaded, is neither claimed nor run.
TEST(ClusterTest, AJobChangedSinceItsRegistrationIsNotRun) {
  auto claims = NewClaims();
  ServiceOptions options;
  options.claims = claims;
  options.runner_id = "w";
  Harness h({}, options);
  const model::JobConfig a = Job(kA, "a", "sample-handler", "interval", "1m");
  const model::JobConfig b = Job(kB, "b", "sample-handler", "interval", "1m");
  const model::JobConfig c = Job(kC, "c", "sample-handler", "interval", "1m");
  h.Start({a, b, c});
  {
    auto lock = h.jobs->Lock();
    for (model::JobConfig& j : h.jobs->jobs) {
      if (j.id == a.id) j.enabled = false;
      if (j.id == b.id) j.schedule_value = "2m";
    }
  }
  h.Advance(absl::Seconds(30));
  ASSERT_TRUE(h.WaitFor(kResult, 1));
  ASSERT_TRUE(h.clock->AwaitSleeper());
  ASSERT_TRUE(Await([&] {
    return CountLines(h.LogLines(), {"msg=\"scheduled run skipped: the job changed\""}) >= 2;
  }));
  EXPECT_EQ(CreatedFor(h, a.id), 0u);
  EXPECT_EQ(CreatedFor(h, b.id), 0u);
  EXPECT_EQ(CreatedFor(h, c.id), 1u);
  for (const auto& call : ClaimCalls(*claims)) {
    EXPECT_EQ(call.job_config_id, c.id) << "claimed a changed job";
  }
}

// Many jobs due at one instant: their writes share round trips, and a round trip that fails is
// a failed write of every run it carried, tried again or reported as that run's own.
TEST(SharedWritesTest, RunsDueTogetherAreEachRecordedOnceWhateverTheirRoundTripsDid) {
  constexpr int kJobs = 60;  // more than one round trip's worth
  std::vector<model::JobConfig> jobs;
  for (int i = 0; i < kJobs; ++i) {
    jobs.push_back(Job(absl::StrFormat("65f0c0ffee01234567%06x", i).c_str(),
                       absl::StrCat("job ", i), "sample-handler", "interval", "1m"));
  }
  auto finished = [](const Harness& h) {
    auto lock = h.executions->Lock();
    return std::count_if(h.executions->execs.begin(), h.executions->execs.end(),
                         [](const model::JobExecution& e) { return e.status == "success"; });
  };
  {
    SCOPED_TRACE("each kind of round trip fails once, one of them after writing");
    Harness h;
    h.executions->Fail("CreateMany", fakes::Failure::Once(Error::New("insert timed out")));
    h.jobs->Fail("UpdateRunStates", fakes::Failure::Once(Error::New("state timed out")));
    h.executions->Fail("UpdateResults",
                       fakes::Failure::Once(Error::New("socket error")).AfterWrite());
    h.Start(jobs);
    h.Advance(absl::Minutes(1));
    ASSERT_TRUE(Await([&] { return finished(h) == kJobs; }));
    ASSERT_TRUE(h.WaitFor("jobs.UpdateRunState", kJobs));
    ASSERT_TRUE(h.clock->AwaitSleeper());
    auto lock = h.executions->Lock();
    std::map<model::ObjectID, int> per_job;
    for (const model::JobExecution& e : h.executions->execs) ++per_job[e.job_config_id];
    EXPECT_EQ(h.executions->execs.size(), static_cast<size_t>(kJobs));
    for (const model::JobConfig& j : jobs) EXPECT_EQ(per_job[j.id], 1) << j.name;
    lock.unlock();
    for (const model::JobConfig& j : h.jobs->jobs) EXPECT_EQ(j.last_status, "success") << j.name;
    // The failed tries were made good by the runs' own retries.
    EXPECT_TRUE(h.ErrorLines().empty());
    EXPECT_GE(h.log->Count("executions.CreateMany"), 2u);
    EXPECT_LT(h.log->Count("executions.CreateMany"), static_cast<size_t>(kJobs));
  }
  {
    SCOPED_TRACE("every round trip of the inserts fails: each run reports its own");
    Harness h;
    h.executions->FailOn("CreateMany", Error::New("insert timed out"));
    h.Start(jobs);
    h.Advance(absl::Minutes(1));
    ASSERT_TRUE(Await([&] { return h.ErrorLines().size() == static_cast<size_t>(kJobs); }));
    std::set<std::string> reported;
    for (const std::string& line : h.ErrorLines()) {
      EXPECT_TRUE(absl::StrContains(line, "msg=\"create scheduled execution failed\" jobID="))
          << line;
      EXPECT_TRUE(absl::StrContains(line, "error=\"insert timed out\"")) << line;
      reported.insert(line);
    }
    EXPECT_EQ(reported.size(), static_cast<size_t>(kJobs));
    EXPECT_TRUE(h.executions->execs.empty());
    EXPECT_TRUE(h.StateCalls().empty());
  }
}

TEST(MetricsTest, RunsAreCountedAndTimed) {
  metrics::Registry registry;
  ServiceOptions options;
  options.metrics = std::make_shared<WorkerMetrics>(registry);
  options.runner_id = "w";
  cron::FakeClock* clock = nullptr;
  auto slow = std::make_shared<FuncHandler>("slow", [&](const Context&, auto&) {
    clock->Advance(absl::Milliseconds(1500));
    return Error();
  });
  Harness h({slow}, options);
  clock = h.clock.get();
  h.Start({Job(kA, "fine", "slow", "interval", "1h"),
           Job(kB, "broken", "no-such-handler", "interval", "1h")});
  h.Advance(absl::Hours(1));
  ASSERT_TRUE(h.WaitFor(kResult, 2));
  const WorkerMetrics& m = *options.metrics;
  EXPECT_EQ(m.runs_started().Value({kA, "fine"}), 1);
  EXPECT_EQ(m.runs_started().Value({kB, "broken"}), 1);
  EXPECT_EQ(m.runs_finished().Value({kA, "fine", "success"}), 1);
  EXPECT_EQ(m.runs_finished().Value({kB, "broken", "failed"}), 1);
  EXPECT_EQ(m.runs_in_progress().Value(), 0);
  EXPECT_EQ(m.lateness().Count(), 2u);
  EXPECT_EQ(h.Created()[0].runner_id, "w");

  h.executions->FailOn("Create", Error::New("insert timed out"));
  h.Advance(absl::Hours(1));
  // Two records inserted in the first hour, then the two that fail.
  ASSERT_TRUE(h.WaitFor(kCreate, 4));
  Await([&] { return m.store_errors().Value({"create_execution"}) >= 2; });
  EXPECT_EQ(m.store_errors().Value({"create_execution"}), 2);
  const std::string text = registry.Expose();
  for (const char* family :
       {"scheduler_worker_runs_started_total", "scheduler_worker_runs_finished_total",
        "scheduler_worker_run_duration_seconds", "scheduler_worker_run_start_lateness_seconds",
        "scheduler_worker_runs_in_progress", "scheduler_worker_store_errors_total",
        "scheduler_worker_claims_lost_total", "scheduler_worker_reloads_applied_total"}) {
    EXPECT_NE(text.find(std::string("# TYPE ") + family + " "), std::string::npos) << family;
  }
  EXPECT_NE(text.find("scheduler_worker_run_duration_seconds_bucket{job_id=\"" + std::string(kA) +
                      "\",job=\"fine\",le=\"2.5\"} 1"),
            std::string::npos)
      << text;
}

// After each due time the job's stored next run time is the following one; a due time from before
// the job's schedule began (its creation, enable or reschedule) is passed over, not run.
TEST(ScheduleTruthTest, NextRunMovesOnAndNothingRunsBeforeTheScheduleBegan) {
  Harness h;
  model::JobConfig job =
      Job("65f0c0ffee0123456789abcd", "job", "sample-handler", "interval", "10s");
  job.schedule_since = kStart + absl::Seconds(25);
  h.Start({job});
  auto stored_next = [&] {
    auto lock = h.jobs->Lock();
    return h.jobs->jobs.front().next_run_at;
  };
  EXPECT_EQ(stored_next(), kStart + absl::Seconds(10));
  for (int due = 1; due <= 4; ++due) {
    SCOPED_TRACE(due);
    h.Advance(absl::Seconds(10));
    EXPECT_TRUE(Await([&] { return stored_next() == kStart + absl::Seconds(10 * (due + 1)); }));
  }
  // The due times at 10 s and 20 s came before the schedule began; 30 s and 40 s ran.
  ASSERT_TRUE(h.WaitFor(kResult, 2));
  EXPECT_EQ(h.Created().size(), 2u);
  size_t skipped = 0;
  for (const std::string& line : h.LogLines()) {
    skipped +=
        absl::StrContains(line, "scheduled run skipped: due before the job's schedule began");
  }
  EXPECT_EQ(skipped, 2u);
}

// A job the worker cannot schedule gets the reason on its record, at the start (which still
// fails on a bad schedule) and at reloads, and loses it once it can be scheduled or is disabled.
TEST(ScheduleTruthTest, ScheduleErrorsAreStoredAndCleared) {
  const char* kID = "65f0c0ffee0123456789abcd";
  auto error_of = [](Harness& h) {
    auto lock = h.jobs->Lock();
    return h.jobs->jobs.front().schedule_error;
  };
  {
    Harness h;
    h.jobs->jobs = {Job(kID, "bad", "sample-handler", "interval", "soon")};
    EXPECT_FALSE(h.service->RegisterEnabledJobs(Context()).ok());
    EXPECT_EQ(error_of(h), R"(parse interval for bad: time: invalid duration "soon")");
  }
  auto changes = NewChanges();
  ServiceOptions options;
  options.changes = changes;
  Harness h({}, options);
  h.Start({Job(kID, "ghost", "no-such-handler", "interval", "1h")});
  EXPECT_EQ(error_of(h), "handler no-such-handler not found");
  model::JobConfig off = Job(kID, "ghost", "sample-handler", "cron", "61 * * * *");
  off.enabled = false;
  struct Step {
    const char* what;
    model::JobConfig job;
    std::string want;  // the error's beginning; empty: none
  };
  const Step steps[] = {
      {"handler mended", Job(kID, "ghost", "sample-handler", "interval", "1h"), ""},
      {"unhandled again", Job(kID, "ghost", "other-handler", "interval", "1h"),
       "handler other-handler not found"},
      {"unreadable cron", Job(kID, "ghost", "sample-handler", "cron", "61 * * * *"),
       "register cron job ghost: "},
      {"disabled", off, ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // The reload reads the job as stored, with the error the worker wrote before.
    model::JobConfig stored = step.job;
    stored.schedule_error = error_of(h);
    h.clock->Advance(absl::Seconds(1));
    SetStored(*changes, h.clock->Now(), {stored});
    ASSERT_OK(h.service->Reload(Context()));
    const std::string got = error_of(h);
    EXPECT_TRUE(step.want.empty() ? got.empty() : absl::StartsWith(got, step.want)) << got;
  }
}

// A handler that fails its first `failures` runs, then succeeds; a run of it with "wait" in its
// parameters waits for its context first (to reach a time limit or a stop).
std::shared_ptr<FuncHandler> Flaky(std::atomic<int>& runs, int failures) {
  return std::make_shared<FuncHandler>(
      "flaky", [&runs, failures](const Context& ctx, const jobdef::ExecuteRequest& r) {
        const int n = ++runs;
        if (n > failures) return Error();
        if (r.params.find("wait") != std::string::npos) {
          if (Error err = ctx.SleepFor(kPatience)) return err.Wrap("cut short");
        }
        return Error::Format("failure %d", n);
      });
}

std::vector<std::string> LinesWith(Harness& h, std::string_view text) {
  std::vector<std::string> out;
  for (const auto& l : h.LogLines()) {
    if (l.find(text) != std::string::npos) out.push_back(l);
  }
  return out;
}

// A failed scheduled run is run again up to the job's retries, each attempt a record of its own
// that names its number and the first attempt; a run that succeeds or has no retries left is
// the last. Once the runs are over, the stop finds no retry pending.
TEST(RetryTest, FailedRunsAreRunAgainAsAttemptsOfTheirOwn) {
  struct Case {
    const char* name;
    int failures;  // of the handler's first runs
    int64_t retries;
    std::string timeout;
    std::string params;
    std::vector<std::string> statuses;  // of the attempts, in order
  } cases[] = {
      {"fails once, then succeeds", 1, 3, "", "{}", {"failed", "success"}},
      {"retries exhausted", 5, 2, "", "{}", {"failed", "failed", "failed"}},
      {"no retries", 5, 0, "", "{}", {"failed"}},
      {"a success is not retried", 0, 3, "", "{}", {"success"}},
      {"a time-out is a failure", 1, 1, "20ms", R"({"wait":1})", {"failed", "success"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> runs{0};
    Harness h({Flaky(runs, c.failures)});
    model::JobConfig job = Job(kA, "a", "flaky", "interval", "1m", c.params);
    job.retries = c.retries;
    job.retry_delay = "1ms";
    job.timeout = c.timeout;
    h.Start({job});
    h.Advance(absl::Minutes(1));
    ASSERT_TRUE(h.WaitFor(kResult, c.statuses.size()));
    ASSERT_OK(h.service->Shutdown());
    EXPECT_TRUE(LinesWith(h, "pending retry dropped").empty()) << LinesWith(h, "dropped")[0];
    const auto created = h.Created();
    const auto results = h.Results();
    ASSERT_EQ(results.size(), c.statuses.size());
    ASSERT_EQ(created.size(), c.statuses.size());
    for (size_t i = 0; i < created.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(results[i].status, c.statuses[i]);
      EXPECT_EQ(results[i].id, created[i].id);
      EXPECT_EQ(created[i].trigger_type, "schedule");
      if (i == 0) {
        EXPECT_EQ(created[i].attempt, 0) << "a first attempt names none";
        EXPECT_TRUE(created[i].first_attempt_id.IsZero());
      } else {
        EXPECT_EQ(created[i].attempt, static_cast<int64_t>(i + 1));
        EXPECT_EQ(created[i].first_attempt_id, created[0].id);
      }
    }
    if (!c.timeout.empty()) {
      EXPECT_EQ(results[0].error_message, "run timed out after 20ms");
    }
    EXPECT_EQ(LinesWith(h, "scheduled run failed, retrying").size(), c.statuses.size() - 1);
  }
}

// A run ended by the worker's stop is not tried again, and a retry still waiting for its delay
// at the stop is dropped, which the log says.
TEST(RetryTest, TheStopEndsRunsAndDropsPendingRetries) {
  {
    SCOPED_TRACE("a stopped run");
    std::atomic<int> runs{0};
    Harness h({Flaky(runs, 5)});
    model::JobConfig job = Job(kA, "a", "flaky", "interval", "1m", R"({"wait":1})");
    job.retries = 3;
    job.retry_delay = "1ms";
    h.Start({job});
    h.Advance(absl::Minutes(1));
    ASSERT_TRUE(h.WaitFor(kCreate, 1));
    ASSERT_OK(h.service->Shutdown());
    ASSERT_EQ(h.Results().size(), 1u);
    EXPECT_EQ(h.Results()[0].error_message, "run stopped: the worker is shutting down");
    EXPECT_EQ(h.log->Count(kCreate), 1u);
    EXPECT_TRUE(LinesWith(h, "retrying").empty());
  }
  {
    SCOPED_TRACE("a pending retry");
    std::atomic<int> runs{0};
    Harness h({Flaky(runs, 5)});
    model::JobConfig job = Job(kA, "a", "flaky", "interval", "1m");
    job.retries = 3;
    job.retry_delay = "1h";
    h.Start({job});
    h.Advance(absl::Minutes(1));
    ASSERT_TRUE(Await([&] { return !LinesWith(h, "scheduled run failed, retrying").empty(); }));
    EXPECT_NE(LinesWith(h, "retrying")[0].find("attempt=2"), std::string::npos);
    ASSERT_OK(h.service->Shutdown());
    EXPECT_EQ(h.log->Count(kCreate), 1u);
    const auto dropped = LinesWith(h, "pending retry dropped");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_NE(dropped[0].find("attempt=2"), std::string::npos) << dropped[0];
    EXPECT_NE(dropped[0].find("the worker is shutting down"), std::string::npos) << dropped[0];
  }
}

// In a cluster each attempt is claimed on its own, by job, due time and attempt, and its claim
// names its record: an attempt another worker claimed is not run here.
TEST(RetryTest, EachAttemptIsClaimedOnce) {
  const absl::Time ten_three =
      absl::FromCivil(absl::CivilMinute(2024, 5, 1, 10, 3), absl::UTCTimeZone());
  for (bool taken : {false, true}) {
    SCOPED_TRACE(taken ? "the retry is another worker's" : "the retry is this worker's");
    std::atomic<int> runs{0};
    auto claims = NewClaims();
    ServiceOptions options;
    options.claims = claims;
    options.runner_id = "w1";
    Harness h({Flaky(runs, 1)}, options);
    model::JobConfig job = Job(kA, "a", "flaky", "interval", "1m");
    job.retries = 2;
    job.retry_delay = "1ms";
    if (taken) claims->Seed(OthersClaim(job.id, ten_three, "w2", 2));
    h.Start({job});
    h.Advance(absl::Seconds(30));
    ASSERT_TRUE(h.WaitFor(kResult, 1));
    ASSERT_TRUE(Await([&] { return ClaimCalls(*claims).size() == 2; }));
    if (!taken) {
      ASSERT_TRUE(h.WaitFor(kResult, 2));
    }
    ASSERT_OK(h.service->Shutdown());
    const auto calls = ClaimCalls(*claims);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].attempt, 1);
    EXPECT_EQ(calls[1].attempt, 2);
    for (const auto& call : calls) EXPECT_EQ(call.due_at, ten_three);
    const auto created = h.Created();
    ASSERT_EQ(created.size(), taken ? 1u : 2u);
    EXPECT_EQ(calls[0].execution_id, created[0].id);
    if (!taken) {
      EXPECT_EQ(calls[1].execution_id, created[1].id);
      EXPECT_EQ(h.Results()[1].status, "success");
    }
  }
}

// At the start, a job with a catch-up window runs the last due time it missed since its last
// run once, at once, when that lies within the window; without a window, or with nothing
// missed, nothing runs before the schedule's own due times.
TEST(CatchUpTest, TheLastMissedDueTimeRunsOnceAtTheStart) {
  struct Case {
    const char* name;
    const char* type;
    const char* value;
    std::string catch_up;
    std::optional<absl::Time> last_run;
    bool runs;
  } cases[] = {
      {"missed, within the window", "interval", "1h", "1h", kStart - absl::Minutes(90), true},
      {"missed, outside the window", "interval", "1h", "10m", kStart - absl::Minutes(90), false},
      {"missed, no window", "interval", "1h", "none", kStart - absl::Minutes(90), false},
      {"missed, window left out", "interval", "1h", "", kStart - absl::Minutes(90), false},
      {"nothing missed", "interval", "1h", "1h", kStart - absl::Minutes(30), false},
      {"never ran", "interval", "1h", "1h", std::nullopt, false},
      {"cron, within the window", "cron", "0 * * * *", "5m", kStart - absl::Hours(2), true},
      {"cron, outside the window", "cron", "0 * * * *", "1m", kStart - absl::Hours(2), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceOptions options;
    options.cron_zone = absl::UTCTimeZone();
    Harness h({}, options);
    model::JobConfig job = Job(kA, "a", "sample-handler", c.type, c.value);
    job.catch_up = c.catch_up;
    job.last_run_at = c.last_run;
    h.Start({job});
    if (c.runs) {
      ASSERT_TRUE(h.WaitFor(kResult, 1));
    }
    // The stop waits for a catch-up run that was started.
    ASSERT_OK(h.service->Shutdown());
    EXPECT_EQ(h.log->Count(kCreate), c.runs ? 1u : 0u);
    EXPECT_EQ(LinesWith(h, "running a missed due time").size(), c.runs ? 1u : 0u);
    if (c.runs) {
      EXPECT_EQ(h.Created()[0].started_at, kStart) << "now, not at a due time";
      EXPECT_EQ(h.Results()[0].status, "success");
    }
  }
}

// In a cluster the catch-up run is claimed by the missed instant on the epoch's grid, so that
// of the workers that start together one runs it, and none when its run did happen.
TEST(CatchUpTest, AClusterClaimsTheMissedInstant) {
  const absl::Time ten = absl::FromCivil(absl::CivilHour(2024, 5, 1, 10), absl::UTCTimeZone());
  for (bool taken : {false, true}) {
    SCOPED_TRACE(taken ? "claimed by another worker" : "claimed here");
    auto claims = NewClaims();
    ServiceOptions options;
    options.claims = claims;
    options.runner_id = "w1";
    Harness h({}, options);
    model::JobConfig job = Job(kA, "a", "sample-handler", "interval", "1h");
    job.catch_up = "1h";
    job.last_run_at = kStart - absl::Minutes(90);
    if (taken) claims->Seed(OthersClaim(job.id, ten, "w2"));
    h.jobs->jobs = {job};
    h.Start({job});
    ASSERT_TRUE(Await([&] { return ClaimCalls(*claims).size() == 1; }));
    ASSERT_OK(h.service->Shutdown());
    const auto calls = ClaimCalls(*claims);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].due_at, ten);
    EXPECT_EQ(calls[0].attempt, 1);
    EXPECT_EQ(h.log->Count(kCreate), taken ? 0u : 1u);
  }
}

}  // namespace
}  // namespace sc::scheduler
