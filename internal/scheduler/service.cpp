#include "internal/scheduler/service.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "internal/scheduler/due_times.h"
#include "internal/scheduler/missed_runs.h"
#include "internal/store/model/rerun_policy.h"
#include "internal/store/model/words.h"
#include "pkg/timeutil/duration.h"
#include "pkg/workpool/work_pool.h"

namespace sc::scheduler {
namespace {

// The instant every worker of a cluster anchors interval due times on.
const absl::Time kClusterAnchor = absl::UnixEpoch();

bool SameSchedule(const model::JobConfig& a, const model::JobConfig& b) {
  return a.schedule_type == b.schedule_type && a.schedule_value == b.schedule_value;
}

// What a run takes from its job besides the schedule.
bool SameRunInputs(const model::JobConfig& a, const model::JobConfig& b) {
  return a.name == b.name && a.handler_key == b.handler_key &&
         a.default_params == b.default_params && a.timeout == b.timeout &&
         a.schedule_since == b.schedule_since && a.overlap == b.overlap && a.retries == b.retries &&
         a.retry_delay == b.retry_delay && a.catch_up == b.catch_up;
}

// Keeps the in-progress gauge right when a handler throws past the run.
class InProgress {
 public:
  explicit InProgress(WorkerMetrics* m) : m_(m) {}
  ~InProgress() {
    if (m_ != nullptr && !done_) m_->RunAbandoned();
  }
  InProgress(const InProgress&) = delete;
  InProgress& operator=(const InProgress&) = delete;
  void Done() { done_ = true; }

 private:
  WorkerMetrics* m_;
  bool done_ = false;
};

// Calls `write` until it succeeds, up to the attempts the options allow, backing off between
// tries; stops early when `ctx` is done. The last error, or none.
template <typename Write>
Error RetriedWrite(const ServiceOptions& options, const Context& ctx, Write&& write) {
  absl::Duration wait = options.store_backoff;
  Error err;
  for (int attempt = 0; attempt < std::max(1, options.store_attempts); ++attempt) {
    if (attempt > 0) {
      if (ctx.SleepFor(wait)) break;
      wait *= 2;
    }
    err = write();
    if (!err) return err;
  }
  return err;
}

}  // namespace

struct Service::Deps {
  std::shared_ptr<const store::JobConfigStore> jobs;
  std::shared_ptr<const store::JobExecutionStore> executions;
  std::shared_ptr<const executor::Service> executor;
  jobdef::Runtime runtime;
  std::shared_ptr<cron::Clock> clock;
  ServiceOptions options;

  void StoreError(const char* operation) const {
    if (options.metrics) options.metrics->StoreError(operation);
  }

  // The worker's own writes to one job's document (a run's state, a reload's next run time) take
  // turns: servers that update a document by rewriting it whole, as the SQLite-backed stand-in
  // does, would otherwise let the later of two overlapping writes undo the earlier one. Striped
  // by id, so that unrelated jobs seldom wait on each other.
  std::mutex& JobWriteLock(const model::ObjectID& id) const {
    size_t h = 0;
    for (uint8_t b : id.bytes()) h = h * 131 + b;
    return (*job_write_locks)[h % job_write_locks->size()];
  }
  std::unique_ptr<std::array<std::mutex, 64>> job_write_locks =
      std::make_unique<std::array<std::mutex, 64>>();
  // The road of every run, over the stores and the executor above; set once at construction.
  std::unique_ptr<const executor::RecordedRun> run = nullptr;
  // The context of every run, cancelled by `Shutdown` so that a stop cuts runs in progress
  // short instead of leaving them to outlive the worker.
  std::pair<Context, Context::CancelFunc> stopping = Context::WithCancel(Context::Background());
  // The threads of the runs that are not due times of the scheduler: retries, which wait here for
  // their delay, and catch-up runs. `Shutdown` waits for them as for the scheduler's runs.
  std::unique_ptr<WorkPool> later = std::make_unique<WorkPool>();
};

class Service::Slot {
 public:
  explicit Slot(model::JobConfig job) : job_(std::move(job)) {}
  // The scheduler's task of this registration, once added: 0 before.
  std::atomic<cron::TaskId> task{0};
  model::JobConfig Get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return job_;
  }
  void Set(const model::JobConfig& job) {
    std::lock_guard<std::mutex> lock(mu_);
    job_ = job;
  }
  // The registration is gone (the job disabled, deleted or rescheduled): its pending retries
  // are dropped.
  void Retire() {
    std::lock_guard<std::mutex> lock(mu_);
    retired_ = true;
  }
  bool Retired() const {
    std::lock_guard<std::mutex> lock(mu_);
    return retired_;
  }

