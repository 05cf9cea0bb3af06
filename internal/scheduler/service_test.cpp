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
#include "internal/jobdef/registry.h"
#include "internal/jobdef/sample_handler.h"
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

model::ObjectID MustID(const char* hex) { return *model::ObjectID::FromHex(hex); }

// Everything the fakes see, in arrival order, so that tests can check what came first.
class Journal {
 public:
  void Add(std::string event) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::move(event));
    cv_.notify_all();
  }
  std::vector<std::string> Events() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  size_t Count(std::string_view prefix) const {
    std::lock_guard<std::mutex> lock(mu_);
    return CountLocked(prefix);
  }
  // Waits until `n` events start with `prefix`.
  bool WaitFor(std::string_view prefix, size_t n) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, absl::ToChronoNanoseconds(kPatience),
                        [&] { return CountLocked(prefix) >= n; });
  }

 private:
  size_t CountLocked(std::string_view prefix) const {
    size_t n = 0;
    for (const auto& e : events_)
      n += absl::StartsWith(e, absl::string_view(prefix.data(), prefix.size()));
    return n;
  }
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> events_;
};

class FakeJobs final : public store::JobConfigStore {
 public:
  explicit FakeJobs(Journal& j) : journal_(j) {}
  Result<std::vector<model::JobConfig>> ListEnabled(const Context&) const override {
    journal_.Add("list");
    if (list_err) return list_err;
    return enabled;
  }
  Error UpdateNextRunAt(const Context&, const model::ObjectID& id,
                        std::optional<absl::Time> at) const override {
    std::lock_guard<std::mutex> lock(mu);
    if (state_writes > 0) ++overlapping_writes;
    next_calls.push_back({id, at});
    journal_.Add("next " + id.Hex());
    return next_err;
  }
  Error UpdateRunState(const Context&, const model::ObjectID& id, const std::string& status,
                       std::optional<absl::Time> at) const override {
    {
      std::lock_guard<std::mutex> lock(mu);
      ++state_writes;
    }
    // A write that takes its time, with the fake open to other writes meanwhile.
    if (during_state_write) during_state_write();
    std::lock_guard<std::mutex> lock(mu);
    --state_writes;
    state_calls.push_back({id, status, at});
    journal_.Add("state " + status);
    return state_err;
  }
  Result<std::optional<model::JobConfig>> GetByID(const Context&,
                                                  const model::ObjectID& id) const override {
    std::lock_guard<std::mutex> lock(mu);
    if (auto it = stored.find(id); it != stored.end()) return std::optional(it->second);
    for (const auto& j : enabled) {
      if (j.ID == id) return std::optional(j);
    }
    return std::optional<model::JobConfig>();
  }

  struct NextCall {
    model::ObjectID id;
    std::optional<absl::Time> at;
  };
  struct StateCall {
    model::ObjectID id;
    std::string status;
    std::optional<absl::Time> at;
  };
  std::vector<model::JobConfig> enabled;
  Error list_err, next_err, state_err;
  std::function<void()> during_state_write;  // set before the first run
  // What Get answers for a job, ahead of the jobs registered at the start.
  std::map<model::ObjectID, model::JobConfig> stored;
  mutable std::mutex mu;
  mutable int state_writes = 0;        // run state writes under way
  mutable int overlapping_writes = 0;  // next run times written while one was
  mutable std::vector<NextCall> next_calls;
  mutable std::vector<StateCall> state_calls;

 private:
  Journal& journal_;
};

class FakeExecutions final : public store::JobExecutionStore {
 public:
  explicit FakeExecutions(Journal& j) : journal_(j) {}
  Error Create(const Context&, model::JobExecution& exec) const override {
    std::lock_guard<std::mutex> lock(mu);
    if (create_err) {
      journal_.Add("create failed");
      return create_err;
    }
    if (fail_once && fail_once("create")) return Error::New("insert timed out");
    // As the store: an id chosen by the caller is kept.
    if (exec.ID.IsZero()) exec.ID = model::ObjectID::New();
    created.push_back(exec);
    journal_.Add("create " + exec.ID.Hex());
    return Error();
  }
  Error UpdateResult(const Context&, const model::JobExecution& exec) const override {
    std::lock_guard<std::mutex> lock(mu);
    if (fail_once && fail_once("update")) return Error::New("update timed out");
    results.push_back(exec);
    journal_.Add("result " + exec.Status);
    return update_err;
  }
  Error create_err, update_err;
  // Called under `mu` before each create ("create") and update ("update"): true fails it.
  std::function<bool(const char*)> fail_once;
  mutable std::mutex mu;
  mutable std::vector<model::JobExecution> created;
  mutable std::vector<model::JobExecution> results;

 private:
  Journal& journal_;
};

using testutil::FuncHandler;

