// The worker's scheduling service: registers the enabled jobs with the in-process scheduler at
// start, and runs each due job through the executor, recording the run as an execution.
//
// Registration (`RegisterEnabledJobs`) happens on one thread before the scheduler starts. Runs
// happen concurrently on the scheduler's threads; each keeps what it uses alive on its own, so a
// run that outlives `Shutdown` and the service stays safe.
//
// Optional operating features (`ServiceOptions`):
//  - Live schedules: `Reload` reads the jobs written since its last pass and applies them while
//    the worker runs (a job enabled or created is registered, one disabled or deleted stops
//    firing, a changed schedule replaces the old one, runs in progress go on); `StartReloading`
//    does so periodically on a thread of its own.
//  - Cluster: every worker registers every job; interval due times are anchored on the Unix
//    epoch so that all workers agree on them, and a run happens only on the worker that claims
//    its job, due time and attempt first.
//  - Retries: a scheduled run that fails by itself (its timeout included, a stop not) is run
//    again, up to the job's `retries`, after its `retryDelay` doubling per attempt (at most an
//    hour), each attempt an execution of its own naming its number and the first attempt's id.
//    A retry waits and runs on a thread of its own, outside the scheduler's limit of runs.
//  - The id of the runner, recorded on every execution, and metrics.
// `Reload` and `Shutdown` may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "internal/executor/recorded_run.h"
#include "internal/executor/service.h"
#include "internal/jobdef/handler.h"
#include "internal/scheduler/worker_metrics.h"
#include "internal/store/job_configs.h"
#include "internal/store/job_executions.h"
#include "internal/store/model/job_config.h"
#include "internal/store/model/job_execution.h"
#include "internal/store/run_claims.h"
#include "internal/store/write_batches.h"
#include "pkg/context/context.h"
#include "pkg/cron/clock.h"
#include "pkg/cron/scheduler.h"
#include "pkg/errors/errors.h"

namespace sc::scheduler {

struct ServiceOptions {
  // Recorded on every execution the service creates: the worker's heartbeat id.
  std::string runner_id;
  // Set: cluster mode (shared due times, a claim before each run).
  std::shared_ptr<const store::RunClaims> claims;
  // Needed by `Reload`.
  std::shared_ptr<const store::JobConfigChanges> changes;
  // May be null.
  std::shared_ptr<WorkerMetrics> metrics;
  // Store writes of a run (its claim, its record, its outcome) that fail are tried this many
  // times in all, waiting `store_backoff`, then twice as long, between tries.
  int store_attempts = 4;
  absl::Duration store_backoff = absl::Milliseconds(500);
  // The record inserts, run states and outcomes of runs that start or end together share round
  // trips, at most this many writes in each (executor::RecordedRunOptions::share_writes); each
  // run's write is still tried and reported on its own. 0: one round trip per write.
  size_t share_writes = store::kMaxUpdateStatements;
  // The zone of the cron expressions that name none (CRON_TIMEZONE), at registration and at
  // every reload; none: the process's local zone.
  std::optional<absl::TimeZone> cron_zone;
  // The global config's run limits when they apply: a due run waits for a place among the
  // worker's runs going, and a job without a timeout gets the default one. Null: none.
  std::shared_ptr<const executor::RunLimits> run_limits;
  // Where runs going are registered, so that a stop request found by the worker's poll cancels
  // them; null: scheduled runs cannot be stopped so.
  std::shared_ptr<executor::RunRegistry> runs;
  // Whether a runner of a run going has stopped, for the jobs' overlap policies; null: every
  // runner counts as alive.
  executor::RunnerGone runner_gone;
  // What each run writes before its outcome (executor::RecordedRunOptions::before_outcome).
  std::function<void(const Context&, const model::JobExecution&, const model::JobConfig&)>
      before_outcome;
};

class Service {
 public:
  // How far back each reload pass reads before the start of the previous one, so that a write
  // whose time was taken before that start but which landed after it is still seen.
  static constexpr absl::Duration kReloadOverlap = absl::Seconds(30);