 private:
  mutable std::mutex mu_;
  model::JobConfig job_;  // guarded by mu_
  bool retired_ = false;  // guarded by mu_
};

Service::Service(std::shared_ptr<cron::Scheduler> scheduler,
                 std::shared_ptr<const store::JobConfigStore> job_config_store,
                 std::shared_ptr<const store::JobExecutionStore> execution_store,
                 std::shared_ptr<const executor::Service> executor, jobdef::Runtime runtime,
                 std::shared_ptr<cron::Clock> clock, ServiceOptions options)
    : scheduler_(std::move(scheduler)) {
  auto deps = std::make_shared<Deps>(
      Deps{std::move(job_config_store), std::move(execution_store), std::move(executor),
           std::move(runtime), clock ? std::move(clock) : cron::Clock::Real(), std::move(options)});
  const Deps* d = deps.get();
  executor::RecordedRunOptions run;
  run.trigger = model::TriggerKind::kSchedule;
  run.runner_id = d->options.runner_id;
  run.clock = [d] { return d->clock->Now(); };
  // An insert sent again after a lost reply is known for the same record, and in a cluster the
  // claim names the record before it is inserted.
  run.id_before_insert = true;
  // A run cut short by the worker's stop is still recorded as having ended.
  run.detach_outcome = true;
  run.limits = d->options.run_limits;
  run.wait_for_place = true;
  run.runs = d->options.runs;
  run.share_writes = d->options.share_writes;
  run.overlap.runner_gone = d->options.runner_gone;
  run.before_outcome = d->options.before_outcome;
  run.write = [d](const Context& ctx, executor::RunWrite what, const model::ObjectID& job,
                  const std::function<Error()>& write) {
    if (what != executor::RunWrite::kRunState) return RetriedWrite(d->options, ctx, write);
    return RetriedWrite(d->options, ctx, [&] {
      std::lock_guard<std::mutex> lock(d->JobWriteLock(job));
      return write();
    });
  };
  deps->run = std::make_unique<const executor::RecordedRun>(d->executor, d->executions, d->jobs,
                                                            std::move(run));
  deps_ = std::move(deps);
}

Service::~Service() {
  {
    std::lock_guard<std::mutex> lock(reload_mu_);
    reload_stopping_ = true;
  }
  reload_wake_.notify_all();
  if (reload_thread_.joinable()) reload_thread_.join();
}

Error Service::RegisterEnabledJobs(const Context& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  // A reload reads from shortly before this moment, so that nothing written during the start is
  // missed.
  last_pass_ = deps_->clock->Now();
  Result<std::vector<model::JobConfig>> jobs = deps_->jobs->ListEnabled(ctx);
  if (!jobs.ok()) return jobs.error();
  for (const model::JobConfig& job : *jobs) {
    if (Error err = RegisterJob(ctx, job)) return err;
  }
  if (Error err = scheduler_->Start()) return err;
  for (const model::JobConfig& job : *jobs) CatchUp(job);
  return Error();
}