// A service over fakes, a fake clock and a scheduler driven by it.
class Harness {
 public:
  explicit Harness(std::vector<std::shared_ptr<const jobdef::Handler>> handlers = {},
                   ServiceOptions service_options = {})
      : clock(std::make_shared<cron::FakeClock>(kStart)),
        jobs(std::make_shared<FakeJobs>(journal)),
        executions(std::make_shared<FakeExecutions>(journal)) {
    handlers.push_back(std::make_shared<jobdef::SampleHandler>());
    cron::SchedulerOptions options;
    options.clock = clock;
    options.on_task_failure = [this](cron::TaskId, std::string_view what) {
      journal.Add("crash " + std::string(what));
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
    jobs->enabled = std::move(enabled);
    Error err = service->RegisterEnabledJobs(Context());
    ASSERT_OK(err) << err.message();
    ASSERT_TRUE(clock->AwaitSleeper());
  }
  // Moves the fake time on once the scheduler has handled everything due so far.
  void Advance(absl::Duration d) {
    ASSERT_TRUE(clock->AwaitSleeper());
    clock->Advance(d);
  }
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

  Journal journal;
  std::shared_ptr<cron::FakeClock> clock;
  std::shared_ptr<FakeJobs> jobs;
  std::shared_ptr<FakeExecutions> executions;
  std::shared_ptr<cron::Scheduler> scheduler;
  std::shared_ptr<log::Logger> logger;
  std::shared_ptr<Service> service;
  std::mutex log_mu;
  std::vector<std::string> log_lines;
};

model::JobConfig Job(const char* hex, std::string name, std::string handler, std::string type,
                     std::string value, std::string params = "") {
  model::JobConfig j = model::NewJobConfig(std::move(name), std::move(handler));
  j.ID = MustID(hex);
  j.Enabled = true;
  j.ScheduleType = std::move(type);
  j.ScheduleValue = std::move(value);
  j.DefaultParams = std::move(params);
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
    ASSERT_EQ(h.jobs->next_calls.size(), 1u);
    EXPECT_EQ(h.jobs->next_calls[0].id.Hex(), "65f0c0ffee0123456789abcd");
    EXPECT_EQ(h.jobs->next_calls[0].at, c.want);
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
    h.jobs->enabled = {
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
    ASSERT_EQ(h.jobs->next_calls.size(), 1u);
    EXPECT_EQ(h.jobs->next_calls[0].id.Hex(), "65f0c0ffee0123456789abc1");
    EXPECT_OK(h.scheduler->Start()) << "not started before";
  }
}

TEST(RegisterTest, StoreErrorsAreReturnedUnchanged) {
  {
    Harness h;
    h.jobs->list_err = Error::New("list failed");
    Error err = h.service->RegisterEnabledJobs(Context());
    EXPECT_TRUE(err.SameAs(h.jobs->list_err));
    EXPECT_OK(h.scheduler->Start());
  }
  {
    Harness h;
    h.jobs->next_err = Error::New("next failed");
    h.jobs->enabled = {
        Job("65f0c0ffee0123456789abc1", "a", "sample-handler", "interval", "1m"),
        Job("65f0c0ffee0123456789abc2", "b", "sample-handler", "interval", "1m"),
    };
    Error err = h.service->RegisterEnabledJobs(Context());
    EXPECT_TRUE(err.SameAs(h.jobs->next_err));
    EXPECT_EQ(h.jobs->next_calls.size(), 1u);
    EXPECT_OK(h.scheduler->Start());
  }
}

TEST(RegisterTest, ManualJobsNeverRunAndNoJobsIsFine) {
  Harness h;
  h.Start({Job("65f0c0ffee0123456789abcd", "m", "sample-handler", "manual", "")});
  h.Advance(absl::Hours(48));
  ASSERT_TRUE(h.clock->AwaitSleeper());
  EXPECT_EQ(h.journal.Count("create"), 0u);

  Harness empty;
  empty.Start({});
  EXPECT_TRUE(empty.jobs->next_calls.empty());
}

TEST(RunTest, SnapshotNeverHoldsSecrets) {
  Harness h;
  h.Start({Job("65f0c0ffee0123456789abcd", "copy", "sample-handler", "interval", "1m",
               R"({"bucket":"b","sourceSecretKey":"s3cr3t","DestSecretKey":"t0p"})")});
  h.Advance(absl::Minutes(1));
  ASSERT_TRUE(h.journal.WaitFor("result", 1));
  ASSERT_EQ(h.executions->created.size(), 1u);
  const std::string& snapshot = h.executions->created[0].ParamsSnapshot;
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
  ASSERT_TRUE(h.journal.WaitFor("result", 1));
  const absl::Time due = kStart + absl::Minutes(1);

  ASSERT_EQ(h.executions->created.size(), 1u);
  const model::JobExecution& c = h.executions->created[0];
  EXPECT_EQ(c.JobConfigID.Hex(), "65f0c0ffee0123456789abcd");
  EXPECT_EQ(c.TriggerType, "schedule");
  EXPECT_EQ(c.Status, "running");
  EXPECT_EQ(c.ParamsSnapshot, "not json {");
  EXPECT_EQ(c.StartedAt, due);
  EXPECT_EQ(c.CreatedAt, due);
  EXPECT_FALSE(c.FinishedAt.has_value());
  EXPECT_EQ(c.ResultSummary, "");

  const model::JobExecution& r = h.executions->results[0];
  EXPECT_EQ(r.ID, c.ID);
  EXPECT_EQ(r.Status, "success");
  EXPECT_EQ(r.ResultSummary, "scheduled execution succeeded");
  EXPECT_EQ(r.ErrorMessage, "");
  EXPECT_EQ(r.LogText, "sample handler executed: jobID=65f0c0ffee0123456789abcd executionID=" +
                           c.ID.Hex() + " triggerType=schedule");
  EXPECT_EQ(r.LogFile, "");
  EXPECT_EQ(r.StartedAt, due);
  EXPECT_EQ(r.FinishedAt, due);
  EXPECT_EQ(r.DurationMs, 0);
  EXPECT_EQ(r.ParamsSnapshot, "not json {");

  ASSERT_EQ(h.jobs->state_calls.size(), 1u);
  EXPECT_EQ(h.jobs->state_calls[0].id.Hex(), "65f0c0ffee0123456789abcd");
  EXPECT_EQ(h.jobs->state_calls[0].status, "success");
  EXPECT_EQ(h.jobs->state_calls[0].at, due);
  // Run state before the execution is completed.
  const auto events = h.journal.Events();
  EXPECT_EQ(std::vector<std::string>(events.end() - 3, events.end()),
            (std::vector<std::string>{"create " + c.ID.Hex(), "state success", "result success"}));
  EXPECT_TRUE(h.ErrorLines().empty());

  // The next run comes one interval later; the stored next run time is not touched by runs.
  h.Advance(absl::Minutes(1));
  ASSERT_TRUE(h.journal.WaitFor("result", 2));
  EXPECT_EQ(h.executions->created[1].StartedAt, due + absl::Minutes(1));
  EXPECT_EQ(h.jobs->next_calls.size(), 1u);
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
         r.LogCollector->Append("step 1");
         r.LogCollector->Append("step 2");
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
    ASSERT_TRUE(h.journal.WaitFor("result", 1));

    const model::JobExecution& r = h.executions->results[0];
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.ResultSummary, c.summary);
    EXPECT_EQ(r.ErrorMessage, c.error);
    EXPECT_EQ(r.LogText, c.log_text);
    EXPECT_EQ(r.LogFile, "");
    EXPECT_EQ(r.DurationMs, c.duration_ms);
    EXPECT_EQ(r.StartedAt, kStart + absl::Hours(1));
    EXPECT_EQ(r.FinishedAt, kStart + absl::Hours(1) + c.took);
    ASSERT_EQ(h.jobs->state_calls.size(), 1u);
    EXPECT_EQ(h.jobs->state_calls[0].status, c.status);
    EXPECT_EQ(h.jobs->state_calls[0].at, r.FinishedAt);
    EXPECT_TRUE(h.ErrorLines().empty()) << "outcomes live in the database only";
    if (c.run) {
      std::lock_guard<std::mutex> lock(seen_mu);
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].JobID, kJob);
      EXPECT_EQ(seen[0].ExecutionID, r.ID.Hex());
      EXPECT_EQ(seen[0].TriggerType, "schedule");
      EXPECT_EQ(seen[0].Params, R"({"limit":10})");
      EXPECT_NE(seen[0].LogCollector, nullptr);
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
    h.executions->create_err = Error::New("insert timed out");
    h.Start({Job(kJob, "job", "count", "interval", "1m")});
    h.Advance(absl::Minutes(1));
    ASSERT_TRUE(h.journal.WaitFor("create failed", 1));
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
    EXPECT_TRUE(h.jobs->state_calls.empty());
    EXPECT_TRUE(h.executions->results.empty());

    // The next due run tries again.
    {
      std::lock_guard<std::mutex> lock(h.executions->mu);
      h.executions->create_err = Error();
    }
    h.Advance(absl::Minutes(1));
    ASSERT_TRUE(h.journal.WaitFor("result", 1));
    EXPECT_EQ(runs.load(), 1);
  }
  {
    SCOPED_TRACE("run state fails: ignored");
    Harness h({counting});
    h.jobs->state_err = Error::New("state failed");
    h.Start({Job(kJob, "job", "count", "interval", "1m")});
    h.Advance(absl::Minutes(1));
    ASSERT_TRUE(h.journal.WaitFor("result", 1));
    EXPECT_EQ(h.executions->results[0].Status, "success");
    EXPECT_TRUE(h.ErrorLines().empty());
  }
  {
    SCOPED_TRACE("completing the record fails: logged");
    Harness h({counting});
    h.executions->update_err = Error::New("update failed");
    h.Start({Job(kJob, "job", "count", "interval", "1m")});
    h.Advance(absl::Minutes(1));
    ASSERT_TRUE(h.journal.WaitFor("result", 1));
    Await([&] { return !h.ErrorLines().empty(); });
    const auto errors = h.ErrorLines();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("msg=\"update scheduled execution failed\" executionID=" +
                             h.executions->created[0].ID.Hex() + " error=\"update failed\""),
              std::string::npos)
        << errors[0];
    EXPECT_EQ(h.jobs->state_calls.size(), 1u);
  }
}

