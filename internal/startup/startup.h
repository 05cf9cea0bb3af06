// The start-up that `api` and `worker` share, step by step in the order they take them: the
// settings and their warnings, the cron zone, the stop signals, the connections and indexes, the
// job files, this instance's liveness, its heartbeat and the retention of what it keeps. What
// differs between the two programs is in `ProgramOptions`; what only one of them does stays in
// the program, between the steps.
//
// A step that fails has logged why and returns false; the program then ends with status 1. A
// `Program` belongs to the main thread; what it hands out is safe for concurrent use.
#pragma once

#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "internal/executor/run_limits.h"
#include "internal/executor/run_registry.h"
#include "internal/instance/liveness.h"
#include "internal/instance/log_retention.h"
#include "internal/instance/periodic.h"
#include "internal/instance/record_retention.h"
#include "internal/jobdef/loader.h"
#include "internal/jobdef/registry.h"
#include "internal/scheduler/cluster_zone.h"
#include "internal/store/job_executions.h"
#include "internal/store/mongo/client.h"
#include "pkg/config/config.h"
#include "pkg/log/log.h"
#include "pkg/redis/client.h"

namespace sc::startup {

struct ProgramOptions {
  // "api" or "worker": the kind of its liveness and its name in the records of a failed start
  // ("scheduler api mongo connect failed").
  std::string kind;
  // The setting of the program's configured name (API_ID, WORKER_ID); an empty one names the
  // instance by instance::DefaultInstanceID().
  std::string config::Config::*id = &config::Config::worker_id;
  // The settings the program reads whose unusable texts it warns about, each with the fallback
  // it words for it; an empty one keeps the wording of the loaded settings.
  std::vector<std::pair<std::string, std::string>> warned_settings;
  // SIGINT and SIGTERM blocked in every thread, before the first other thread exists, for a
  // signal task of the program's own that takes them with WaitForBlockedStopSignal.
  bool block_stop_signals = false;
  // How often the logger's buffered records (the access log) go out; zero: no flusher.
  absl::Duration log_flush_every = absl::ZeroDuration();
  // Whether the program uses Redis.
  bool redis = false;
};

// The retention of one instance (EXECUTION_RETENTION): the old files of its log folder and,
// with a store of records, the old finished execution records. Start and Stop are called by the
// owner's thread; Stop may be called more than once.
class Retention {
 public:
  Retention(absl::Duration keep, const std::string& log_dir,
            std::shared_ptr<const mongo::JobExecutionStore> records,
            const std::shared_ptr<log::Logger>& logger);
  void Start();
  // Log files first, then records: the order in which the worker has always stopped them.
  void Stop();

 private:
  std::unique_ptr<instance::RecordRetention> records_;  // may be null
  instance::LogFileRetention log_files_;
};

// The run limits of the global config as a process follows them (APPLY_GLOBAL_CONFIG): read at
// once and then every `kEvery` until `reading` is stopped or destroyed.
struct FollowedRunLimits {
  static constexpr absl::Duration kEvery = absl::Seconds(10);
  std::shared_ptr<executor::RunLimits> limits;  // null without the setting
  std::unique_ptr<instance::Periodic> reading;
};

class Program {
 public:
  // SIGPIPE ignored (a peer that closes its socket early fails that one write, not the
  // process), the settings loaded, the logger made and the warnings of the program's settings
  // logged, the registry of the built-in handlers made.
  explicit Program(ProgramOptions options);

  const config::Config& cfg() const { return cfg_; }
  const std::shared_ptr<log::Logger>& logger() const { return logger_; }
  const std::shared_ptr<const jobdef::Registry>& registry() const { return registry_; }

  // The cron zone of CRON_TIMEZONE (an unusable one is logged as "cron timezone not usable" and
  // fails the start); then the stop signals are blocked and the log flusher started, as asked.
  [[nodiscard]] bool LoadCronZone();
  const scheduler::CronZone& cron_zone() const { return cron_zone_; }
  // The zone of CRON_TIMEZONE; none when the setting is empty (the local zone at each parse).
  std::optional<absl::TimeZone> configured_cron_zone() const;
  // The signals that `block_stop_signals` blocked.
  const sigset_t& stop_signals() const { return stop_signals_; }