void Service::CatchUp(const model::JobConfig& job) {
  const Result<std::optional<absl::Duration>> window = model::CatchUpWindow(job.catch_up);
  if (!window.ok() || !*window) return;
  auto reg = registered_.find(job.id);
  if (reg == registered_.end() || !reg->second.task) return;
  const std::shared_ptr<log::Logger>& logger = deps_->runtime.logger;
  MissedRunQuery q;
  q.type = job.schedule_type;
  q.value = job.schedule_value;
  q.since = job.last_run_at;
  q.now = deps_->clock->Now();
  q.window = **window;
  if (deps_->options.claims) q.anchor = kClusterAnchor;
  q.cron_zone = deps_->options.cron_zone;
  const Result<std::optional<absl::Time>> missed = LastMissedDue(q);
  if (!missed.ok() || !*missed) return;
  // Claimed by the missed instant, as its run would have been: of the members that start at
  // once, one runs it, and none when it did run after all.
  if (logger) {
    logger->Info("running a missed due time", {{"jobID", job.id.Hex()},
                                               {"name", job.name},
                                               {"due", **missed},
                                               {"catchUp", job.catch_up}});
  }
  const absl::Time due = **missed;
  Error err = deps_->later->Submit([deps = deps_, slot = reg->second.slot, due] {
    RunAttempts(deps, slot, due, deps->clock->Now(), std::nullopt);
  });
  if (err && logger) {
    logger->Error("missed due time not run", {{"jobID", job.id.Hex()}, {"error", err}});
  }
}

Error Service::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(reload_mu_);
    reload_stopping_ = true;
  }
  reload_wake_.notify_all();
  if (reload_thread_.joinable()) reload_thread_.join();
  // No run starts once firing has stopped; those in progress are cancelled and then given the
  // usual time to record how they ended.
  (void)scheduler_->Shutdown(absl::ZeroDuration());
  deps_->stopping.second();
  const absl::Time deadline = absl::Now() + absl::Seconds(10);
  Error err = scheduler_->Shutdown(absl::Seconds(10));
  // Pending retries wake at the cancellation and are dropped; runs of retries and catch-ups in
  // progress get what is left of the same wait.
  const int left = deps_->later->Shutdown(std::max(absl::ZeroDuration(), deadline - absl::Now()));
  if (!err && left > 0) {
    err = Error::WithCause(absl::StrFormat("%s: %d retries or catch-up runs still running",
                                           cron::kShutdownTimedOut.message(), left),
                           cron::kShutdownTimedOut);
  }
  return err;
}

Error Service::RegisterJob(const Context& ctx, const model::JobConfig& job) {
  auto slot = std::make_shared<Slot>(job);
  Result<std::optional<cron::TaskId>> task = AddTask(job, slot);
  if (!task.ok()) {
    // The start fails on it, as ever; the job's record says why.
    NoteScheduleError(ctx, job, task.error().message());
    return task.error();
  }
  Registration& reg = registered_[job.id] = Registration{job, slot, *task};
  NoteTask(std::nullopt, &reg);
  NoteScheduleError(ctx, job, HandlerError(job));
  return RecordNextRun(ctx, job, *task);
}

std::string Service::HandlerError(const model::JobConfig& job) const {
  if (model::ParseScheduleKind(job.schedule_type) == model::ScheduleKind::kManual) return "";
  const auto& registry = deps_->executor->registry();
  if (!registry || registry->Get(job.handler_key)) return "";
  // Its runs fail with the executor's words; the record says so before the first of them.
  return absl::StrFormat("handler %s not found", job.handler_key);
}

void Service::NoteScheduleError(const Context& ctx, const model::JobConfig& job,
                                const std::string& error) {
  // The record as read tells whether the text is there already, so a job written again and again
  // costs no write.
  if (job.schedule_error == error) return;
  Error err;
  {
    std::lock_guard<std::mutex> lock(deps_->JobWriteLock(job.id));
    err = deps_->jobs->SetScheduleError(ctx, job.id, error);
  }
  if (!err) return;
  deps_->StoreError("schedule_error");
  if (const auto& logger = deps_->runtime.logger) {
    logger->Error("store schedule error failed", {{"jobID", job.id.Hex()}, {"error", err}});
  }
}

void Service::NoteTask(std::optional<cron::TaskId> old, const Registration* now) {
  std::lock_guard<std::mutex> lock(tasks_mu_);
  if (old) tasks_.erase(*old);
  if (now != nullptr && now->task) tasks_[*now->task] = now->slot;
}