TEST(RunTest, ExceptionLeavesTheRecordRunningAndTheSchedulerGoesOn) {
  std::atomic<int> calls{0};
  auto flaky = std::make_shared<FuncHandler>(
      "flaky", [&](const Context&, const jobdef::ExecuteRequest& r) -> Error {
        if (calls++ == 0) {
          r.LogCollector->Append("about to crash");
          throw std::runtime_error("handler crashed");
        }
        return Error();
      });
  Harness h({flaky});
  h.Start({Job("65f0c0ffee0123456789abcd", "job", "flaky", "interval", "1m")});
  h.Advance(absl::Minutes(1));
  ASSERT_TRUE(h.journal.WaitFor("crash", 1));
  EXPECT_EQ(h.journal.Count("create"), 1u);
  EXPECT_EQ(h.executions->created[0].Status, "running");
  EXPECT_TRUE(h.executions->results.empty()) << "the record stays running";
  EXPECT_TRUE(h.jobs->state_calls.empty()) << "the run state stays as it was";

  h.Advance(absl::Minutes(1));
  ASSERT_TRUE(h.journal.WaitFor("result", 1));
  EXPECT_EQ(h.executions->results[0].Status, "success");
  EXPECT_NE(h.executions->results[0].ID, h.executions->created[0].ID);
}

