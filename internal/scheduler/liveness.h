// Heartbeats of the worker and api instances, and the mending of runs that a stopped instance
// left "running".
//
// Every instance writes a heartbeat of its own (`Beat`) every `every`; one whose heartbeat is
// older than three of its intervals has stopped. The executions an instance creates carry its
// id, so a live worker can tell which "running" records lost their runner: `SweepStopped` marks
// them failed with a message saying the instance stopped, then marks the instance swept so that
// it is not looked at again. `SweepOwnPast` does the same at a start for the records a previous
// process left under the same id. Records that carry no id are never touched. A record marked
// failed that is its job's newest run also gives the job its last status and run time, as the
// run's own end would have.
//
// `Periodic` runs such chores on a thread of its own. All of it is safe for concurrent use.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "absl/time/time.h"
#include "internal/scheduler/worker_metrics.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/log/log.h"

namespace sc::mongo {
class JobConfigStore;       // internal/store/mongo/job_config_store.h
class JobExecutionStore;    // internal/store/mongo/job_execution_store.h
class WorkerRegistryStore;  // internal/store/mongo/worker_registry_store.h
}  // namespace sc::mongo

namespace sc::scheduler {

// The default id of an instance: host name and process id, "host:1234".
std::string DefaultInstanceID();

// The heartbeat interval of the HEARTBEAT_INTERVAL setting: a positive duration of at least a
// second, or an error.
Result<absl::Duration> ParseHeartbeatInterval(const std::string& text);

class Liveness {
 public:
  // Records cut off per store round trip while sweeping.
  static constexpr int64_t kBatch = 100;

  struct Options {
    std::string id;
    std::string kind;  // "worker" or "api"
    absl::Duration every = absl::Seconds(10);
    std::function<absl::Time()> clock = [] { return absl::Now(); };
    std::shared_ptr<log::Logger> logger;     // may be null
    std::shared_ptr<WorkerMetrics> metrics;  // may be null
    std::string zone;  // a worker's cron zone, published with each beat; empty for none
  };

  // `jobs` may be null: the jobs' last status is then left alone.
  Liveness(Options options, std::shared_ptr<const mongo::WorkerRegistryStore> registry,
           std::shared_ptr<const mongo::JobExecutionStore> executions,
           std::shared_ptr<const mongo::JobConfigStore> jobs = nullptr);

  const std::string& id() const { return opts_.id; }
  // How old a heartbeat gets before its instance counts as stopped: three intervals.
  absl::Duration staleAfter() const { return opts_.every * 3; }

  // Writes this instance's heartbeat.
  Error Beat(const Context& ctx) const;
  // Marks failed the records still "running" under this instance's own id: at a start, before
  // any run, they can only be a previous process's. Returns how many.
  Result<int64_t> SweepOwnPast(const Context& ctx) const;
  // Marks failed the "running" records of every other instance whose heartbeat is stale at
  // `now`, and marks those instances swept. Returns how many records. Goes on past an instance
  // whose records fail to update, and returns the first error after the others are done.
  Result<int64_t> SweepStopped(const Context& ctx, absl::Time now) const;
  // Deletes the documents of instances swept and silent for longer than `age`, in batches.
  Result<int64_t> ForgetSwept(const Context& ctx, absl::Time now, absl::Duration age) const;

  // The beat and, when `sweep`, a sweep of stopped instances, errors logged: one round of the
  // periodic chore.
  void Round(const Context& ctx, bool sweep) const;

 private:
  Result<int64_t> CutOff(const Context& ctx, const std::string& runner, absl::Time last_alive,
                         const std::string& message) const;
  void StoreError(const char* op, const char* msg, const Error& err) const;

  const Options opts_;
  const absl::Time started_;
  const std::shared_ptr<const mongo::WorkerRegistryStore> registry_;
  const std::shared_ptr<const mongo::JobExecutionStore> executions_;
  const std::shared_ptr<const mongo::JobConfigStore> jobs_;
};

// Calls a function every `every` on a thread of its own, the first time at once, until Stop
// (or destruction). Stop cancels the context the function gets and waits for the thread.
class Periodic {
 public:
  Periodic(absl::Duration every, std::function<void(const Context&)> fn);
  ~Periodic() { Stop(); }
  Periodic(const Periodic&) = delete;
  Periodic& operator=(const Periodic&) = delete;
  void Stop();

 private:
  const std::pair<Context, Context::CancelFunc> run_ = Context::WithCancel(Context());
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mu_
  std::thread thread_;
};

// The liveness of one program instance from its settings: `kind` "worker" or "api", `id` the
// WORKER_ID or API_ID setting (empty: DefaultInstanceID()), the interval of HEARTBEAT_INTERVAL
// (a text that is not usable is warned about through `logger` and gives 10 s).
Liveness::Options LivenessOptionsFor(const std::string& kind, const std::string& id,
                                     const std::string& heartbeat_interval,
                                     std::shared_ptr<log::Logger> logger);

}  // namespace sc::scheduler