std::optional<model::JobConfig> Service::JobOfTask(cron::TaskId id) const {
  std::lock_guard<std::mutex> lock(tasks_mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return std::nullopt;
  return it->second->Get();
}

Result<std::optional<cron::TaskId>> Service::AddTask(const model::JobConfig& job,
                                                     const std::shared_ptr<Slot>& slot) {
  // The task reads its job from the slot at each run, and owns a share of the dependencies: a
  // run cut loose by a timed-out shutdown stays valid.
  cron::DueTask task = [deps = deps_, slot,
                        scheduler = std::weak_ptr<cron::Scheduler>(scheduler_)](absl::Time due) {
    // The task's following due time, which the scheduler has set before handing out this run.
    std::optional<absl::Time> next;
    if (auto s = scheduler.lock(); s && slot->task != 0) next = s->NextRun(slot->task);
    RunAttempts(deps, slot, due, due, next);
  };
  const bool cluster = deps_->options.claims != nullptr;
  const std::optional<model::ScheduleKind> kind = model::ParseScheduleKind(job.schedule_type);
  if (kind == model::ScheduleKind::kManual) {
    // Manual jobs run only on request, through the API.
    return std::optional<cron::TaskId>();
  }
  if (kind == model::ScheduleKind::kInterval) {
    Result<IntervalValue> every = ReadInterval(job.schedule_value);
    if (!every.ok()) return every.error().Wrapf("parse interval for %s", job.name);
    if (every->raised) {
      // A shorter interval would fire on every pass of the scheduler's loop, a thread and a
      // record each time. Refusing it would stop the worker, so it runs once a second instead.
      if (const auto& logger = deps_->runtime.logger) {
        logger->Warn(
            "interval below one second, running the job once a second",
            {{"jobID", job.id.Hex()}, {"name", job.name}, {"interval", job.schedule_value}});
      }
    }
    Result<cron::TaskId> id = scheduler_->AddIntervalDue(
        every->every, cluster ? std::optional<absl::Time>(kClusterAnchor) : std::nullopt,
        std::move(task));
    if (!id.ok()) return id.error().Wrapf("register interval job %s", job.name);
    slot->task = *id;
    return std::optional<cron::TaskId>(*id);
  }
  if (kind == model::ScheduleKind::kCron) {
    const std::optional<absl::TimeZone>& zone = deps_->options.cron_zone;
    Result<std::shared_ptr<const cron::Schedule>> schedule =
        zone ? cron::ParseSchedule(job.schedule_value, *zone)
             : cron::ParseSchedule(job.schedule_value);
    if (!schedule.ok()) return schedule.error().Wrapf("register cron job %s", job.name);
    // "@every" counts from each worker's own start; in a cluster it counts from the anchor.
    const std::optional<absl::Duration> delay = (*schedule)->FixedDelay();
    Result<cron::TaskId> id =
        cluster && delay ? scheduler_->AddIntervalDue(*delay, kClusterAnchor, std::move(task))
                         : scheduler_->AddScheduleDue(*schedule, std::move(task));
    if (!id.ok()) return id.error().Wrapf("register cron job %s", job.name);
    slot->task = *id;
    return std::optional<cron::TaskId>(*id);
  }
  return Error::Format("unsupported schedule type %s", job.schedule_type);
}

Error Service::RecordNextRun(const Context& ctx, const model::JobConfig& job,
                             std::optional<cron::TaskId> id) {
  std::optional<absl::Time> next;
  if (id) next = scheduler_->NextRun(*id);
  // A schedule with no activation left has no time to store.
  if (next && *next == absl::InfiniteFuture()) next.reset();
  Error err;
  {
    std::lock_guard<std::mutex> lock(deps_->JobWriteLock(job.id));
    err = deps_->jobs->UpdateNextRunAt(ctx, job.id, next);
  }
  if (err) deps_->StoreError("update_next_run");
  return err;
}

Error Service::Reload(const Context& ctx) {
  if (!deps_->options.changes) return Error::New("reload needs a reader of job changes");
  const absl::Time pass = deps_->clock->Now();
  absl::Time since;
  {
    std::lock_guard<std::mutex> lock(mu_);
    since = last_pass_ == absl::InfinitePast() ? absl::InfinitePast() : last_pass_ - kReloadOverlap;
  }
  // Changes first, ids second: a job created between the two reads is left for the next pass
  // rather than taken for deleted.
  auto changed = deps_->options.changes->ChangedSince(ctx, since);
  if (!changed.ok()) {
    deps_->StoreError("reload");
    return changed.error().Wrap("read changed jobs");
  }
  auto ids = deps_->options.changes->AllIDs(ctx);
  if (!ids.ok()) {
    deps_->StoreError("reload");
    return ids.error().Wrap("read job ids");
  }
  std::lock_guard<std::mutex> lock(mu_);
  last_pass_ = pass;
  for (const model::JobConfig& job : changed->jobs) {
    unreadable_.erase(job.id.Hex());
    Apply(ctx, job);
  }
  // A document that cannot be read is passed over (the job keeps what it had) and reported once
  // per error, so that it never holds up the jobs written after it.
  for (const model::UnreadableJob& bad : changed->unreadable) {
    auto [it, inserted] = unreadable_.try_emplace(bad.id, bad.error.message());
    if (!inserted && it->second == bad.error.message()) continue;
    it->second = bad.error.message();
    if (const auto& logger = deps_->runtime.logger) {
      logger->Error("job config not readable",
                    {{"jobID", bad.id}, {"kept", "previous schedule"}, {"error", bad.error}});
    }
  }
  const std::set<model::ObjectID> present(ids->begin(), ids->end());
  for (auto it = registered_.begin(); it != registered_.end();) {
    auto next = std::next(it);
    if (!present.contains(it->first)) Unregister(it->first, it->second.job.name, "deleted");
    it = next;
  }
  for (auto it = unusable_.begin(); it != unusable_.end();) {
    it = present.contains(it->first) ? std::next(it) : unusable_.erase(it);
  }
  return Error();
}

void Service::Apply(const Context& ctx, const model::JobConfig& job) {
  auto it = registered_.find(job.id);
  if (!job.enabled) {
    unusable_.erase(job.id);
    // A disabled job is not scheduled, so nothing stands in its way.
    NoteScheduleError(ctx, job, "");
    if (it == registered_.end()) return;
    Unregister(job.id, job.name, "disabled");
    // It has no next run any more.
    (void)RecordNextRun(ctx, job, std::nullopt);
    return;
  }
  if (it != registered_.end() && SameSchedule(it->second.job, job)) {
    unusable_.erase(job.id);
    NoteScheduleError(ctx, job, HandlerError(job));
    if (SameRunInputs(it->second.job, job)) return;
    it->second.slot->Set(job);
    it->second.job = job;
    LogChange(job, "updated");
    return;
  }
  auto slot = std::make_shared<Slot>(job);
  Result<std::optional<cron::TaskId>> task = AddTask(job, slot);
  if (!task.ok()) {
    NoteScheduleError(ctx, job, task.error().message());
    // Reported once per schedule text; the job keeps what it had.
    const std::string text = job.schedule_type + " " + job.schedule_value;
    auto [bad, inserted] = unusable_.try_emplace(job.id, text);
    if (!inserted && bad->second == text) return;
    bad->second = text;
    if (const auto& logger = deps_->runtime.logger) {
      logger->Error("job schedule not usable",
                    {{"jobID", job.id.Hex()},
                     {"name", job.name},
                     {"kept", it == registered_.end() ? "none" : "previous schedule"},
                     {"error", task.error()}});
    }
    return;
  }
  unusable_.erase(job.id);
  const bool known = it != registered_.end();
  std::optional<cron::TaskId> old;
  if (known && it->second.task) {
    scheduler_->Remove(*it->second.task);
    old = it->second.task;
  }
  if (known) it->second.slot->Retire();
  Registration& reg = registered_[job.id] = Registration{job, slot, *task};
  NoteTask(old, &reg);
  NoteScheduleError(ctx, job, HandlerError(job));
  LogChange(job, known ? "rescheduled" : "added");
  if (Error err = RecordNextRun(ctx, job, *task)) {
    if (const auto& logger = deps_->runtime.logger) {
      logger->Error("store next run time failed", {{"jobID", job.id.Hex()}, {"error", err}});
    }
  }
}

void Service::Unregister(const model::ObjectID& id, const std::string& name, const char* change) {
  auto it = registered_.find(id);
  if (it == registered_.end()) return;
  // Runs already started go on; only later due times are dropped.
  if (it->second.task) {
    scheduler_->Remove(*it->second.task);
    NoteTask(it->second.task, nullptr);
  }
  it->second.slot->Retire();
  model::JobConfig job = it->second.job;
  job.name = name;
  registered_.erase(it);
  LogChange(job, change);
}

void Service::LogChange(const model::JobConfig& job, const char* change) {
  if (deps_->options.metrics) deps_->options.metrics->ReloadApplied(change);
  if (const auto& logger = deps_->runtime.logger) {
    logger->Info("job schedule reloaded", {{"jobID", job.id.Hex()},
                                           {"name", job.name},
                                           {"change", change},
                                           {"scheduleType", job.schedule_type},
                                           {"scheduleValue", job.schedule_value}});
  }
}

void Service::StartReloading(absl::Duration every) {
  reload_thread_ = std::thread([this, every] { ReloadLoop(every); });
}

void Service::ReloadLoop(absl::Duration every) {
  const Context ctx = Context::Background();
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(reload_mu_);
      if (reload_wake_.wait_for(lock, absl::ToChronoNanoseconds(every),
                                [&] { return reload_stopping_; })) {
        return;
      }
    }
    if (Error err = Reload(ctx)) {
      if (const auto& logger = deps_->runtime.logger) {
        logger->Error("reload job configs failed", {{"error", err}});
      }
    }
  }
}