// Blocks runs until opened.
struct Gate {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool open = false;
  int inside = 0;
  int most_inside = 0;

  void Pass() {
    std::unique_lock<std::mutex> lock(mu);
    most_inside = std::max(most_inside, ++inside);
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    --inside;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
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
  ASSERT_TRUE(h.journal.WaitFor("result", 2));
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
        for (int i = 1; i <= 2001; ++i) r.LogCollector->Appendf("line %d", i);
        return Error();
      });
  {
    Harness h({chatty});
    h.Start({Job("65f0c0ffee0123456789abcd", "job", "chatty", "interval", "1m")});
    h.Advance(absl::Minutes(1));
    ASSERT_TRUE(h.journal.WaitFor("result", 1));
    const model::JobExecution& r = h.executions->results[0];
    const std::string name = h.executions->created[0].ID.Hex() + ".log";
    EXPECT_EQ(r.LogFile, name);
    EXPECT_TRUE(absl::StartsWith(r.LogText, "[完整日志: " + name + " (2001行)]\nline 2\n"));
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
  EXPECT_EQ(h.executions->created[0].Status, "running");
  EXPECT_TRUE(h.executions->results.empty());

  // No new runs after shutdown; the cut-off run may still finish on its own.
  h.clock->Advance(absl::Minutes(5));
  gate.Open();
  ASSERT_TRUE(h.journal.WaitFor("result", 1));
  EXPECT_EQ(h.journal.Count("create"), 1u);
}

TEST(ShutdownTest, IdleShutdownIsClean) {
  Harness h;
  h.Start({Job("65f0c0ffee0123456789abcd", "job", "sample-handler", "interval", "1m")});
  EXPECT_OK(h.service->Shutdown());
}

// What a live reload reads: the test sets the jobs written since the last pass and the ids.
class FakeChanges final : public store::JobConfigChanges {
 public:
  Result<model::JobConfigBatch> ChangedSince(const Context&, absl::Time since) const override {
    std::lock_guard<std::mutex> lock(mu);
    sinces.push_back(since);
    if (err) return err;
    return model::JobConfigBatch{changed, unreadable};
  }
  Result<std::vector<model::ObjectID>> AllIDs(const Context&) const override {
    std::lock_guard<std::mutex> lock(mu);
    if (err) return err;
    return ids;
  }
  void Set(std::vector<model::JobConfig> c) {
    std::lock_guard<std::mutex> lock(mu);
    changed = std::move(c);
  }
  void SetIDs(std::vector<model::ObjectID> i) {
    std::lock_guard<std::mutex> lock(mu);
    ids = std::move(i);
  }

  mutable std::mutex mu;
  std::vector<model::JobConfig> changed;
  std::vector<model::UnreadableJob> unreadable;
  std::vector<model::ObjectID> ids;
  Error err;
  mutable std::vector<absl::Time> sinces;
};

// Counts the log lines that hold every one of `parts`.
size_t CountLines(const std::vector<std::string>& lines, std::vector<std::string> parts) {
  size_t n = 0;
  for (const std::string& line : lines) {
    bool all = true;
    for (const std::string& p : parts) all = all && line.find(p) != std::string::npos;
    n += all;
  }
  return n;
}

