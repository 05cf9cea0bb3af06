#include "pkg/cron/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "pkg/errors/testing.h"

namespace sc::cron {
namespace {

const absl::Time kStart =
    absl::FromCivil(absl::CivilSecond(2024, 1, 1, 0, 7, 30), absl::UTCTimeZone());

// Waits for events in real time. Bounded waits only guard against a hung test; nothing here
// asserts on speed.
constexpr absl::Duration kPatience = absl::Seconds(20);

std::shared_ptr<const Schedule> MustParse(std::string_view expression) {
  Result<std::shared_ptr<const Schedule>> schedule = ParseSchedule(expression);
  EXPECT_OK(schedule);
  return schedule.ok() ? *schedule : nullptr;
}

// Records the clock's time at each run of a task.
class Recorder {
 public:
  explicit Recorder(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

  DueTask Record() {
    return [this](absl::Time) {
      std::lock_guard<std::mutex> lock(mu_);
      times_.push_back(clock_->Now());
      cv_.notify_all();
    };
  }

  bool WaitForCount(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, absl::ToChronoNanoseconds(kPatience),
                        [&] { return times_.size() >= n; });
  }

  std::vector<absl::Time> Times() {
    std::lock_guard<std::mutex> lock(mu_);
    return times_;
  }

 private:
  std::shared_ptr<Clock> clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<absl::Time> times_;
};

// A gate that blocked runs wait on, counting how many have arrived and finished.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int arrived = 0;
  int finished = 0;

  void Pass() {
    std::unique_lock<std::mutex> lock(mu);
    ++arrived;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    ++finished;
    cv.notify_all();
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
  bool WaitArrived(int n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, absl::ToChronoNanoseconds(kPatience), [&] { return arrived >= n; });
  }
  bool WaitFinished(int n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, absl::ToChronoNanoseconds(kPatience), [&] { return finished >= n; });
  }
  int Finished() {
    std::lock_guard<std::mutex> lock(mu);
    return finished;
  }
  int Arrived() {
    std::lock_guard<std::mutex> lock(mu);
    return arrived;
  }
};

class SchedulerTest : public ::testing::Test {
 protected:
  SchedulerOptions Options() {
    SchedulerOptions o;
    o.clock = clock_;
    return o;
  }
  // Moves the fake time and waits until the scheduler has handed out every run due by then.
  void Advance(absl::Duration d) {
    clock_->Advance(d);
    ASSERT_TRUE(clock_->AwaitSleeper());
  }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(kStart);
};

TEST_F(SchedulerTest, IntervalRunsAtItsDueTimesWithoutCatchUpBursts) {
  Recorder rec(clock_);
  Scheduler s(Options());
  Result<TaskId> id = s.AddIntervalDue(absl::Seconds(90), std::nullopt, rec.Record());
  ASSERT_OK(id) << id.error().message();
  EXPECT_EQ(s.NextRun(*id), kStart + absl::Seconds(90));

  clock_->Advance(absl::Seconds(30));  // registration fixed the due time, not Start
  ASSERT_OK(s.Start());
  ASSERT_TRUE(clock_->AwaitSleeper());
  Advance(absl::Seconds(59));
  EXPECT_EQ(rec.Times().size(), 0u);

  Advance(absl::Seconds(1));
  ASSERT_TRUE(rec.WaitForCount(1));
  Advance(absl::Seconds(90));
  ASSERT_TRUE(rec.WaitForCount(2));
  EXPECT_EQ(s.NextRun(*id), kStart + absl::Seconds(270));

  // Fall behind by more than three intervals: one late run, then back on the 90 s grid.
  Advance(absl::Seconds(300));
  ASSERT_TRUE(rec.WaitForCount(3));
  EXPECT_EQ(s.NextRun(*id), kStart + absl::Seconds(540));
  Advance(absl::Seconds(59));
  Advance(absl::Seconds(1));
  ASSERT_TRUE(rec.WaitForCount(4));

  ASSERT_OK(s.Shutdown());
  const std::vector<absl::Time> want = {kStart + absl::Seconds(90), kStart + absl::Seconds(180),
                                        kStart + absl::Seconds(480), kStart + absl::Seconds(540)};
  EXPECT_EQ(rec.Times(), want);
}