Result<bool> Service::ClaimRun(const Deps& deps, const Context& ctx, const model::ObjectID& job,
                               absl::Time due, int64_t attempt, const model::ObjectID& execution) {
  const store::RunClaims& claims = *deps.options.claims;
  model::RunClaim claim;
  claim.job_config_id = job;
  claim.due_at = due;
  claim.runner_id = deps.options.runner_id;
  claim.execution_id = execution;
  claim.attempt = attempt;
  // An insert whose reply was lost may have been stored: after a failure, the stored claim tells
  // whose the run is, and a refusal on a later try may be this worker's own earlier claim.
  bool failed_before = false;
  std::optional<bool> decided;
  const Error err = RetriedWrite(deps.options, ctx, [&]() -> Error {
    if (failed_before) {
      auto holder = claims.Get(ctx, job, due, attempt);
      if (!holder.ok()) return holder.error();
      if (*holder) {
        decided = (*holder)->execution_id == execution;
        return Error();
      }
    }
    claim.claimed_at = absl::Now();
    Result<bool> won = claims.Claim(ctx, claim);
    if (!won.ok()) {
      failed_before = true;
      return won.error();
    }
    if (*won || !failed_before) {
      decided = *won;
      return Error();
    }
    // Refused after a failed try: the stored claim may be that try's.
    auto holder = claims.Get(ctx, job, due, attempt);
    if (!holder.ok()) return holder.error();
    decided = *holder && (*holder)->execution_id == execution;
    return Error();
  });
  if (decided) return *decided;
  return err;
}