size_t CreatedFor(Harness& h, const model::ObjectID& job) {
  std::lock_guard<std::mutex> lock(h.executions->mu);
  size_t n = 0;
  for (const auto& e : h.executions->created) n += e.JobConfigID == job;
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
  auto changes = std::make_shared<FakeChanges>();
  ServiceOptions options;
  options.changes = changes;
  Harness h({}, options);
  const model::JobConfig a = Job(kA, "a", "sample-handler", "interval", "1m", R"({"v":1})");
  const model::JobConfig b = Job(kB, "b", "sample-handler", "interval", "1m", R"({"v":1})");
  h.Start({a, b});
  ASSERT_EQ(h.jobs->next_calls.size(), 2u);

  model::JobConfig a2 = a;
  a2.ScheduleValue = "2m";
  model::JobConfig b2 = b;
  b2.Name = "b renamed";
  b2.DefaultParams = R"({"v":2})";
  const model::JobConfig c = Job(kC, "c", "sample-handler", "cron", "CRON_TZ=UTC */5 * * * *");
  model::JobConfig d = Job(kD, "d", "sample-handler", "interval", "1m");
  d.Enabled = false;
  const model::JobConfig m = Job(kM, "m", "sample-handler", "manual", "");
  changes->Set({a2, b2, c, d, m});
  changes->SetIDs({a.ID, b.ID, c.ID, d.ID, m.ID});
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
  ASSERT_EQ(h.jobs->next_calls.size(), 5u);
  EXPECT_EQ(h.jobs->next_calls[2].id, a.ID);
  EXPECT_EQ(h.jobs->next_calls[2].at, kStart + absl::Minutes(2));
  EXPECT_EQ(h.jobs->next_calls[3].id, c.ID);
  EXPECT_EQ(h.jobs->next_calls[3].at,
            absl::FromCivil(absl::CivilMinute(2024, 5, 1, 10, 5), absl::UTCTimeZone()));
  EXPECT_EQ(h.jobs->next_calls[4].id, m.ID);
  EXPECT_EQ(h.jobs->next_calls[4].at, std::nullopt);

  // b keeps its due times and runs with its new parameters; a moved to its new interval.
  h.Advance(absl::Minutes(1));
  ASSERT_TRUE(h.journal.WaitFor("result", 1));
  EXPECT_EQ(h.executions->created[0].JobConfigID, b.ID);
  EXPECT_EQ(h.executions->created[0].ParamsSnapshot, R"({"v":2})");
  h.Advance(absl::Minutes(1));
  ASSERT_TRUE(h.journal.WaitFor("result", 3));
  EXPECT_EQ(CreatedFor(h, a.ID), 1u);
  h.Advance(absl::Seconds(30));  // 10:05, c's first activation
  ASSERT_TRUE(h.journal.WaitFor("result", 4));
  EXPECT_EQ(CreatedFor(h, c.ID), 1u);

  // a disabled, b deleted, c given a schedule that cannot be used.
  model::JobConfig a3 = a2;
  a3.Enabled = false;
  model::JobConfig c2 = c;
  c2.ScheduleValue = "61 * * * *";
  changes->Set({a3, c2, d, m});
  changes->SetIDs({a.ID, c.ID, d.ID, m.ID});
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
  ASSERT_EQ(h.jobs->next_calls.size(), 6u);
  EXPECT_EQ(h.jobs->next_calls[5].id, a.ID);
  EXPECT_EQ(h.jobs->next_calls[5].at, std::nullopt);

  // Only c fires on: its previous schedule is in force.
  h.Advance(absl::Minutes(5));
  ASSERT_TRUE(h.journal.WaitFor("result", 5));
  ASSERT_TRUE(h.clock->AwaitSleeper());
  EXPECT_EQ(CreatedFor(h, a.ID), 1u);
  EXPECT_EQ(CreatedFor(h, b.ID), 2u);
  EXPECT_EQ(CreatedFor(h, c.ID), 2u);

  // Each pass reads from shortly before the previous one (the first: before the start).
  std::lock_guard<std::mutex> lock(changes->mu);
  const absl::Time ten_five = kStart + absl::Seconds(150);
  EXPECT_EQ(changes->sinces, (std::vector<absl::Time>{kStart - Service::kReloadOverlap,
                                                      kStart - Service::kReloadOverlap,
                                                      ten_five - Service::kReloadOverlap}));
}

TEST(ReloadTest, AFailedReadChangesNothing) {
  auto changes = std::make_shared<FakeChanges>();
  ServiceOptions options;
  options.changes = changes;
  Harness h({}, options);
  const model::JobConfig a = Job(kA, "a", "sample-handler", "interval", "1m");
  h.Start({a});
  changes->err = Error::New("server gone");
  Error err = h.service->Reload(Context());
  EXPECT_EQ(err.message(), "read changed jobs: server gone");
  h.Advance(absl::Minutes(1));
  ASSERT_TRUE(h.journal.WaitFor("result", 1));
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
  auto changes = std::make_shared<FakeChanges>();
  ServiceOptions options;
  options.changes = changes;
  Harness h({blocking}, options);
  model::JobConfig job = Job(kA, "job", "block", "interval", "1m");
  h.Start({job});
  h.Advance(absl::Minutes(1));
  ASSERT_TRUE(gate.WaitInside(1));
  job.Enabled = false;
  changes->Set({job});
  changes->SetIDs({job.ID});
  ASSERT_OK(h.service->Reload(Context()));
  h.Advance(absl::Minutes(3));
  ASSERT_TRUE(h.clock->AwaitSleeper());
  EXPECT_EQ(h.journal.Count("create"), 1u);
  gate.Open();
  ASSERT_TRUE(h.journal.WaitFor("result", 1));
  EXPECT_EQ(h.executions->results[0].Status, "success");
}