// With a bound on the runs at once, due runs beyond it wait for a free thread, oldest first. One
// that gets a thread before its task is next due runs; one that waited until then is skipped and
// reported, and so is one still waiting at the stop. No more runs than the bound go on at once.
TEST_F(SchedulerTest, ABoundOnRunsQueuesTheRestAndSkipsWhatWaitedTooLong) {
  Gate first, last;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;  // guarded by mu
  auto note = [&](std::string e) {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(std::move(e));
    cv.notify_all();
  };
  auto secs = [](absl::Time t) { return absl::ToInt64Seconds(t - kStart); };
  std::map<TaskId, std::string> names;  // written before Start
  SchedulerOptions o = Options();
  o.max_concurrent_runs = 1;
  o.on_run_skipped = [&](TaskId id, absl::Time due, std::string_view why) {
    note(absl::StrCat(names.at(id), "@", secs(due), " skipped: ", std::string(why)));
  };
  Scheduler s(o);
  std::atomic<int> running{0}, most{0};
  // a is due every 10 s; its run due at 10 holds the one thread until `first` opens, the one due
  // at 50 until `last` opens. b is due every 30 s.
  auto task = [&](std::string name) {
    return [&, name](absl::Time due) {
      const int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      if (name == "a" && secs(due) == 10) first.Pass();
      if (name == "a" && secs(due) == 50) last.Pass();
      --running;
      note(absl::StrCat(name, "@", secs(due)));
    };
  };
  for (const auto& [name, every] : {std::pair<std::string, int>{"a", 10}, {"b", 30}}) {
    Result<TaskId> id = s.AddIntervalDue(absl::Seconds(every), kStart, task(name));
    ASSERT_OK(id);
    names[*id] = name;
  }
  ASSERT_OK(s.Start());
  ASSERT_TRUE(clock_->AwaitSleeper());
  Advance(absl::Seconds(10));
  ASSERT_TRUE(first.WaitArrived(1));
  Advance(absl::Seconds(20));  // 30: a@20 (a next due at 40) and b@30 (next at 60) wait
  EXPECT_EQ(s.QueuedRuns(), 2u);
  Advance(absl::Seconds(15));  // 45: a@40 waits too, and a@20 has waited past a's next due time
  EXPECT_EQ(s.QueuedRuns(), 3u);
  first.Open();
  auto await_events = [&](size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, absl::ToChronoNanoseconds(kPatience),
                       [&] { return events.size() >= n; });
  };
  ASSERT_TRUE(await_events(4));
  Advance(absl::Seconds(5));  // 50: a free thread, so a@50 starts at once
  ASSERT_TRUE(last.WaitArrived(1));
  Advance(absl::Seconds(10));  // 60: a@60 and b@60 wait
  EXPECT_EQ(s.QueuedRuns(), 2u);
  EXPECT_FALSE(s.Shutdown(absl::ZeroDuration()).ok()) << "a@50 still runs";
  last.Open();
  ASSERT_TRUE(await_events(7));
  ASSERT_OK(s.Shutdown(kPatience));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(events,
            (std::vector<std::string>{"a@10", "a@20 skipped: waited past the next due time", "b@30",
                                      "a@40", "a@50", "a@60 skipped: the scheduler stopped",
                                      "b@60 skipped: the scheduler stopped"}));
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(s.QueuedRuns(), 0u);
}