bool Service::BeforeScheduleStart(const Deps& deps, const model::JobConfig& job, absl::Time due) {
  if (!job.schedule_since || due >= *job.schedule_since) return false;
  if (const auto& logger = deps.runtime.logger) {
    logger->Info("scheduled run skipped: due before the job's schedule began",
                 {{"jobID", job.id.Hex()}, {"due", due}, {"scheduleSince", *job.schedule_since}});
  }
  return true;
}

void Service::AdvanceNextRun(const Deps& deps, const Context& ctx, const model::ObjectID& job,
                             std::optional<absl::Time> next) {
  if (!next || *next == absl::InfiniteFuture()) return;
  Error err;
  {
    std::lock_guard<std::mutex> lock(deps.JobWriteLock(job));
    err = deps.jobs->AdvanceNextRunAt(ctx, job, *next);
  }
  // A missed move is made good at the next due time.
  if (err) deps.StoreError("update_next_run");
}

void Service::RunAttempts(const std::shared_ptr<const Deps>& deps,
                          const std::shared_ptr<Slot>& slot, absl::Time due, absl::Time planned,
                          std::optional<absl::Time> next) {
  const Context& ctx = deps->stopping.first;
  const Attempt first{1, model::ObjectID(), planned, next};
  const executor::RunReport report = RunScheduledJob(*deps, ctx, slot->Get(), due, first);
  ScheduleRetry(deps, slot, due, report, first);
}