// A stored job that cannot be read is reported once and keeps what it had; the jobs read beside
// it are applied, and the next pass reads on from this one instead of from before it.
TEST(ReloadTest, AnUnreadableJobIsSkippedAndTheRestApplied) {
  auto changes = std::make_shared<FakeChanges>();
  ServiceOptions options;
  options.changes = changes;
  Harness h({}, options);
  const model::JobConfig a = Job(kA, "a", "sample-handler", "interval", "1m");
  h.Start({a});
  const model::JobConfig b = Job(kB, "b", "sample-handler", "interval", "1m");
  changes->Set({b});
  changes->unreadable = {{kA, Error::New("decode job config: name: not a string")}};
  changes->SetIDs({a.ID, b.ID});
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
    std::lock_guard<std::mutex> lock(changes->mu);
    ASSERT_EQ(changes->sinces.size(), 2u);
    EXPECT_EQ(changes->sinces[1], kStart + absl::Seconds(1) - Service::kReloadOverlap);
  }
  // Both run on.
  h.Advance(absl::Minutes(1));
  ASSERT_TRUE(h.journal.WaitFor("result", 2));
  EXPECT_EQ(CreatedFor(h, a.ID), 1u);
  EXPECT_EQ(CreatedFor(h, b.ID), 1u);
}

// A job that turns manual loses its task and its next run time, and runs no more.
TEST(ReloadTest, AJobSwitchedToManualStopsAndLosesItsNextRunTime) {
  auto changes = std::make_shared<FakeChanges>();
  ServiceOptions options;
  options.changes = changes;
  Harness h({}, options);
  model::JobConfig job = Job(kA, "job", "sample-handler", "interval", "1m");
  h.Start({job});
  h.Advance(absl::Minutes(1));
  ASSERT_TRUE(h.journal.WaitFor("result", 1));
  job.ScheduleType = "manual";
  job.ScheduleValue = "";
  changes->Set({job});
  changes->SetIDs({job.ID});
  ASSERT_OK(h.service->Reload(Context()));
  {
    std::lock_guard<std::mutex> lock(h.jobs->mu);
    ASSERT_FALSE(h.jobs->next_calls.empty());
    EXPECT_EQ(h.jobs->next_calls.back().id, job.ID);
    EXPECT_EQ(h.jobs->next_calls.back().at, std::nullopt);
  }
  EXPECT_EQ(CountLines(h.LogLines(), {"msg=\"job schedule reloaded\"", "change=rescheduled"}), 1u);
  h.Advance(absl::Minutes(5));
  ASSERT_TRUE(h.clock->AwaitSleeper());
  EXPECT_EQ(CreatedFor(h, job.ID), 1u);
}

// A run's state and a reschedule's next run time are written to one job's document in turn, never
// at once: on a server that rewrites whole documents, one would undo the other.
// With a cron zone set (CRON_TIMEZONE), the expressions that name no zone, and those that name
// "Local", are read in it, at registration and at each reload alike; a zone the expression names
// still wins.
TEST(ReloadTest, CronExpressionsWithoutAZoneAreReadInTheSetZone) {
  auto changes = std::make_shared<FakeChanges>();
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
  changes->Set({d});
  changes->SetIDs({a.ID, b.ID, c.ID, d.ID});
  ASSERT_OK(h.service->Reload(Context()));

  auto utc = [](int day, int hour, int minute) {
    return absl::FromCivil(absl::CivilMinute(2024, 5, day, hour, minute), absl::UTCTimeZone());
  };
  std::map<model::ObjectID, std::optional<absl::Time>> next;
  for (const auto& call : h.jobs->next_calls) next[call.id] = call.at;
  EXPECT_EQ(next, (std::map<model::ObjectID, std::optional<absl::Time>>{
                      {a.ID, utc(2, 3, 15)},
                      {b.ID, utc(2, 3, 15)},
                      {c.ID, utc(2, 9, 0)},
                      {d.ID, utc(2, 3, 45)},
                  }));
}