TEST_F(SchedulerTest, CronRunsAtMatchingMinutes) {
  Recorder rec(clock_);
  Scheduler s(Options());
  Result<TaskId> id = s.AddScheduleDue(MustParse("TZ=UTC */15 * * * *"), rec.Record());
  ASSERT_OK(id) << id.error().message();
  const absl::Time first =
      absl::FromCivil(absl::CivilMinute(2024, 1, 1, 0, 15), absl::UTCTimeZone());
  EXPECT_EQ(s.NextRun(*id), first);
  ASSERT_OK(s.Start());
  ASSERT_TRUE(clock_->AwaitSleeper());

  Advance(first - clock_->Now() - absl::Seconds(1));
  EXPECT_EQ(rec.Times().size(), 0u);
  Advance(absl::Seconds(1));
  ASSERT_TRUE(rec.WaitForCount(1));
  Advance(absl::Minutes(15));
  ASSERT_TRUE(rec.WaitForCount(2));
  // Asleep for an hour and a bit: one run, then the next quarter after now.
  Advance(absl::Minutes(70));
  ASSERT_TRUE(rec.WaitForCount(3));
  EXPECT_EQ(s.NextRun(*id), first + absl::Minutes(90));

  ASSERT_OK(s.Shutdown());
  const std::vector<absl::Time> want = {first, first + absl::Minutes(15),
                                        first + absl::Minutes(85)};
  EXPECT_EQ(rec.Times(), want);
}

TEST_F(SchedulerTest, EveryDescriptorKeepsItsPaceAfterALateRun) {
  Recorder rec(clock_);
  Scheduler s(Options());
  Result<TaskId> id = s.AddScheduleDue(MustParse("@every 1m30s"), rec.Record());
  ASSERT_OK(id) << id.error().message();
  EXPECT_EQ(s.NextRun(*id), kStart + absl::Seconds(90));
  ASSERT_OK(s.Start());
  ASSERT_TRUE(clock_->AwaitSleeper());
  Advance(absl::Seconds(100));  // ten seconds late
  ASSERT_TRUE(rec.WaitForCount(1));
  EXPECT_EQ(s.NextRun(*id), kStart + absl::Seconds(180));
  Advance(absl::Seconds(80));
  ASSERT_TRUE(rec.WaitForCount(2));
  ASSERT_OK(s.Shutdown());
  EXPECT_EQ(rec.Times(),
            (std::vector<absl::Time>{kStart + absl::Seconds(100), kStart + absl::Seconds(180)}));
}

TEST_F(SchedulerTest, TasksRunInDueOrderAndTasksAddedLaterWakeTheLoop) {
  Recorder fast(clock_), slow(clock_), late(clock_);
  Scheduler s(Options());
  ASSERT_OK(s.AddIntervalDue(absl::Seconds(10), std::nullopt, fast.Record()));
  ASSERT_OK(s.AddIntervalDue(absl::Seconds(25), std::nullopt, slow.Record()));
  ASSERT_OK(s.Start());
  ASSERT_TRUE(clock_->AwaitSleeper());
  for (size_t i = 1; i <= 5; ++i) {
    Advance(absl::Seconds(10));
    // Runs read the clock: let them do so before it moves on.
    ASSERT_TRUE(fast.WaitForCount(i));
    ASSERT_TRUE(slow.WaitForCount(i * 10 / 25));
  }

  // The loop sleeps until second 60; a task due at second 53 must wake it.
  Result<TaskId> id = s.AddIntervalDue(absl::Seconds(3), std::nullopt, late.Record());
  ASSERT_OK(id);
  ASSERT_TRUE(clock_->AwaitSleeper());
  Advance(absl::Seconds(3));
  ASSERT_TRUE(late.WaitForCount(1));

  ASSERT_OK(s.Shutdown());
  EXPECT_EQ(fast.Times().size(), 5u);
  // Due at 25 s, seen by the loop only when the clock jumped to 30 s: it runs then, late.
  EXPECT_EQ(slow.Times(),
            (std::vector<absl::Time>{kStart + absl::Seconds(30), kStart + absl::Seconds(50)}));
  EXPECT_EQ(late.Times(), std::vector<absl::Time>{kStart + absl::Seconds(53)});
}

TEST_F(SchedulerTest, LongRunsOverlapAndDoNotDelayOtherRuns) {
  auto gate = std::make_shared<Gate>();
  Recorder other(clock_);
  Scheduler s(Options());
  ASSERT_OK(s.AddIntervalDue(absl::Seconds(1), std::nullopt, [gate](absl::Time) { gate->Pass(); }));
  ASSERT_OK(s.AddIntervalDue(absl::Seconds(1), std::nullopt, other.Record()));
  ASSERT_OK(s.Start());
  ASSERT_TRUE(clock_->AwaitSleeper());

  for (int i = 1; i <= 3; ++i) {
    Advance(absl::Seconds(1));
    // Three runs of the blocked task are in progress at once, and the other task goes on.
    ASSERT_TRUE(gate->WaitArrived(i));
    ASSERT_TRUE(other.WaitForCount(static_cast<size_t>(i)));
  }
  EXPECT_EQ(gate->Finished(), 0);
  gate->Open();
  ASSERT_OK(s.Shutdown());
  EXPECT_EQ(gate->Finished(), 3);
}

