// The in-process scheduler: runs tasks every fixed interval or on cron schedules.
//
// Tasks are registered with `AddIntervalDue` or `AddScheduleDue`, each getting an id and a first
// due time computed from the clock at that moment (`NextRun`): an interval task is first due one
// interval later, a cron task at its schedule's first activation after that moment. After `Start`,
// one scheduler thread keeps the due times in a heap and hands every due run to a thread of its
// own, with no limit on concurrent runs, also of one task: a run lasting longer than its interval
// does not delay the next one.
//
// Due times never drift: an interval task is due at first-due + k * interval, and a cron task at
// its schedule's activations. When the scheduler falls behind (a suspended process, a clock jump,
// a first due time already past at `Start`), a task that missed due times runs once, late, and
// then continues at its first due time after the current time, without a burst of catch-up runs.
//
// With `max_concurrent_runs`, at most that many runs go on at once; a due run beyond them waits
// in a queue for the next free thread, and one that waited until its task's next due time (or
// until `Shutdown`) is skipped, as a missed due time is, and reported to `on_run_skipped`.
//
// An exception escaping a task is caught on the run's thread and reported to the
// `on_task_failure` hook; it never ends the process. `Shutdown` stops new runs and waits a bounded
// time for runs in progress; runs still going afterwards continue detached and keep alive what
// they need of the scheduler (their task and the thread pool), so destroying the scheduler is safe
// while they run; what a task itself refers to must outlive it.
//
// A task is told the due time it runs for (`DueTask`): the point of its grid or the schedule's
// activation, not the moment the run starts. Interval tasks may be anchored on a given instant
// (`AddIntervalDue`), so that processes that never talk to each other agree on the due times.
// `Remove` takes a task off the schedule; runs of it already started go on.
//
// All member functions are safe to call from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "absl/time/time.h"
#include "pkg/cron/clock.h"
#include "pkg/cron/schedule.h"
#include "pkg/errors/errors.h"
#include "pkg/workpool/work_pool.h"

namespace sc::cron {

using TaskId = uint64_t;
// A task told the due time of its run.
using DueTask = std::function<void(absl::Time due)>;

// The cause of `Shutdown`'s error when runs outlive its time-out.
extern const Error kShutdownTimedOut;  // "timed out waiting for running tasks to finish"

struct SchedulerOptions {
  // Source of time; null means the real clock.
  std::shared_ptr<Clock> clock;
  // Told when a task throws (on the run's thread; `what` is the exception's text) or when no
  // thread could be started for a due run (on the scheduler's thread). Should return quickly;
  // exceptions it throws are dropped.
  std::function<void(TaskId id, std::string_view what)> on_task_failure;
  // How long a run thread waits for another run before it ends.
  absl::Duration idle_thread_timeout = absl::Seconds(60);
  // The most runs at once (threads of runs); 0: no limit.
  size_t max_concurrent_runs = 0;
  // Told, on the thread that would have run it, of a run that waited for a free thread and was
  // then skipped: `why` is "waited past the next due time" or "the scheduler stopped". Should
  // return quickly; exceptions it throws are dropped.
  std::function<void(TaskId id, absl::Time due, std::string_view why)> on_run_skipped;
};

class Scheduler {
 public:
  explicit Scheduler(SchedulerOptions options = {});
  // Shuts down without waiting for runs in progress (see the file comment).
  ~Scheduler();

  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Runs `task` every `every`: without `anchor` first one interval after now; with it, at
  // anchor + k * every, first at the first such time after now. Refuses zero and negative
  // intervals.
  [[nodiscard]] Result<TaskId> AddIntervalDue(absl::Duration every,
                                              std::optional<absl::Time> anchor, DueTask task);
  // Runs `task` at the activations of `schedule` (ParseSchedule, syntax in schedule.h) after now.
  [[nodiscard]] Result<TaskId> AddScheduleDue(std::shared_ptr<const Schedule> schedule,
                                              DueTask task);

  // Takes the task off the schedule: it is not due any more and NextRun no longer knows it.
  // Runs already started are not affected. False for an unknown id.
  bool Remove(TaskId id);

  // The time the task is next due: until its first run, the first due time computed when it was
  // added. absl::InfiniteFuture() for a schedule with no activation left; none for an unknown id.
  [[nodiscard]] std::optional<absl::Time> NextRun(TaskId id) const;

  // Runs waiting for a free thread (with `max_concurrent_runs`).
  [[nodiscard]] size_t QueuedRuns() const;

  // Starts firing due runs. Fails when already started or shut down.
  [[nodiscard]] Error Start();

  // Stops firing runs, then waits up to `timeout` (real time) for runs in progress. Returns an
  // error wrapping kShutdownTimedOut if some are still running by then. Calling it again waits
  // again for what is left. Called from a task, it counts that task's own run among those it
  // waits for, so it can only time out.
  [[nodiscard]] Error Shutdown(absl::Duration timeout = absl::Seconds(10));

 private:
  struct Entry {
    TaskId id = 0;
    absl::Duration every;                      // interval tasks
    std::optional<absl::Time> anchor;          // interval tasks on a fixed grid
    std::shared_ptr<const Schedule> schedule;  // schedule tasks
    std::shared_ptr<const DueTask> task;
    absl::Time next;  // guarded by mu_
  };
  // One due time in the heap. Entries are found by id, so a removed task's due times are
  // simply dropped when they come up.
  struct Due {
    absl::Time at;
    TaskId id;
  };
  struct Later {
    bool operator()(const Due& a, const Due& b) const {
      return a.at != b.at ? a.at > b.at : a.id > b.id;
    }
  };
  using Hook = std::function<void(TaskId, std::string_view)>;

  Result<TaskId> Add(absl::Duration every, std::optional<absl::Time> anchor,
                     std::shared_ptr<const Schedule> schedule, DueTask task);
  void Loop();
  // The first due time of `e` after `now`.
  static absl::Time First(const Entry& e, absl::Time now);
  // The due time that follows `due` for `e`, skipping those not after `now`.
  static absl::Time Following(const Entry& e, absl::Time due, absl::Time now);
  // Hands the run due at `due` to the pool; `next` is the task's following due time.
  void Dispatch(TaskId id, absl::Time due, absl::Time next,
                const std::shared_ptr<const DueTask>& task);

  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<const Hook> on_failure_;
  using SkipHook = std::function<void(TaskId, absl::Time, std::string_view)>;
  const std::shared_ptr<const SkipHook> on_skipped_;
  // Set by Shutdown; read by queued runs, which may outlive the scheduler.
  const std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
  const std::unique_ptr<Alarm> alarm_;
  WorkPool pool_;

  mutable std::mutex mu_;
  bool started_ = false;                                        // guarded by mu_
  bool stopping_ = false;                                       // guarded by mu_
  TaskId last_id_ = 0;                                          // guarded by mu_
  std::unordered_map<TaskId, std::unique_ptr<Entry>> entries_;  // guarded by mu_
  std::priority_queue<Due, std::vector<Due>, Later> heap_;      // guarded by mu_

  std::mutex join_mu_;  // serialises joining the loop thread
  std::thread loop_;
};

}  // namespace sc::cron