TEST(ReloadTest, ARunFinishingDuringARescheduleWritesInTurn) {
  Gate state_write;
  auto changes = std::make_shared<FakeChanges>();
  ServiceOptions options;
  options.changes = changes;
  Harness h({}, options);
  h.jobs->during_state_write = [&] { state_write.Pass(); };
  model::JobConfig job = Job(kA, "job", "sample-handler", "interval", "1m");
  h.Start({job});
  h.Advance(absl::Minutes(1));
  ASSERT_TRUE(state_write.WaitInside(1));  // the run's state is being written

  job.ScheduleValue = "2m";
  changes->Set({job});
  changes->SetIDs({job.ID});
  auto reload = std::async(std::launch::async, [&] { return h.service->Reload(Context()); });
  // The reschedule waits for the write under way; a reload that got through meanwhile would
  // be seen here (a slow one would be missed, never reported falsely).
  EXPECT_EQ(reload.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  state_write.Open();
  ASSERT_OK(reload.get());
  std::lock_guard<std::mutex> lock(h.jobs->mu);
  EXPECT_EQ(h.jobs->overlapping_writes, 0);
  ASSERT_EQ(h.jobs->next_calls.size(), 2u);
  EXPECT_EQ(h.jobs->next_calls[1].at, kStart + absl::Minutes(3));
}

// Claims in the meta database as a test sets them up: runs of some due times already belong
// to another worker, some claims fail, some are stored although their insert reports a failure
// (a reply lost), and some fail only the first time.
class FakeClaims final : public store::RunClaims {
 public:
  struct Call {
    model::ObjectID job;
    absl::Time due;
    std::string runner;
    model::ObjectID execution;
  };
  Result<bool> Claim(const Context&, const model::RunClaim& claim) const override {
    const model::ObjectID& job = claim.JobConfigID;
    const absl::Time due = claim.DueAt;
    const model::ObjectID& execution = claim.ExecutionID;
    const std::string& runner = claim.RunnerID;
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back({job, due, runner, execution});
    cv.notify_all();
    const auto key = std::make_pair(job, due);
    if (failing.count(key)) return Error::New("insert timed out");
    if (failing_once.erase(key)) return Error::New("insert timed out");
    if (others.count(key) || stored.count(key)) return false;
    stored[key] = execution;
    if (reply_lost.count(key)) return Error::New("socket error or timeout");
    return true;
  }
  Result<std::optional<model::RunClaim>> Get(const Context&, const model::ObjectID& job,
                                             absl::Time due) const override {
    std::lock_guard<std::mutex> lock(mu);
    const auto key = std::make_pair(job, due);
    model::RunClaim claim;
    claim.JobConfigID = job;
    claim.DueAt = due;
    if (others.count(key)) {
      claim.ExecutionID = model::ObjectID::New();
      return std::optional<model::RunClaim>(claim);
    }
    auto it = stored.find(key);
    if (it == stored.end()) return std::optional<model::RunClaim>();
    claim.ExecutionID = it->second;
    return std::optional<model::RunClaim>(claim);
  }
  bool WaitForCalls(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, absl::ToChronoNanoseconds(kPatience),
                       [&] { return calls.size() >= n; });
  }

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  mutable std::set<std::pair<model::ObjectID, absl::Time>> others, failing, failing_once,
      reply_lost;
  mutable std::map<std::pair<model::ObjectID, absl::Time>, model::ObjectID> stored;
  mutable std::vector<Call> calls;
};

