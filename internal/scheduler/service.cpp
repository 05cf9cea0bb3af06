#include "internal/scheduler/service.h"

#include "internal/jobdef/outcome.h"
#include "internal/jobdef/secrets.h"
#include "pkg/cron/duration.h"

namespace sc::scheduler {
namespace {

// The shortest interval a job runs at.
constexpr absl::Duration kMinInterval = absl::Seconds(1);

}  // namespace

struct Service::Deps {
  std::shared_ptr<JobConfigStore> jobs;
  std::shared_ptr<JobExecutionStore> executions;
  std::shared_ptr<const executor::Service> executor;
  jobdef::Runtime runtime;
  std::shared_ptr<cron::Clock> clock;
};

Service::Service(std::shared_ptr<cron::Scheduler> scheduler,
                 std::shared_ptr<JobConfigStore> job_config_store,
                 std::shared_ptr<JobExecutionStore> execution_store,
                 std::shared_ptr<const executor::Service> executor, jobdef::Runtime runtime,
                 std::shared_ptr<cron::Clock> clock)
    : scheduler_(std::move(scheduler)),
      deps_(std::make_shared<const Deps>(
          Deps{std::move(job_config_store), std::move(execution_store), std::move(executor),
               std::move(runtime), clock ? std::move(clock) : cron::Clock::Real()})) {}

Error Service::RegisterEnabledJobs(const Context& ctx) {
  Result<std::vector<model::JobConfig>> jobs = deps_->jobs->ListEnabled(ctx);
  if (!jobs.ok()) return jobs.error();
  for (const model::JobConfig& job : *jobs) {
    if (Error err = registerJob(ctx, job)) return err;
  }
  return scheduler_->Start();
}

Error Service::Shutdown() { return scheduler_->Shutdown(absl::Seconds(10)); }

Error Service::registerJob(const Context& ctx, const model::JobConfig& job) {
  if (job.ScheduleType == "manual") {
    // Manual jobs run only on request, through the API.
    return deps_->jobs->UpdateNextRunAt(ctx, job.ID, std::nullopt);
  }
  if (job.ScheduleType == "interval") {
    Result<absl::Duration> every = cron::ParseDuration(job.ScheduleValue);
    if (!every.ok()) return every.error().Wrapf("parse interval for %s", job.Name);
    if (*every > absl::ZeroDuration() && *every < kMinInterval) {
      // A shorter interval would fire on every pass of the scheduler's loop, a thread and a
      // record each time. Refusing it would stop the worker, so it runs once a second instead.
      if (const auto& logger = deps_->runtime.Logger) {
        logger->Warn("interval below one second, running the job once a second",
                     {{"jobID", job.ID.Hex()}, {"name", job.Name}, {"interval", job.ScheduleValue}});
      }
      *every = kMinInterval;
    }
    Result<cron::TaskId> id = scheduler_->AddInterval(*every, taskFor(job));
    if (!id.ok()) return id.error().Wrapf("register interval job %s", job.Name);
    return recordNextRun(ctx, job, *id);
  }
  if (job.ScheduleType == "cron") {
    Result<cron::TaskId> id = scheduler_->AddCron(job.ScheduleValue, taskFor(job));
    if (!id.ok()) return id.error().Wrapf("register cron job %s", job.Name);
    return recordNextRun(ctx, job, *id);
  }
  return Error::Format("unsupported schedule type %s", job.ScheduleType);
}

Error Service::recordNextRun(const Context& ctx, const model::JobConfig& job, cron::TaskId id) {
  std::optional<absl::Time> next = scheduler_->NextRun(id);
  // A schedule with no activation left has no time to store.
  if (next && *next == absl::InfiniteFuture()) next.reset();
  return deps_->jobs->UpdateNextRunAt(ctx, job.ID, next);
}

cron::Task Service::taskFor(const model::JobConfig& job) const {
  // The task owns its copy of the job and a share of the dependencies: later changes in the
  // database do not reach it, and a run cut loose by a timed-out shutdown stays valid.
  return [deps = deps_, job] { runScheduledJob(*deps, Context::Background(), job); };
}

void Service::runScheduledJob(const Deps& deps, const Context& ctx, const model::JobConfig& job) {
  const std::shared_ptr<log::Logger>& logger = deps.runtime.Logger;
  const absl::Time start = deps.clock->Now();

  model::JobExecution exec;
  exec.JobConfigID = job.ID;
  exec.TriggerType = "schedule";
  exec.Status = "running";
  // The record is shown to people: secret parameter values never reach it.
  exec.ParamsSnapshot = jobdef::MaskSecrets(job.DefaultParams);
  exec.StartedAt = start;
  exec.CreatedAt = start;
  if (Error err = deps.executions->Create(ctx, exec)) {
    if (logger) {
      logger->Error("create scheduled execution failed", {{"jobID", job.ID.Hex()}, {"error", err}});
    }
    return;
  }

  const std::string execution_id = exec.ID.Hex();
  std::shared_ptr<jobdef::LogCollector> collector = jobdef::NewLogCollector();
  jobdef::ExecuteRequest request{execution_id, job.ID.Hex(), "schedule", job.DefaultParams,
                                 collector};
  const Error run_err = deps.executor->Execute(ctx, job.HandlerKey, std::move(request));

  const absl::Time finish = deps.clock->Now();
  jobdef::RecordOutcome(exec, "scheduled", finish, run_err, collector->Flush(execution_id));
  // The job's run state comes first; its failure leaves the previous state and is not reported.
  (void)deps.jobs->UpdateRunState(ctx, job.ID, exec.Status, finish);

  if (Error err = deps.executions->UpdateResult(ctx, exec)) {
    if (logger) {
      logger->Error("update scheduled execution failed",
                    {{"executionID", execution_id}, {"error", err}});
    }
  }
}

std::shared_ptr<Service> NewService(std::shared_ptr<cron::Scheduler> scheduler,
                                    std::shared_ptr<JobConfigStore> job_config_store,
                                    std::shared_ptr<JobExecutionStore> execution_store,
                                    std::shared_ptr<const executor::Service> executor,
                                    jobdef::Runtime runtime, std::shared_ptr<cron::Clock> clock) {
  return std::make_shared<Service>(std::move(scheduler), std::move(job_config_store),
                                   std::move(execution_store), std::move(executor),
                                   std::move(runtime), std::move(clock));
}

}  // namespace sc::scheduler