  // `clock` tells the start and finish times of runs; null means the real clock. Give it the
  // scheduler's clock so that both agree.
  Service(std::shared_ptr<cron::Scheduler> scheduler,
          std::shared_ptr<const store::JobConfigStore> job_config_store,
          std::shared_ptr<const store::JobExecutionStore> execution_store,
          std::shared_ptr<const executor::Service> executor, jobdef::Runtime runtime,
          std::shared_ptr<cron::Clock> clock = nullptr, ServiceOptions options = {});
  // Stops reloading; runs go on as `Shutdown` describes.
  ~Service();

  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Lists the enabled jobs and registers each by its schedule type ("manual": no task and a
  // null next run time; "interval": a duration; "cron": a cron expression), storing each job's
  // first due time as its next run time; then starts the scheduler. A job with a `catchUp`
  // window whose due times were missed since its last run (`lastRunAt`) has the last of them
  // run once, now, when it lies within the window (info "running a missed due time"); in a
  // cluster that run is claimed by the missed instant. Reloads never catch up. The first failure is
  // returned at once, with the jobs after it unregistered and the scheduler not started:
  // "unsupported schedule type <type>", "parse interval for <name>: <cause>",
  // "register interval job <name>: <cause>", "register cron job <name>: <cause>", or a store's
  // error unchanged.
  [[nodiscard]] Error RegisterEnabledJobs(const Context& ctx);

  // One pass of the live reload: reads the jobs written since shortly before the previous pass
  // (the first pass: since shortly before `RegisterEnabledJobs`) and the ids of all jobs, and
  // applies what changed, one info record "job schedule reloaded" per change with `jobID`,
  // `name` and `change` (added, rescheduled, updated, disabled, deleted). A job whose new
  // schedule cannot be registered keeps its previous one (or stays unscheduled); that is logged
  // once per unusable schedule text, at level error, as "job schedule not usable". A job whose
  // stored document cannot be read is skipped and keeps what it had, logged once per error text
  // at level error as "job config not readable"; the others are applied. A job registered or
  // rescheduled gets its next run time stored; a disabled one gets null. Fails only when the
  // reads fail, changing nothing.
  [[nodiscard]] Error Reload(const Context& ctx);

  // Runs `Reload` every `every` on a thread of its own until `Shutdown`; a failing pass is logged
  // at level error as "reload job configs failed" and the next one tries again.
  void StartReloading(absl::Duration every);

  // The job whose scheduler task `id` is, while it is registered: for reports of the scheduler,
  // which knows only its tasks. Never waits for a reload pass.
  std::optional<model::JobConfig> JobOfTask(cron::TaskId id) const;

  // Stops reloading and new runs, cancels the contexts of runs in progress (a run whose handler
  // fails after that is recorded as "failed" with "run stopped: the worker is shutting down",
  // and is not retried), drops the retries waiting for their delay (info "pending retry
  // dropped"), and waits up to 10 seconds for the runs; their records stay "running" if they are
  // cut off later. Returns the scheduler's time-out error then.
  [[nodiscard]] Error Shutdown();

 private:
  // What a run needs; shared by every task so that runs outlive the service safely.
  struct Deps;
  // The job as the runs of one registration see it: a reload that changes only the name, handler
  // or parameters updates it in place, keeping the due times.
  class Slot;
  // An enabled job known to the service, with its task when it has a schedule.
  struct Registration {
    model::JobConfig job;
    std::shared_ptr<Slot> slot;
    std::optional<cron::TaskId> task;
  };

  Error RegisterJob(const Context& ctx, const model::JobConfig& job);
  // Adds the scheduler task of `job`'s schedule, none for a manual job; the start's error texts.
  Result<std::optional<cron::TaskId>> AddTask(const model::JobConfig& job,
                                              const std::shared_ptr<Slot>& slot);
  // Stores the next run time of a registered job (null without a task).
  Error RecordNextRun(const Context& ctx, const model::JobConfig& job,
                      std::optional<cron::TaskId> id);
  // Applies one job read by a reload; mu_ held.
  void Apply(const Context& ctx, const model::JobConfig& job);
  void Unregister(const model::ObjectID& id, const std::string& name, const char* change);
  void LogChange(const model::JobConfig& job, const char* change);
  void ReloadLoop(absl::Duration every);
  // Which attempt of a due run a run is.
  struct Attempt {
    int64_t number = 1;
    model::ObjectID first;  // the first attempt's record; zero for the first attempt itself
    absl::Time planned;     // when it was meant to start, which its lateness is measured from
    // The task's following due time, stored as the job's next run time: first attempts only.
    std::optional<absl::Time> next;
  };
  // Runs `job`'s missed due time, if it has one within its catch-up window, on a thread of
  // `later`; mu_ held, the job registered.
  void CatchUp(const model::JobConfig& job);
  // Claims the attempt of the run for this worker, reading back the stored claim after a failed
  // insert; true when the run is this worker's.
  static Result<bool> ClaimRun(const Deps& deps, const Context& ctx, const model::ObjectID& job,
                               absl::Time due, int64_t attempt, const model::ObjectID& execution);
  // The first attempt of the run of `slot`'s job due at `due` (meant to start at `planned`), and
  // its retries.
  // `next` is the job's following due time, which the first attempt stores as its next run time.
  static void RunAttempts(const std::shared_ptr<const Deps>& deps,
                          const std::shared_ptr<Slot>& slot, absl::Time due, absl::Time planned,
                          std::optional<absl::Time> next);
  // After attempt `done` of a run went as `report` says: when it failed by itself and the job
  // allows another, starts a thread of `later` that waits for the retry's delay and runs it.
  static void ScheduleRetry(const std::shared_ptr<const Deps>& deps,
                            const std::shared_ptr<Slot>& slot, absl::Time due,
                            const executor::RunReport& report, const Attempt& done);
  // One attempt of a due run, recorded through the executor's recorded run as a "schedule"
  // execution; in cluster mode the attempt is claimed first. An exception escaping the handler
  // passes through and leaves the record "running".
  static executor::RunReport RunScheduledJob(const Deps& deps, const Context& ctx,
                                             const model::JobConfig& job, absl::Time due,
                                             const Attempt& attempt);
  // Moves the job's stored next run time on to `next`, never back.
  static void AdvanceNextRun(const Deps& deps, const Context& ctx, const model::ObjectID& job,
                             std::optional<absl::Time> next);
  // Whether `due` comes before the job's schedule began (its creation, last enable or
  // reschedule), so that it is not run; logs the skip.
  static bool BeforeScheduleStart(const Deps& deps, const model::JobConfig& job, absl::Time due);
  // Why the job's handler cannot run here ("handler <key> not found"), empty when it can.
  std::string HandlerError(const model::JobConfig& job) const;
  // Stores `error` as the job's schedule error unless the job as read has it already.
  void NoteScheduleError(const Context& ctx, const model::JobConfig& job, const std::string& error);

  std::shared_ptr<cron::Scheduler> scheduler_;
  std::shared_ptr<const Deps> deps_;

  std::mutex mu_;                                       // serialises registration and reload passes
  std::map<model::ObjectID, Registration> registered_;  // guarded by mu_
  // The schedule text ("type value") last reported unusable per job.
  std::map<model::ObjectID, std::string> unusable_;  // guarded by mu_
  // Documents that could not be read, by id: the error text last logged.
  std::map<std::string, std::string> unreadable_;  // guarded by mu_
  absl::Time last_pass_ = absl::InfinitePast();    // guarded by mu_
  // Keeps `tasks_` in step with a registration replaced (`old` none: a new one); mu_ held.
  void NoteTask(std::optional<cron::TaskId> old, const Registration* now);
  mutable std::mutex tasks_mu_;
  std::map<cron::TaskId, std::shared_ptr<Slot>> tasks_;  // guarded by tasks_mu_

  std::mutex reload_mu_;
  std::condition_variable reload_wake_;
  bool reload_stopping_ = false;  // guarded by reload_mu_
  std::thread reload_thread_;
};

std::shared_ptr<Service> NewService(std::shared_ptr<cron::Scheduler> scheduler,
                                    std::shared_ptr<const store::JobConfigStore> job_config_store,
                                    std::shared_ptr<const store::JobExecutionStore> execution_store,
                                    std::shared_ptr<const executor::Service> executor,
                                    jobdef::Runtime runtime,
                                    std::shared_ptr<cron::Clock> clock = nullptr,
                                    ServiceOptions options = {});

}  // namespace sc::scheduler
