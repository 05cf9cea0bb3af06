// The worker's scheduling service: registers the enabled jobs with the in-process scheduler once,
// at start, and runs each due job through the executor, recording the run as an execution.
//
// Registration (`RegisterEnabledJobs`) happens on one thread before the scheduler starts. After
// that the service holds no mutable state: runs happen concurrently on the scheduler's threads,
// and `Shutdown` may be called from any thread. Each run keeps what it uses alive on its own,
// so a run that outlives `Shutdown` and the service stays safe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "internal/executor/service.h"
#include "internal/jobdef/handler.h"
#include "internal/store/model/job_config.h"
#include "internal/store/model/job_execution.h"
#include "pkg/context/context.h"
#include "pkg/cron/clock.h"
#include "pkg/cron/scheduler.h"
#include "pkg/errors/errors.h"

namespace sc::scheduler {

// The job configuration operations the service uses. Implementations must be safe for
// concurrent use.
class JobConfigStore {
 public:
  virtual ~JobConfigStore() = default;
  // The enabled jobs, most recently updated first.
  virtual Result<std::vector<model::JobConfig>> ListEnabled(const Context& ctx) = 0;
  // Stores the next run time, or null when none is given.
  virtual Error UpdateNextRunAt(const Context& ctx, const model::ObjectID& id,
                                std::optional<absl::Time> next_run_at) = 0;
  // Records a run's outcome; `last_run_at` is written only when given.
  virtual Error UpdateRunState(const Context& ctx, const model::ObjectID& id,
                               const std::string& status,
                               std::optional<absl::Time> last_run_at) = 0;
};

// The execution record operations the service uses. Implementations must be safe for
// concurrent use.
class JobExecutionStore {
 public:
  virtual ~JobExecutionStore() = default;
  // Inserts the record and fills in its id.
  virtual Error Create(const Context& ctx, model::JobExecution& exec) = 0;
  // Writes the outcome fields of the record with the record's id.
  virtual Error UpdateResult(const Context& ctx, const model::JobExecution& exec) = 0;
};

// Forwards to a concrete job configuration store (the MongoDB one in the worker).
template <typename Store>
class JobConfigStoreFor final : public JobConfigStore {
 public:
  explicit JobConfigStoreFor(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  Result<std::vector<model::JobConfig>> ListEnabled(const Context& ctx) override {
    return store_->ListEnabled(ctx);
  }
  Error UpdateNextRunAt(const Context& ctx, const model::ObjectID& id,
                        std::optional<absl::Time> next_run_at) override {
    return store_->UpdateNextRunAt(ctx, id, next_run_at);
  }
  Error UpdateRunState(const Context& ctx, const model::ObjectID& id, const std::string& status,
                       std::optional<absl::Time> last_run_at) override {
    return store_->UpdateRunState(ctx, id, status, last_run_at);
  }

 private:
  std::shared_ptr<Store> store_;
};

// Forwards to a concrete execution store (the MongoDB one in the worker).
template <typename Store>
class JobExecutionStoreFor final : public JobExecutionStore {
 public:
  explicit JobExecutionStoreFor(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  Error Create(const Context& ctx, model::JobExecution& exec) override {
    return store_->Create(ctx, exec);
  }
  Error UpdateResult(const Context& ctx, const model::JobExecution& exec) override {
    return store_->UpdateResult(ctx, exec);
  }

 private:
  std::shared_ptr<Store> store_;
};

class Service {
 public:
  // `clock` tells the start and finish times of runs; null means the real clock. Give it the
  // scheduler's clock so that both agree.
  Service(std::shared_ptr<cron::Scheduler> scheduler,
          std::shared_ptr<JobConfigStore> job_config_store,
          std::shared_ptr<JobExecutionStore> execution_store,
          std::shared_ptr<const executor::Service> executor, jobdef::Runtime runtime,
          std::shared_ptr<cron::Clock> clock = nullptr);

  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Lists the enabled jobs and registers each by its schedule type ("manual": no task and a
  // null next run time; "interval": a duration; "cron": a cron expression), storing each job's
  // first due time as its next run time; then starts the scheduler. The first failure is
  // returned at once, with the jobs after it unregistered and the scheduler not started:
  // "unsupported schedule type <type>", "parse interval for <name>: <cause>",
  // "register interval job <name>: <cause>", "register cron job <name>: <cause>", or a store's
  // error unchanged.
  [[nodiscard]] Error RegisterEnabledJobs(const Context& ctx);

  // Stops new runs and waits up to 10 seconds for runs in progress; their records stay
  // "running" if they are cut off later. Returns the scheduler's time-out error then.
  [[nodiscard]] Error Shutdown();

 private:
  // What a run needs; shared by every task so that runs outlive the service safely.
  struct Deps;

  Error registerJob(const Context& ctx, const model::JobConfig& job);
  Error recordNextRun(const Context& ctx, const model::JobConfig& job, cron::TaskId id);
  cron::Task taskFor(const model::JobConfig& job) const;
  // One due run: creates the "schedule" execution, runs the handler through the executor,
  // flushes the log, writes the job's run state, then completes the execution. An exception
  // escaping the handler passes through and leaves the record "running".
  static void runScheduledJob(const Deps& deps, const Context& ctx, const model::JobConfig& job);

  std::shared_ptr<cron::Scheduler> scheduler_;
  std::shared_ptr<const Deps> deps_;
};

std::shared_ptr<Service> NewService(std::shared_ptr<cron::Scheduler> scheduler,
                                    std::shared_ptr<JobConfigStore> job_config_store,
                                    std::shared_ptr<JobExecutionStore> execution_store,
                                    std::shared_ptr<const executor::Service> executor,
                                    jobdef::Runtime runtime,
                                    std::shared_ptr<cron::Clock> clock = nullptr);

}  // namespace sc::scheduler