// In a cluster every worker derives the same due times from the epoch, whenever it started;
// a run goes ahead only with its claim, and its record is the one the claim names.
TEST(ClusterTest, DueTimesFromTheEpochAndOneClaimPerRun) {
  auto claims = std::make_shared<FakeClaims>();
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
  {
    std::lock_guard<std::mutex> lock(claims->mu);
    claims->others.insert({a.ID, ten_three});
    claims->failing.insert({b.ID, ten_three});
  }
  h.Start({a, b, c});
  // Started at 10:02:30: on the minute, not 60 s after the start; 7 min steps from the epoch.
  ASSERT_EQ(h.jobs->next_calls.size(), 3u);
  EXPECT_EQ(h.jobs->next_calls[0].at, ten_three);
  EXPECT_EQ(h.jobs->next_calls[1].at, ten_three);
  EXPECT_EQ(h.jobs->next_calls[2].at, ten_three + absl::Minutes(4));

  h.Advance(absl::Seconds(30));
  ASSERT_TRUE(claims->WaitForCalls(2));
  ASSERT_TRUE(h.clock->AwaitSleeper());
  Await([&] { return !h.ErrorLines().empty(); });
  EXPECT_EQ(h.journal.Count("create"), 0u) << "a lost claim and a failed one run nothing";
  const auto errors = h.ErrorLines();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("msg=\"claim scheduled run failed\" jobID=" + std::string(kB) +
                           " error=\"insert timed out\""),
            std::string::npos)
      << errors[0];

  h.Advance(absl::Minutes(1));
  ASSERT_TRUE(h.journal.WaitFor("result", 2));
  std::lock_guard<std::mutex> lock(claims->mu);
  // a and c once each per due time; b's failing claim tried as often as the service tries.
  ASSERT_EQ(claims->calls.size(), 3u + static_cast<size_t>(ServiceOptions{}.store_attempts));
  for (const model::JobExecution& e : h.executions->created) {
    EXPECT_EQ(e.RunnerID, "worker-7");
    EXPECT_EQ(e.StartedAt, ten_three + absl::Minutes(1));
    int named = 0;
    for (const auto& call : claims->calls) {
      if (call.execution != e.ID) continue;
      ++named;
      EXPECT_EQ(call.job, e.JobConfigID);
      EXPECT_EQ(call.due, ten_three + absl::Minutes(1));
      EXPECT_EQ(call.runner, "worker-7");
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
  auto claims = std::make_shared<FakeClaims>();
  ServiceOptions options;
  options.claims = claims;
  options.runner_id = "w";
  Harness h({}, options);
  const absl::Time ten_three =
      absl::FromCivil(absl::CivilMinute(2024, 5, 1, 10, 3), absl::UTCTimeZone());
  const model::JobConfig a = Job(kA, "a", "sample-handler", "interval", "1m");
  const model::JobConfig b = Job(kB, "b", "sample-handler", "interval", "1m");
  {
    std::lock_guard<std::mutex> lock(claims->mu);
    claims->reply_lost.insert({a.ID, ten_three});
    claims->failing_once.insert({b.ID, ten_three});
  }
  int create_failures = 1, update_failures = 1;
  h.executions->fail_once = [&](const char* op) {
    int& left = std::string_view(op) == "create" ? create_failures : update_failures;
    return left-- > 0;
  };
  h.Start({a, b});
  h.Advance(absl::Seconds(30));
  ASSERT_TRUE(h.journal.WaitFor("result", 2));
  ASSERT_TRUE(h.clock->AwaitSleeper());
  std::lock_guard<std::mutex> lock(h.executions->mu);
  ASSERT_EQ(h.executions->created.size(), 2u);
  std::set<model::ObjectID> jobs;
  for (const model::JobExecution& e : h.executions->created) {
    jobs.insert(e.JobConfigID);
    std::lock_guard<std::mutex> claims_lock(claims->mu);
    EXPECT_EQ(claims->stored.at({e.JobConfigID, ten_three}), e.ID) << "the record the claim names";
  }
  EXPECT_EQ(jobs, (std::set<model::ObjectID>{a.ID, b.ID}));
  ASSERT_EQ(h.executions->results.size(), 2u);
  for (const auto& r : h.executions->results) EXPECT_EQ(r.Status, "success");
  EXPECT_TRUE(h.ErrorLines().empty()) << h.ErrorLines()[0];
}

// A cluster member runs a job only as it is stored now: one that another member has seen
// disabled or rescheduled, before this one reloaded, is neither claimed nor run.
TEST(ClusterTest, AJobChangedSinceItsRegistrationIsNotRun) {
  auto claims = std::make_shared<FakeClaims>();
  ServiceOptions options;
  options.claims = claims;
  options.runner_id = "w";
  Harness h({}, options);
  const model::JobConfig a = Job(kA, "a", "sample-handler", "interval", "1m");
  const model::JobConfig b = Job(kB, "b", "sample-handler", "interval", "1m");
  const model::JobConfig c = Job(kC, "c", "sample-handler", "interval", "1m");
  h.Start({a, b, c});
  {
    std::lock_guard<std::mutex> lock(h.jobs->mu);
    model::JobConfig off = a;
    off.Enabled = false;
    h.jobs->stored[a.ID] = off;
    model::JobConfig moved = b;
    moved.ScheduleValue = "2m";
    h.jobs->stored[b.ID] = moved;
  }
  h.Advance(absl::Seconds(30));
  ASSERT_TRUE(h.journal.WaitFor("result", 1));
  ASSERT_TRUE(h.clock->AwaitSleeper());
  ASSERT_TRUE(Await([&] {
    return CountLines(h.LogLines(), {"msg=\"scheduled run skipped: the job changed\""}) >= 2;
  }));
  EXPECT_EQ(CreatedFor(h, a.ID), 0u);
  EXPECT_EQ(CreatedFor(h, b.ID), 0u);
  EXPECT_EQ(CreatedFor(h, c.ID), 1u);
  std::lock_guard<std::mutex> lock(claims->mu);
  for (const auto& call : claims->calls) EXPECT_EQ(call.job, c.ID) << "claimed a changed job";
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
  ASSERT_TRUE(h.journal.WaitFor("result", 2));
  const WorkerMetrics& m = *options.metrics;
  EXPECT_EQ(m.runs_started().Value({kA, "fine"}), 1);
  EXPECT_EQ(m.runs_started().Value({kB, "broken"}), 1);
  EXPECT_EQ(m.runs_finished().Value({kA, "fine", "success"}), 1);
  EXPECT_EQ(m.runs_finished().Value({kB, "broken", "failed"}), 1);
  EXPECT_EQ(m.runs_in_progress().Value(), 0);
  EXPECT_EQ(m.lateness().Count(), 2u);
  EXPECT_EQ(h.executions->created[0].RunnerID, "w");

  {
    std::lock_guard<std::mutex> lock(h.executions->mu);
    h.executions->create_err = Error::New("insert timed out");
  }
  h.Advance(absl::Hours(1));
  ASSERT_TRUE(h.journal.WaitFor("create failed", 2));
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

}  // namespace
}  // namespace sc::scheduler