void Service::ScheduleRetry(const std::shared_ptr<const Deps>& deps,
                            const std::shared_ptr<Slot>& slot, absl::Time due,
                            const executor::RunReport& report, const Attempt& done) {
  // Only a run that happened and failed by itself is tried again; one stopped is not.
  if (!report.admitted || report.create_err || report.stopped ||
      report.exec.status != model::Word(model::RunStatus::kFailed)) {
    return;
  }
  const model::JobConfig job = slot->Get();
  const Result<model::RetryPolicy> policy = model::ReadRetryPolicy(job.retries, job.retry_delay);
  if (!policy.ok() || done.number > policy->retries) return;
  Attempt next;
  next.number = done.number + 1;
  next.first = done.number == 1 ? report.exec.id : done.first;
  const absl::Duration wait = model::RetryWait(*policy, next.number);
  next.planned = deps->clock->Now() + wait;
  const std::shared_ptr<log::Logger> logger = deps->runtime.logger;
  const std::string job_id = job.id.Hex();
  const auto dropped = [logger, job_id](const Attempt& a, const char* why) {
    if (logger) {
      logger->Info("pending retry dropped", {{"jobID", job_id},
                                             {"attempt", a.number},
                                             {"firstAttemptID", a.first.Hex()},
                                             {"why", why}});
    }
  };
  if (logger) {
    logger->Info("scheduled run failed, retrying", {{"jobID", job_id},
                                                    {"attempt", next.number},
                                                    {"firstAttemptID", next.first.Hex()},
                                                    {"in", timeutil::FormatDuration(wait)}});
  }
  Error err = deps->later->Submit([deps, slot, due, next, wait, dropped] {
    const Context& ctx = deps->stopping.first;
    if (ctx.SleepFor(wait)) return dropped(next, "the worker is shutting down");
    if (slot->Retired()) return dropped(next, "the job was disabled, deleted or rescheduled");
    const executor::RunReport report = RunScheduledJob(*deps, ctx, slot->Get(), due, next);
    ScheduleRetry(deps, slot, due, report, next);
  });
  if (err) dropped(next, "the worker is shutting down");
}