TEST_F(SchedulerTest, ShutdownWaitsForRunsInProgress) {
  auto gate = std::make_shared<Gate>();
  Scheduler s(Options());
  ASSERT_OK(s.AddIntervalDue(absl::Seconds(1), std::nullopt, [gate](absl::Time) { gate->Pass(); }));
  ASSERT_OK(s.Start());
  ASSERT_TRUE(clock_->AwaitSleeper());
  Advance(absl::Seconds(1));
  ASSERT_TRUE(gate->WaitArrived(1));

  std::future<Error> done = std::async(std::launch::async, [&] { return s.Shutdown(kPatience); });
  gate->Open();
  Error err = done.get();
  EXPECT_OK(err) << err.message();
  EXPECT_EQ(gate->Finished(), 1);  // Shutdown returned only after the run ended

  // Nothing fires after shutdown, and nothing can be added or started.
  clock_->Advance(absl::Seconds(10));
  EXPECT_EQ(gate->Arrived(), 1);
  Result<TaskId> added = s.AddIntervalDue(absl::Seconds(1), std::nullopt, [](absl::Time) {});
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error().message(), "scheduler is shut down");
  EXPECT_EQ(s.Start().message(), "scheduler is shut down");
}

TEST_F(SchedulerTest, ShutdownTimesOutAndRunsFinishDetached) {
  auto gate = std::make_shared<Gate>();
  auto s = std::make_unique<Scheduler>(Options());
  ASSERT_OK(
      s->AddIntervalDue(absl::Seconds(1), std::nullopt, [gate](absl::Time) { gate->Pass(); }));
  ASSERT_OK(s->Start());
  ASSERT_TRUE(clock_->AwaitSleeper());
  Advance(absl::Seconds(1));
  ASSERT_TRUE(gate->WaitArrived(1));

  Error err = s->Shutdown(absl::Milliseconds(50));
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(Is(err, kShutdownTimedOut));
  EXPECT_EQ(err.message(),
            "timed out waiting for running tasks to finish: 1 still running after 50ms");

  // The run outlives its scheduler and still ends cleanly.
  s.reset();
  gate->Open();
  ASSERT_TRUE(gate->WaitFinished(1));
}

TEST_F(SchedulerTest, ExceptionsAreContainedAndReported) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<TaskId, std::string>> reports;
  SchedulerOptions o = Options();
  o.on_task_failure = [&](TaskId id, std::string_view what) {
    std::lock_guard<std::mutex> lock(mu);
    reports.emplace_back(id, std::string(what));
    cv.notify_all();
  };
  Scheduler s(std::move(o));
  std::atomic<int> throws{0};
  Result<TaskId> a = s.AddIntervalDue(absl::Seconds(1), std::nullopt, [&](absl::Time) {
    ++throws;
    throw std::runtime_error("boom");
  });
  Result<TaskId> b = s.AddIntervalDue(absl::Seconds(2), std::nullopt, [](absl::Time) { throw 42; });
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_OK(s.Start());
  ASSERT_TRUE(clock_->AwaitSleeper());
  Advance(absl::Seconds(1));
  Advance(absl::Seconds(1));
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, absl::ToChronoNanoseconds(kPatience),
                            [&] { return reports.size() >= 3; }));
  }
  ASSERT_OK(s.Shutdown());
  EXPECT_EQ(throws.load(), 2);  // the task kept running after it threw
  std::sort(reports.begin(), reports.end());
  const std::vector<std::pair<TaskId, std::string>> want = {
      {*a, "boom"}, {*a, "boom"}, {*b, "unknown exception"}};
  EXPECT_EQ(reports, want);
}