  // Connects to MongoDB (and Redis when the program uses it), then creates the indexes.
  [[nodiscard]] bool Connect();
  const mongo::Databases& dbs() const { return dbs_; }
  mongo::Databases& dbs() { return dbs_; }
  const std::shared_ptr<redis::Client>& redis() const { return redis_; }

  // Upserts the job files of jobdef::kJobConfigDir through `upserter`.
  [[nodiscard]] bool SyncJobConfigs(const store::JobConfigUpserter& upserter);

  // The liveness options of this instance: its kind and name, HEARTBEAT_INTERVAL, the logger.
  instance::Liveness::Options LivenessOptions() const;
  // The liveness of this instance from `options` and the stores: the leftovers of the earlier
  // starts of its name marked failed, then its first beat; `admit`, when given, is asked with
  // the liveness and the server's time of that beat (none when it failed) whether the start may
  // go on, and may
  // refuse it (having logged why). Then "liveness registered". Null when refused.
  std::shared_ptr<instance::Liveness> Register(
      instance::Liveness::Options options,
      std::shared_ptr<const mongo::WorkerRegistryStore> registry,
      std::shared_ptr<const mongo::JobExecutionStore> executions,
      std::shared_ptr<const mongo::JobConfigStore> jobs,
      const std::function<bool(const instance::Liveness&, std::optional<absl::Time> beat)>& admit =
          nullptr);

  // The heartbeat (and, with `sweep`, the sweep of stopped instances) at once, then every
  // interval, on a thread of its own until the result is stopped or destroyed.
  static std::unique_ptr<instance::Periodic> StartBeating(
      const std::shared_ptr<instance::Liveness>& liveness, bool sweep);

  // The run limits of the global config when APPLY_GLOBAL_CONFIG is set (after `Connect`); both
  // members null without it.
  FollowedRunLimits FollowRunLimits() const;

  // Polls for stop requests about the runs of `runs` every executor::RunRegistry::kPollEvery,
  // on a thread of its own until the result is stopped or destroyed, and stops those runs; a
  // failed poll is logged as "poll of stop requests failed" and, with `on_store_error`, told.
  std::unique_ptr<instance::Periodic> StartStopPolling(
      std::shared_ptr<executor::RunRegistry> runs,
      std::shared_ptr<const store::JobExecutionStore> executions,
      std::function<void()> on_store_error = nullptr) const;

  // The retention of this instance's log folder `log_dir` (and, with `records`, of the
  // execution records), not started; null without EXECUTION_RETENTION.
  std::shared_ptr<Retention> RetentionOf(
      const std::string& log_dir,
      std::shared_ptr<const mongo::JobExecutionStore> records = nullptr) const;

 private:
  const ProgramOptions opts_;
  const config::Config cfg_;
  const std::shared_ptr<log::Logger> logger_;
  const std::shared_ptr<const jobdef::Registry> registry_;
  scheduler::CronZone cron_zone_;
  sigset_t stop_signals_{};
  mongo::Databases dbs_;
  std::shared_ptr<redis::Client> redis_;
};

// Logs, as warnings, the unusable settings of `cfg` that are among `warned` (ProgramOptions's
// `warned_settings`), in the order of the settings.
void LogSettingWarnings(const config::Config& cfg,
                        const std::vector<std::pair<std::string, std::string>>& warned,
                        log::Logger& logger);

// Waits for SIGINT or SIGTERM that `block_stop_signals` blocked.
void WaitForBlockedStopSignal(const sigset_t& signals);
// Installs handlers for SIGINT and SIGTERM and blocks until the first of the two arrives. Later
// signals only count up the semaphore, which no one waits on any more.
void WaitForStopSignal();

}  // namespace sc::startup