executor::RunReport Service::RunScheduledJob(const Deps& deps, const Context& ctx,
                                             const model::JobConfig& job, absl::Time due,
                                             const Attempt& attempt) {
  const std::shared_ptr<log::Logger>& logger = deps.runtime.logger;
  WorkerMetrics* metrics = deps.options.metrics.get();
  const std::string job_id = job.id.Hex();
  // Outside a cluster the job as registered decides; in one, the stored job read before the
  // claim does.
  if (!deps.options.claims && BeforeScheduleStart(deps, job, due)) {
    AdvanceNextRun(deps, ctx, job.id, attempt.next);
    return executor::RunReport();
  }
  // Counts the run as abandoned when an exception escapes its handler.
  std::optional<InProgress> in_progress;

  executor::RunHooks hooks;
  if (deps.options.claims) {
    hooks.admit = [&](const model::JobExecution& exec) {
      // Another member may have seen a change this one has not reloaded yet: a job disabled, or
      // given another schedule, since it was registered here is not run on what this one holds.
      // (A failed read goes ahead: the claim decides, as before.)
      auto stored = deps.jobs->GetByID(ctx, job.id);
      if (stored.ok() && (!*stored || !(*stored)->enabled || !SameSchedule(**stored, job))) {
        if (logger) {
          logger->Info("scheduled run skipped: the job changed", {{"jobID", job_id}, {"due", due}});
        }
        return false;
      }
      // The member whose claim wins moves the next run time on with the run's state; a due time
      // that nobody runs moves it on here.
      if (BeforeScheduleStart(deps, stored.ok() && *stored ? **stored : job, due)) {
        AdvanceNextRun(deps, ctx, job.id, attempt.next);
        return false;
      }
      // The claim names the record, so each due time leads to its record.
      Result<bool> won = ClaimRun(deps, ctx, job.id, due, attempt.number, exec.id);
      if (!won.ok()) {
        deps.StoreError("claim");
        if (logger) {
          logger->Error("claim scheduled run failed", {{"jobID", job_id}, {"error", won.error()}});
        }
        return false;
      }
      if (!*won && metrics) metrics->ClaimLost();
      return *won;
    };
  }
  if (metrics) {
    hooks.started = [&](const model::JobExecution& exec) {
      metrics->RunStarted(job_id, job.name, *exec.started_at - attempt.planned);
      in_progress.emplace(metrics);
    };
    hooks.finished = [&](const model::JobExecution& exec) {
      metrics->RunFinished(job_id, job.name, exec.status, *exec.finished_at - *exec.started_at);
      in_progress->Done();
    };
  }
  // The job's following due time goes with the run's state, in one write of the job.
  hooks.next_run_at = attempt.next;
  hooks.skipped = [&](const model::JobExecution& exec) {
    // A skipped run writes no run state: its due time still passes.
    AdvanceNextRun(deps, ctx, job.id, attempt.next);
    if (metrics) metrics->OverlapSkipped(job_id, job.name);
    if (logger) {
      logger->Info("scheduled run skipped: another run of the job is going",
                   {{"jobID", job_id}, {"due", due}, {"reason", exec.error_message}});
    }
  };
  // The worker's stop is the only thing that cancels a scheduled run's context.
  hooks.cancel_cause = [] { return std::string("run stopped: the worker is shutting down"); };
  hooks.write_failed = [&](executor::RunWrite what, const model::JobExecution& exec,
                           const Error& err) {
    switch (what) {
      case executor::RunWrite::kCreate:
        deps.StoreError("create_execution");
        if (logger) {
          logger->Error("create scheduled execution failed", {{"jobID", job_id}, {"error", err}});
        }
        break;
      case executor::RunWrite::kRunState:
        // The previous state stays; not reported beyond the count.
        deps.StoreError("update_run_state");
        break;
      case executor::RunWrite::kResult:
        deps.StoreError("update_execution");
        if (logger) {
          logger->Error("update scheduled execution failed",
                        {{"executionID", exec.id.Hex()}, {"error", err}});
        }
        break;
    }
  };
  if (attempt.number > 1) {
    hooks.prepare = [&](model::JobExecution& exec) {
      exec.attempt = attempt.number;
      exec.first_attempt_id = attempt.first;
    };
  }
  return deps.run->Run(ctx, job, job.default_params, hooks);
}

std::shared_ptr<Service> NewService(std::shared_ptr<cron::Scheduler> scheduler,
                                    std::shared_ptr<const store::JobConfigStore> job_config_store,
                                    std::shared_ptr<const store::JobExecutionStore> execution_store,
                                    std::shared_ptr<const executor::Service> executor,
                                    jobdef::Runtime runtime, std::shared_ptr<cron::Clock> clock,
                                    ServiceOptions options) {
  return std::make_shared<Service>(std::move(scheduler), std::move(job_config_store),
                                   std::move(execution_store), std::move(executor),
                                   std::move(runtime), std::move(clock), std::move(options));
}

}  // namespace sc::scheduler