TEST_F(SchedulerTest, Refusals) {
  Scheduler s(Options());
  struct Case {
    absl::Duration every;
    const char* error;
  };
  const Case cases[] = {
      {absl::ZeroDuration(), "interval must be positive, got 0s"},
      {absl::Seconds(-90), "interval must be positive, got -1m30s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Result<TaskId> id = s.AddIntervalDue(c.every, std::nullopt, [](absl::Time) {});
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error().message(), c.error);
  }
  Result<TaskId> none = s.AddScheduleDue(nullptr, [](absl::Time) {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "schedule is null");
  EXPECT_FALSE(s.AddIntervalDue(absl::Seconds(1), std::nullopt, DueTask()).ok());
  EXPECT_EQ(s.NextRun(12345), std::nullopt);

  ASSERT_OK(s.Start());
  EXPECT_EQ(s.Start().message(), "scheduler already started");
  ASSERT_OK(s.Shutdown());
  ASSERT_OK(s.Shutdown());  // a second call finds nothing left
}

// Due times as the tasks are told them.
class DueRecorder {
 public:
  DueTask Record() {
    return [this](absl::Time due) {
      std::lock_guard<std::mutex> lock(mu_);
      dues_.push_back(due);
      cv_.notify_all();
    };
  }
  bool WaitForCount(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, absl::ToChronoNanoseconds(kPatience),
                        [&] { return dues_.size() >= n; });
  }
  std::vector<absl::Time> Dues() {
    std::lock_guard<std::mutex> lock(mu_);
    return dues_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<absl::Time> dues_;
};

// Two schedulers that start at different moments agree on an anchored interval's due times, and
// a late run is told the due time it stands for, not the time it started.
TEST_F(SchedulerTest, AnchoredIntervalsShareTheirGridAndTellTheDueTime) {
  const absl::Time anchor = absl::UnixEpoch();
  struct Case {
    const char* name;
    absl::Duration every;
    absl::Duration start_offset;  // when this scheduler adds the task, after kStart
    absl::Time want_first;
  } cases[] = {
      // kStart is 00:07:30, a whole minute plus 30 s.
      {"on a grid point: the next one", absl::Seconds(30), absl::ZeroDuration(),
       kStart + absl::Seconds(30)},
      {"between points", absl::Minutes(1), absl::Seconds(7), kStart + absl::Seconds(30)},
      {"a sub-second step", absl::Milliseconds(300), absl::Milliseconds(100),
       kStart + absl::Milliseconds(300)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<FakeClock>(kStart + c.start_offset);
    SchedulerOptions o;
    o.clock = clock;
    Scheduler s(o);
    Result<TaskId> id = s.AddIntervalDue(c.every, anchor, [](absl::Time) {});
    ASSERT_OK(id) << id.error().message();
    EXPECT_EQ(s.NextRun(*id), c.want_first);
  }

  DueRecorder rec;
  Scheduler s(Options());
  Result<TaskId> id = s.AddIntervalDue(absl::Seconds(20), kStart + absl::Seconds(5), rec.Record());
  ASSERT_OK(id);
  EXPECT_EQ(s.NextRun(*id), kStart + absl::Seconds(5));
  ASSERT_OK(s.Start());
  ASSERT_TRUE(clock_->AwaitSleeper());
  Advance(absl::Seconds(5));
  ASSERT_TRUE(rec.WaitForCount(1));
  Advance(absl::Seconds(27));  // the run due at 25 s comes late, at 32 s
  ASSERT_TRUE(rec.WaitForCount(2));
  EXPECT_EQ(s.NextRun(*id), kStart + absl::Seconds(45));
  ASSERT_OK(s.Shutdown());
  EXPECT_EQ(rec.Dues(),
            (std::vector<absl::Time>{kStart + absl::Seconds(5), kStart + absl::Seconds(25)}));

  Scheduler refusing(Options());
  EXPECT_FALSE(refusing.AddIntervalDue(absl::ZeroDuration(), anchor, [](absl::Time) {}).ok());
  EXPECT_FALSE(
      refusing.AddIntervalDue(absl::Seconds(1), absl::InfiniteFuture(), [](absl::Time) {}).ok());
  EXPECT_FALSE(refusing.AddIntervalDue(absl::Seconds(1), anchor, DueTask()).ok());
}

TEST_F(SchedulerTest, ScheduleTasksAreToldTheirActivation) {
  DueRecorder rec;
  Scheduler s(Options());
  auto schedule = ParseSchedule("TZ=UTC */15 * * * *");
  ASSERT_OK(schedule);
  ASSERT_OK(s.AddScheduleDue(*schedule, rec.Record()));
  ASSERT_OK(s.Start());
  ASSERT_TRUE(clock_->AwaitSleeper());
  Advance(absl::Minutes(10));  // 00:17:30, the 00:15 activation is late
  ASSERT_TRUE(rec.WaitForCount(1));
  ASSERT_OK(s.Shutdown());
  const absl::Time quarter =
      absl::FromCivil(absl::CivilMinute(2024, 1, 1, 0, 15), absl::UTCTimeZone());
  EXPECT_EQ(rec.Dues(), std::vector<absl::Time>{quarter});
}

// Across the changes of the clock in New York in 2027 (14 March: 02:00 EST becomes 03:00 EDT;
// 7 November: 02:00 EDT becomes 01:00 EST), the due times the scheduler hands out as its clock
// moves through the night in steps of five minutes. A schedule whose hour field is "*" keeps
// firing every real hour through the repeated hour; one at a fixed hour fires once in it.
TEST(SchedulerClockChangeTest, DueTimesAcrossTheNight) {
  struct Case {
    const char* expr;
    const char* from;  // the clock at the start
    const char* to;    // the clock at the end
    std::vector<const char*> want;
  };
  const Case cases[] = {
      {"TZ=America/New_York 55 * * * *",
       "2027-11-07T00:00:00-04:00",
       "2027-11-07T04:00:00-05:00",
       {"2027-11-07T00:55:00-04:00", "2027-11-07T01:55:00-04:00", "2027-11-07T01:55:00-05:00",
        "2027-11-07T02:55:00-05:00", "2027-11-07T03:55:00-05:00"}},
      {"TZ=America/New_York @hourly",
       "2027-11-07T00:30:00-04:00",
       "2027-11-07T03:30:00-05:00",
       {"2027-11-07T01:00:00-04:00", "2027-11-07T01:00:00-05:00", "2027-11-07T02:00:00-05:00",
        "2027-11-07T03:00:00-05:00"}},
      {"TZ=America/New_York */20 * * * *",
       "2027-11-07T01:30:00-04:00",
       "2027-11-07T01:30:00-05:00",
       {"2027-11-07T01:40:00-04:00", "2027-11-07T01:00:00-05:00", "2027-11-07T01:20:00-05:00"}},
      {"TZ=America/New_York 30 1 * * *",
       "2027-11-07T00:00:00-04:00",
       "2027-11-07T04:00:00-05:00",
       {"2027-11-07T01:30:00-04:00"}},
      {"TZ=America/New_York */20 1 * * *",
       "2027-11-07T00:00:00-04:00",
       "2027-11-07T04:00:00-05:00",
       {"2027-11-07T01:00:00-04:00", "2027-11-07T01:20:00-04:00", "2027-11-07T01:40:00-04:00"}},
      // Spring forward: every real hour still has its run; a time the change skips has none.
      {"TZ=America/New_York 55 * * * *",
       "2027-03-14T00:00:00-05:00",
       "2027-03-14T04:00:00-04:00",
       {"2027-03-14T00:55:00-05:00", "2027-03-14T01:55:00-05:00", "2027-03-14T03:55:00-04:00"}},
      {"TZ=America/New_York 30 2 * * *",
       "2027-03-14T00:00:00-05:00",
       "2027-03-14T04:00:00-04:00",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.expr) + " from " + c.from);
    auto parse = [](const char* text) {
      absl::Time t;
      std::string err;
      EXPECT_TRUE(absl::ParseTime(absl::RFC3339_full, text, &t, &err)) << text << ": " << err;
      return t;
    };
    auto clock = std::make_shared<FakeClock>(parse(c.from));
    SchedulerOptions options;
    options.clock = clock;
    DueRecorder rec;
    Scheduler s(options);
    ASSERT_OK(s.AddScheduleDue(MustParse(c.expr), rec.Record()));
    ASSERT_OK(s.Start());
    ASSERT_TRUE(clock->AwaitSleeper());
    const absl::Time end = parse(c.to);
    while (clock->Now() < end) {
      clock->Advance(absl::Minutes(5));
      ASSERT_TRUE(clock->AwaitSleeper());
    }
    ASSERT_OK(s.Shutdown());
    // Each run records its due time on a thread of its own, so they may come in any order.
    std::vector<absl::Time> got = rec.Dues();
    std::sort(got.begin(), got.end());
    std::vector<std::string> got_text, want_text;
    for (absl::Time t : got) {
      got_text.push_back(absl::FormatTime(absl::RFC3339_sec, t, absl::UTCTimeZone()));
    }
    for (const char* w : c.want) {
      want_text.push_back(absl::FormatTime(absl::RFC3339_sec, parse(w), absl::UTCTimeZone()));
    }
    EXPECT_EQ(got_text, want_text);
  }
}

// A removed task is never due again, while its run in progress goes on to its end; other tasks
// keep their pace.
TEST_F(SchedulerTest, RemovedTasksStopButTheirRunsInProgressFinish) {
  auto gate = std::make_shared<Gate>();
  Recorder other(clock_);
  Scheduler s(Options());
  Result<TaskId> gated =
      s.AddIntervalDue(absl::Seconds(10), std::nullopt, [gate](absl::Time) { gate->Pass(); });
  ASSERT_OK(gated);
  ASSERT_OK(s.AddIntervalDue(absl::Seconds(10), std::nullopt, other.Record()));
  ASSERT_OK(s.Start());
  ASSERT_TRUE(clock_->AwaitSleeper());
  Advance(absl::Seconds(10));
  ASSERT_TRUE(gate->WaitArrived(1));
  ASSERT_TRUE(other.WaitForCount(1));

  EXPECT_TRUE(s.Remove(*gated));
  EXPECT_FALSE(s.Remove(*gated));
  EXPECT_EQ(s.NextRun(*gated), std::nullopt);
  for (size_t i = 2; i <= 4; ++i) {
    Advance(absl::Seconds(10));
    ASSERT_TRUE(other.WaitForCount(i));
  }
  EXPECT_EQ(gate->Arrived(), 1);
  EXPECT_EQ(gate->Finished(), 0);
  gate->Open();
  ASSERT_TRUE(gate->WaitFinished(1));
  ASSERT_OK(s.Shutdown());
  EXPECT_EQ(s.Remove(12345), false);
}

TEST(EveryScheduleTest, OnlyEveryHasAFixedDelay) {
  struct Case {
    const char* expr;
    std::optional<absl::Duration> want;
  } cases[] = {
      {"@every 1m30s", absl::Seconds(90)}, {"@every 1500ms", absl::Seconds(1)},
      {"@every 10ms", absl::Seconds(1)},   {"* * * * *", std::nullopt},
      {"@hourly", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    auto schedule = ParseSchedule(c.expr);
    ASSERT_OK(schedule);
    EXPECT_EQ((*schedule)->FixedDelay(), c.want);
  }
}

// The real clock drives the same loop; short intervals keep this quick.
TEST(SchedulerRealClockTest, FiresRepeatedly) {
  Recorder rec(Clock::Real());
  Scheduler s;
  Result<TaskId> id = s.AddIntervalDue(absl::Milliseconds(20), std::nullopt, rec.Record());
  ASSERT_OK(id);
  const absl::Time first = *s.NextRun(*id);
  ASSERT_OK(s.Start());
  ASSERT_TRUE(rec.WaitForCount(3));
  ASSERT_OK(s.Shutdown());
  const std::vector<absl::Time> times = rec.Times();
  ASSERT_GE(times.size(), 3u);
  EXPECT_GE(times[0], first);
  for (size_t i = 1; i < times.size(); ++i) EXPECT_GT(times[i], times[i - 1]);
}

}  // namespace
}  // namespace sc::cron
