#include "pkg/cron/scheduler.h"

#include <exception>
#include <system_error>
#include <utility>

#include "pkg/timeutil/duration.h"

namespace sc::cron {

const Error kShutdownTimedOut = Error::New("timed out waiting for running tasks to finish");

namespace {

void Report(const std::function<void(TaskId, std::string_view)>& hook, TaskId id,
            std::string_view what) {
  if (!hook) return;
  try {
    hook(id, what);
  } catch (...) {
    // A failing report must not turn into the crash it reports.
  }
}

}  // namespace

Scheduler::Scheduler(SchedulerOptions options)
    : clock_(options.clock ? std::move(options.clock) : Clock::Real()),
      on_failure_(std::make_shared<const Hook>(std::move(options.on_task_failure))),
      on_skipped_(std::make_shared<const SkipHook>(std::move(options.on_run_skipped))),
      alarm_(clock_->NewAlarm()),
      pool_(options.idle_thread_timeout, options.max_concurrent_runs) {}

Scheduler::~Scheduler() { (void)Shutdown(absl::ZeroDuration()); }

Result<TaskId> Scheduler::AddIntervalDue(absl::Duration every, std::optional<absl::Time> anchor,
                                         DueTask task) {
  if (every <= absl::ZeroDuration()) {
    return Error::Format("interval must be positive, got %s", timeutil::FormatDuration(every));
  }
  if (anchor && (*anchor == absl::InfiniteFuture() || *anchor == absl::InfinitePast())) {
    return Error::New("interval anchor must be finite");
  }
  return Add(every, anchor, nullptr, std::move(task));
}

Result<TaskId> Scheduler::AddScheduleDue(std::shared_ptr<const Schedule> schedule, DueTask task) {
  if (!schedule) return Error::New("schedule is null");
  return Add(absl::ZeroDuration(), std::nullopt, std::move(schedule), std::move(task));
}

Result<TaskId> Scheduler::Add(absl::Duration every, std::optional<absl::Time> anchor,
                              std::shared_ptr<const Schedule> schedule, DueTask task) {
  if (!task) return Error::New("task is empty");
  auto entry = std::make_unique<Entry>();
  entry->every = every;
  entry->anchor = anchor;
  entry->schedule = std::move(schedule);
  entry->task = std::make_shared<const DueTask>(std::move(task));
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return Error::New("scheduler is shut down");
    const absl::Time now = clock_->Now();
    entry->id = ++last_id_;
    entry->next = First(*entry, now);
    if (entry->next != absl::InfiniteFuture()) heap_.push(Due{entry->next, entry->id});
    const TaskId id = entry->id;
    entries_.emplace(id, std::move(entry));
    // The loop may be asleep until a later time than this task's first run.
    if (started_) alarm_->Wake();
    return id;
  }
}

bool Scheduler::Remove(TaskId id) {
  std::lock_guard<std::mutex> lock(mu_);
  // Its due times stay in the heap until they come up and find no entry.
  return entries_.erase(id) > 0;
}

std::optional<absl::Time> Scheduler::NextRun(TaskId id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second->next;
}

Error Scheduler::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_) return Error::New("scheduler is shut down");
  if (started_) return Error::New("scheduler already started");
  try {
    loop_ = std::thread(&Scheduler::Loop, this);
  } catch (const std::system_error& e) {
    return Error::Format("start scheduler thread: %s", e.what());
  }
  started_ = true;
  return Error();
}

Error Scheduler::Shutdown(absl::Duration timeout) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  stopped_->store(true);
  alarm_->Wake();
  {
    std::lock_guard<std::mutex> lock(join_mu_);
    if (loop_.joinable()) loop_.join();
  }
  // Every run the loop handed out is in the pool by now.
  const int running = pool_.Shutdown(timeout);
  if (running > 0) {
    return Error::WithCause(
        absl::StrFormat("%s: %d still running after %s", kShutdownTimedOut.message(), running,
                        timeutil::FormatDuration(timeout)),
        kShutdownTimedOut);
  }
  return Error();
}

absl::Time Scheduler::First(const Entry& e, absl::Time now) {
  if (e.schedule) return e.schedule->Next(now);
  if (!e.anchor) return now + e.every;
  // The first point of the anchored grid strictly after now, on whichever side of it now is.
  absl::Duration rem;
  const int64_t k = absl::IDivDuration(now - *e.anchor, e.every, &rem);
  absl::Time t = *e.anchor + e.every * k;
  while (t <= now) t += e.every;
  while (t - e.every > now) t -= e.every;
  return t;
}

absl::Time Scheduler::Following(const Entry& e, absl::Time due, absl::Time now) {
  if (e.schedule) {
    const absl::Time next = e.schedule->Next(due);
    return next > now ? next : e.schedule->Next(now);
  }
  const absl::Time next = due + e.every;
  if (next > now) return next;
  // Stay on the grid of due times: the first point of it after now.
  absl::Duration rem;
  const int64_t missed = absl::IDivDuration(now - due, e.every, &rem);
  return due + e.every * (missed + 1);
}

void Scheduler::Loop() {
  struct Run {
    TaskId id;
    absl::Time due;
    absl::Time next;
    std::shared_ptr<const DueTask> task;
  };
  std::vector<Run> runs;
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    const absl::Time now = clock_->Now();
    while (!heap_.empty() && heap_.top().at <= now) {
      const Due due = heap_.top();
      heap_.pop();
      auto it = entries_.find(due.id);
      if (it == entries_.end()) continue;  // removed
      Entry& e = *it->second;
      e.next = Following(e, due.at, now);
      runs.push_back(Run{e.id, due.at, e.next, e.task});
      if (e.next != absl::InfiniteFuture()) heap_.push(Due{e.next, e.id});
    }
    const absl::Time wake_at = heap_.empty() ? absl::InfiniteFuture() : heap_.top().at;
    lock.unlock();
    for (const Run& run : runs) Dispatch(run.id, run.due, run.next, run.task);
    runs.clear();
    alarm_->WaitUntil(wake_at);
    lock.lock();
  }
}

void Scheduler::Dispatch(TaskId id, absl::Time due, absl::Time next,
                         const std::shared_ptr<const DueTask>& task) {
  // The run holds its own references, so it may outlive the scheduler.
  Error err = pool_.Enqueue([id, due, next, task, hook = on_failure_, skipped = on_skipped_,
                             stopped = stopped_, clock = clock_](bool waited) {
    if (waited) {
      // A run that waited for a thread: by now the next one may be due, or the stop may have come.
      const char* why = nullptr;
      if (stopped->load()) {
        why = "the scheduler stopped";
      } else if (clock->Now() >= next) {
        why = "waited past the next due time";
      }
      if (why != nullptr) {
        if (*skipped) {
          try {
            (*skipped)(id, due, why);
          } catch (...) {
            // A failing report must not end the run thread.
          }
        }
        return;
      }
    }
    try {
      (*task)(due);
    } catch (const std::exception& e) {
      Report(*hook, id, e.what());
    } catch (...) {
      Report(*hook, id, "unknown exception");
    }
  });
  if (err) Report(*on_failure_, id, err.message());
}

size_t Scheduler::QueuedRuns() const { return pool_.queued_count(); }

}  // namespace sc::cron
