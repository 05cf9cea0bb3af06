// Heartbeats of the worker and api instances, and the mending of runs that a stopped instance
// left "running".
//
// Every start of a program is an instance of its own: its runner id is its configured name (the
// WORKER_ID or API_ID setting) and a fresh start id, "<name>@<start id>", so an api and a worker
// never share one, and the previous life of a program started again under the same name goes
// stale like any stopped instance. The executions an instance creates carry its runner id.
//
// Every instance writes a heartbeat of its own (`Beat`) every `every`, stamped with the
// database server's clock, so that the hosts' clocks do not matter; one whose heartbeat is older
// than three of its intervals, by the server's clock, has stopped. A live worker marks the
// "running" records of a stopped instance failed with a message saying the instance stopped
// (`SweepStopped`), then marks the instance swept so that it is not looked at again. It does so
// only once its own beats have been succeeding, without a gap, for longer than the stopped
// instance's bound: after a stall of the database (or of this process) that nobody could beat
// through, every instance first gets the time to beat again. `SweepOwnPast` does the same at a
// start for what the earlier lives of the same name and kind left. Records that carry no runner
// id are never touched. A record marked failed that is its job's newest run also gives the job
// its last status and run time, as the run's own end would have. Each record's alert is written
// (`on_cut_off`) before the record is marked, so that no kill in between loses it.
//
// Safe for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "internal/store/model/job_execution.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/log/log.h"

namespace sc::mongo {
class JobConfigStore;       // internal/store/mongo/job_config_store.h
class JobExecutionStore;    // internal/store/mongo/job_execution_store.h
class WorkerRegistryStore;  // internal/store/mongo/worker_registry_store.h
}  // namespace sc::mongo

namespace sc::instance {

// The default id of an instance: host name and process id, "host:1234".
std::string DefaultInstanceID();

class Liveness {
 public:
  // Records cut off per store round trip while sweeping.
  static constexpr int64_t kBatch = 100;

  struct Options {
    std::string id;    // the configured name
    std::string kind;  // "worker" or "api"
    absl::Duration every = absl::Seconds(10);
    std::function<absl::Time()> clock = [] { return absl::Now(); };
    std::shared_ptr<log::Logger> logger;  // may be null
    // Told the operation ("heartbeat", "sweep") of each store call that failed; may be empty.
    std::function<void(const std::string& operation)> on_store_error;
    std::string zone;  // a worker's cron zone, published with each beat; empty for none
    // Told, after each beat that succeeded, how far the server's clock is ahead of `clock`: the
    // beat's server time less the middle of the round trip that wrote it. May be empty.
    std::function<void(absl::Duration offset)> on_server_offset;
    // Told each record of a stopped instance that this instance is about to mark failed, as it
    // will be marked (its alert), before it is written: an alert written here is never lost to a
    // kill between the two. An error leaves the record, and its instance, for a later sweep.
    std::function<Error(const Context& ctx, const model::JobExecution& exec)> on_cut_off;
  };

  // `jobs` may be null: the jobs' last status is then left alone.
  Liveness(Options options, std::shared_ptr<const mongo::WorkerRegistryStore> registry,
           std::shared_ptr<const mongo::JobExecutionStore> executions,
           std::shared_ptr<const mongo::JobConfigStore> jobs = nullptr);

  // The runner id of this start, "<name>@<start id>": on the heartbeat, the executions and the
  // claims of this instance.
  const std::string& id() const { return runner_; }
  // The configured name.
  const std::string& name() const { return opts_.id; }
  // How often this instance beats.
  absl::Duration every() const { return opts_.every; }
  // How old a heartbeat gets before its instance counts as stopped: three intervals.
  absl::Duration staleAfter() const { return opts_.every * 3; }

  // Writes this instance's heartbeat; returns the server's time of it. A success follows on from
  // the previous one when it comes less than `staleAfter()` after it, by the server's clock;
  // a failure or a longer gap starts the run of successes again.
  Result<absl::Time> Beat(const Context& ctx) const;
  // Since when, by the server's clock, this instance's beats have been succeeding without a gap;
  // none before the first success and after a failure.
  std::optional<absl::Time> BeatingSince() const;
  // At a start, before any run: marks failed the records still "running" under the earlier
  // starts of this instance's name and kind (a worker also those under the bare name, from
  // before runner ids carried a start id), and marks those starts swept. Returns how many.
  Result<int64_t> SweepOwnPast(const Context& ctx) const;
  // Marks failed the "running" records of every other instance whose heartbeat is stale at
  // `now` (the server's time), and marks those instances swept; an instance whose bound is not
  // shorter than `now - beating_since` is left for later. Returns how many records. Goes on past
  // an instance whose records fail to update, and returns the first error after the others are
  // done.
  Result<int64_t> SweepStopped(const Context& ctx, absl::Time now,
                               absl::Time beating_since = absl::InfinitePast()) const;
  // Whether the instance `runner` has stopped, by the rule of the sweep (its heartbeat older
  // than its bound, or its document swept or gone), judged by the server's clock as this
  // instance's last beat read it; false when that cannot be told (no beat of this instance yet,
  // or a record that names no runner).
  Result<bool> RunnerGone(const Context& ctx, const std::string& runner) const;
  // Deletes the documents of instances swept and silent for longer than `age`, in batches.
  Result<int64_t> ForgetSwept(const Context& ctx, absl::Time now, absl::Duration age) const;

  // The beat and, when `sweep` and the beat succeeded, a sweep of stopped instances at the
  // beat's time, errors logged: one round of the periodic chore.
  void Round(const Context& ctx, bool sweep) const;

 private:
  // Marks `runner`'s runs failed, each told to `on_cut_off` first.
  Result<int64_t> CutOff(const Context& ctx, const std::string& runner, absl::Time last_alive,
                         const std::string& message) const;
  void StoreError(const char* op, const char* msg, const Error& err) const;

  const Options opts_;
  const std::string runner_;
  const absl::Time started_;
  mutable std::mutex mu_;
  mutable std::optional<absl::Time> beating_since_;  // guarded by mu_
  mutable absl::Time last_beat_;                     // guarded by mu_
  // This host's clock at the last beat: with `last_beat_`, the server's time now.
  mutable absl::Time last_beat_local_;  // guarded by mu_
  const std::shared_ptr<const mongo::WorkerRegistryStore> registry_;
  const std::shared_ptr<const mongo::JobExecutionStore> executions_;
  const std::shared_ptr<const mongo::JobConfigStore> jobs_;
};

// The liveness of one program instance from its settings: `kind` "worker" or "api", `id` the
// WORKER_ID or API_ID setting (empty: DefaultInstanceID()), `every` the HEARTBEAT_INTERVAL.
Liveness::Options LivenessOptionsFor(const std::string& kind, const std::string& id,
                                     absl::Duration every, std::shared_ptr<log::Logger> logger);

}  // namespace sc::instance
