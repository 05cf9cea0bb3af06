#include "cmd/worker/worker.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "internal/alerts/alert_service.h"
#include "internal/executor/service.h"
#include "internal/instance/liveness.h"
#include "internal/instance/periodic.h"
#include "internal/jobdef/loader.h"
#include "internal/jobdef/registry.h"
#include "internal/scheduler/cluster_zone.h"
#include "internal/scheduler/service.h"
#include "internal/scheduler/worker_metrics.h"
#include "internal/startup/startup.h"
#include "internal/store/mongo/client.h"
#include "internal/store/mongo/job_config_changes.h"
#include "internal/store/mongo/job_config_store.h"
#include "internal/store/mongo/job_execution_store.h"
#include "internal/store/mongo/run_claim_store.h"
#include "internal/store/mongo/worker_registry_store.h"
#include "pkg/config/config.h"
#include "pkg/cron/offset_clock.h"
#include "pkg/cron/scheduler.h"
#include "pkg/log/log.h"

namespace sc::worker {

void ServeHealth(const HttpRequest& request, HttpResponder responder) {
  // Paths compare in their decoded form, as clients may escape any character.
  std::optional<std::string> path = UnescapePath(request.path);
  if (path && (*path == "/healthz" || *path == "/readyz")) {
    responder.headers().Set("Content-Type", "text/plain; charset=utf-8");
    responder.Send(200, "ok");
    return;
  }
  responder.Send(404);
}

// The service, for reports that may come before it exists or after it is gone.
class ServiceRef {
 public:
  void Set(const std::shared_ptr<scheduler::Service>& service) {
    std::lock_guard<std::mutex> lock(mu_);
    service_ = service;
  }
  std::optional<model::JobConfig> JobOf(cron::TaskId id) const {
    std::shared_ptr<scheduler::Service> service;
    {
      std::lock_guard<std::mutex> lock(mu_);
      service = service_.lock();
    }
    return service ? service->JobOfTask(id) : std::nullopt;
  }

 private:
  mutable std::mutex mu_;
  std::weak_ptr<scheduler::Service> service_;  // guarded by mu_
};

HttpHandler HealthHandler(std::shared_ptr<const metrics::Registry> registry,
                          std::function<void()> refresh) {
  return [registry = std::move(registry), refresh = std::move(refresh)](HttpRequest& request,
                                                                        HttpResponder responder) {
    std::optional<std::string> path = UnescapePath(request.path);
    if (registry && path && *path == "/metrics") {
      if (refresh) refresh();
      responder.headers().Set("Content-Type", std::string(metrics::kContentType));
      responder.Send(200, registry->Expose());
      return;
    }
    ServeHealth(request, std::move(responder));
  };
}

HttpServerOptions HealthServerOptions(uint16_t port) {
  HttpServerOptions options;
  options.port = port;
  options.io_threads = 1;
  options.request_read_timeout = absl::Seconds(5);
  // A prober that keeps its connection between probes sends one well within this; a connection
  // left behind does not hold a place for ever.
  options.idle_timeout = absl::Seconds(60);
  return options;
}

namespace {

// The health server on a thread of its own. Stopping is safe at any time, also before the
// thread got to start the server or after the server failed to start.
class HealthServer {
 public:
  HealthServer(int64_t port, std::shared_ptr<log::Logger> logger, HttpHandler handler)
      : port_(port),
        addr_(":" + std::to_string(port)),
        logger_(std::move(logger)),
        handler_(std::move(handler)) {}
  ~HealthServer() { (void)Stop(absl::Seconds(5)); }

  const std::string& addr() const { return addr_; }

  void Start() {
    thread_ = std::thread([this] { Serve(); });
  }

  // Stops listening and lets requests in flight finish within `timeout`; then joins the thread.
  Error Stop(absl::Duration timeout) {
    Error err;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      if (server_) err = server_->Shutdown(timeout);
    }
    if (thread_.joinable()) thread_.join();
    return err;
  }

 private:
  void Serve() {
    logger_->Info("scheduler worker health server starting", {{"addr", addr_}});
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
      if (port_ < 0 || port_ > 65535) {
        logger_->Error("scheduler worker health server stopped",
                       {{"error", absl::StrFormat("listen tcp: address %d: invalid port", port_)}});
        return;
      }
      auto server =
          std::make_unique<HttpServer>(HealthServerOptions(static_cast<uint16_t>(port_)), handler_);
      if (Error err = server->Start()) {
        logger_->Error("scheduler worker health server stopped", {{"error", err}});
        return;
      }
      server_ = std::move(server);
    }
    // Returns once Stop has shut the server down.
    server_->Wait();
  }

  const int64_t port_;
  const std::string addr_;
  std::shared_ptr<log::Logger> logger_;
  const HttpHandler handler_;
  std::thread thread_;
  std::mutex mu_;
  bool stopping_ = false;               // guarded by mu_
  std::unique_ptr<HttpServer> server_;  // set once under mu_, before Serve waits on it
};

// How often a cluster member reloads the jobs when no reload interval is set.
constexpr absl::Duration kClusterReloadInterval = absl::Seconds(10);

// How long claims are kept, and how often the old ones are looked for.
constexpr absl::Duration kClaimAge = absl::Hours(24);
constexpr absl::Duration kHousekeepingEvery = absl::Hours(1);
constexpr int64_t kClaimBatch = 500;

// Deletes the claims due more than a day ago, in bounded batches.
Result<int64_t> DeleteOldClaims(const Context& ctx, const mongo::RunClaimStore& claims,
                                absl::Time now) {
  int64_t total = 0;
  for (;;) {
    auto n = claims.DeleteDueBefore(ctx, now - kClaimAge, kClaimBatch);
    if (!n.ok()) return n.error();
    total += *n;
    if (*n < kClaimBatch) return total;
  }
}

// Whether this worker may join the cluster: every live worker reads cron expressions in a zone
// with the rules of `own`. A refusal is logged as an error naming both zones and the other
// worker, as is a zone that other workers could not compare and a registry that cannot be read.
bool JoinsInOneZone(const mongo::WorkerRegistryStore& registry, const scheduler::CronZone& own,
                    const std::string& self, absl::Time now, log::Logger& logger) {
  if (own.name.empty()) {
    logger.Error("cron zone has no name that other workers can load: set CRON_TIMEZONE",
                 {{"zone", own.zone.name()}});
    return false;
  }
  auto records = registry.ListUnswept(Context::Background());
  if (!records.ok()) {
    logger.Error("reading the cluster's workers failed", {{"error", records.error()}});
    return false;
  }
  std::optional<scheduler::ZoneConflict> conflict =
      scheduler::FindZoneConflict(own.zone, self, *records, now);
  if (!conflict) return true;
  logger.Error(conflict->unreadable ? "cron zone of a live worker does not load here: not starting"
                                    : "cron zone differs from a live worker's: not starting",
               {{"zone", own.name},
                {"otherZone", conflict->zone},
                {"otherWorker", conflict->worker},
                {"hint", "give every worker of the cluster the same CRON_TIMEZONE"}});
  return false;
}

// Sets the offset of the worker's clock to the server's from each heartbeat; logs it at the first
// beat and whenever it has moved by a second or more since it was last logged.
std::function<void(absl::Duration)> ServerOffsetSetter(std::shared_ptr<cron::OffsetClock> clock,
                                                       std::shared_ptr<log::Logger> logger) {
  struct Logged {
    std::mutex mu;
    std::optional<absl::Duration> offset;  // guarded by mu
  };
  return [clock = std::move(clock), logger = std::move(logger),
          logged = std::make_shared<Logged>()](absl::Duration offset) {
    clock->SetOffset(offset);
    std::lock_guard<std::mutex> lock(logged->mu);
    if (logged->offset && absl::AbsDuration(offset - *logged->offset) < absl::Seconds(1)) return;
    logged->offset = offset;
    logger->Info("clock offset to the database server",
                 {{"offset", absl::FormatDuration(absl::Trunc(offset, absl::Milliseconds(1)))}});
  };
}

}  // namespace

int Main() {
  startup::Program program({.kind = "worker",
                            .id = &config::Config::worker_id,
                            .warned_settings = {{"HEARTBEAT_INTERVAL", ""},
                                                {"WORKER_RELOAD_INTERVAL", ""},
                                                {"EXECUTION_RETENTION", "keeping every record"},
                                                {"WORKER_MAX_CONCURRENT_RUNS", ""}}});
  const config::Config& cfg = program.cfg();
  const std::shared_ptr<log::Logger>& logger = program.logger();
  const std::shared_ptr<const jobdef::Registry>& registry = program.registry();

  if (!program.LoadCronZone()) return 1;
  const scheduler::CronZone& cron_zone = program.cron_zone();

  if (!program.Connect()) return 1;
  mongo::Databases& dbs = program.dbs();

  auto job_store = mongo::NewJobConfigStore(dbs.meta_db);
  if (!program.SyncJobConfigs(*job_store)) return 1;

  jobdef::Runtime runtime{cfg, logger, dbs.meta_db, dbs.business_db, nullptr};
  std::shared_ptr<const executor::Service> executor = executor::NewService(registry, runtime);

  std::shared_ptr<metrics::Registry> metrics_registry;
  std::shared_ptr<scheduler::WorkerMetrics> worker_metrics;
  if (cfg.metrics_enabled) {
    metrics_registry = std::make_shared<metrics::Registry>();
    worker_metrics = std::make_shared<scheduler::WorkerMetrics>(*metrics_registry);
  }

  // The service is made after the scheduler, whose reports of skipped runs name its jobs.
  auto service_ref = std::make_shared<ServiceRef>();
  std::shared_ptr<cron::Scheduler> cron_scheduler;
  // Due times are the database server's: every member of a cluster fires by one clock, whatever
  // its host's says. The offset is learned at each heartbeat, the first before any job is
  // registered.
  auto server_clock = std::make_shared<cron::OffsetClock>();
  try {
    cron::SchedulerOptions sched_opts;
    sched_opts.clock = server_clock;
    sched_opts.max_concurrent_runs = cfg.worker_max_concurrent_runs;
    sched_opts.on_run_skipped = [logger, worker_metrics, service_ref](
                                    cron::TaskId id, absl::Time due, std::string_view why) {
      if (worker_metrics) worker_metrics->RunSkipped();
      const std::optional<model::JobConfig> job = service_ref->JobOf(id);
      logger->Warn("scheduled run skipped: every run thread was busy",
                   {{"jobID", job ? job->id.Hex() : std::string()},
                    {"name", job ? job->name : std::string()},
                    {"dueAt", due},
                    {"reason", why}});
    };
    cron_scheduler = std::make_shared<cron::Scheduler>(std::move(sched_opts));
  } catch (const std::exception& e) {
    logger->Error("scheduler worker init scheduler failed", {{"error", e.what()}});
    return 1;
  }

  auto execution_store = mongo::NewJobExecutionStore(dbs.meta_db);

  // The heartbeat: this worker's id is on every execution it records, and the runs that a
  // stopped worker (or api) left "running" are marked failed by the live ones.
  // Every run's alert is in the outbox before its outcome; any live instance delivers it.
  alerts::AlertService alerting(dbs.meta_db, job_store, logger, metrics_registry.get());
  instance::Liveness::Options live_opts = program.LivenessOptions();
  live_opts.on_cut_off = alerting.CutOffHook();
  if (worker_metrics) {
    live_opts.on_store_error = [worker_metrics](const std::string& op) {
      worker_metrics->StoreError(op);
    };
  }
  live_opts.zone = cron_zone.name;
  live_opts.on_server_offset = ServerOffsetSetter(server_clock, logger);
  auto registry_store = mongo::NewWorkerRegistryStore(dbs.meta_db);
  std::shared_ptr<instance::Liveness> liveness = program.Register(
      live_opts, registry_store, execution_store, job_store,
      [&](const instance::Liveness& self, std::optional<absl::Time> beat) {
        // The others' heartbeats are judged by the server's clock, which the beat has just read.
        if (!cfg.worker_cluster || JoinsInOneZone(*registry_store, cron_zone, self.name(),
                                                  beat ? *beat : absl::Now(), *logger)) {
          return true;
        }
        // A worker refused leaves no live record that would stand in the way of the next one.
        if (beat) (void)registry_store->MarkSwept(Context::Background(), self.id(), *beat);
        return false;
      });
  if (!liveness) return 1;

  startup::FollowedRunLimits run_limits = program.FollowRunLimits();
  scheduler::ServiceOptions options;
  options.before_outcome = alerting.OutcomeHook();
  options.runner_id = liveness->id();
  options.run_limits = run_limits.limits;
  auto runs = std::make_shared<executor::RunRegistry>();
  options.runs = runs;
  options.runner_gone = [liveness](const Context& ctx, const std::string& runner) {
    return liveness->RunnerGone(ctx, runner);
  };
  options.metrics = worker_metrics;
  // Without the setting, cron expressions are read in the local zone at each parse, as ever.
  if (!cfg.cron_timezone.empty()) options.cron_zone = cron_zone.zone;
  std::shared_ptr<mongo::RunClaimStore> claims;
  if (cfg.worker_cluster) {
    claims = mongo::NewRunClaimStore(dbs.meta_db);
    options.claims = claims;
  }
  std::optional<absl::Duration> reload = cfg.worker_reload_interval;
  if (cfg.worker_cluster && !reload) {
    // A member that read the jobs only at its start would go on firing a job that the others
    // have stopped, or on its old schedule: in a cluster every member follows the changes.
    reload = kClusterReloadInterval;
    logger->Info("worker reload interval set by cluster mode",
                 {{"interval", absl::FormatDuration(*reload)}});
  }
  if (reload) {
    options.changes = mongo::NewJobConfigChanges(dbs.meta_db);
  }
  std::shared_ptr<scheduler::Service> service = scheduler::NewService(
      cron_scheduler, job_store, execution_store, executor, runtime, server_clock, options);
  service_ref->Set(service);

  HealthServer health(cfg.worker_http_port, logger,
                      metrics_registry
                          ? HealthHandler(metrics_registry,
                                          [worker_metrics, cron_scheduler] {
                                            worker_metrics->SetQueued(cron_scheduler->QueuedRuns());
                                          })
                          : HttpHandler([](HttpRequest& request, HttpResponder responder) {
                              ServeHealth(request, std::move(responder));
                            }));
  health.Start();
  logger->Info("scheduler worker starting",
               {{"db", cfg.scheduler_mongo_database}, {"healthAddr", health.addr()}});
  if (cfg.worker_cluster) {
    logger->Info("worker cluster mode",
                 {{"workerID", liveness->id()}, {"cronZone", cron_zone.name}});
  }

  if (Error err = service->RegisterEnabledJobs(Context::Background())) {
    logger->Error("scheduler worker register jobs failed", {{"error", err}});
    return 1;
  }
  logger->Info("scheduler worker jobs registered");
  if (reload) service->StartReloading(*reload);

  // Heartbeat and sweep at once, then every interval.
  std::unique_ptr<instance::Periodic> beating = startup::Program::StartBeating(liveness, true);
  std::unique_ptr<instance::Periodic> stop_polling =
      program.StartStopPolling(runs, execution_store, [worker_metrics] {
        if (worker_metrics) worker_metrics->StoreError("stop_poll");
      });
  // Old claims and long-gone instances, at start and then hourly.
  instance::Periodic housekeeping(kHousekeepingEvery, [&](const Context& ctx) {
    if (claims) {
      if (auto n = DeleteOldClaims(ctx, *claims, absl::Now()); !n.ok()) {
        if (!n.error().Is(kCanceled)) {
          if (worker_metrics) worker_metrics->StoreError("cleanup");
          logger->Error("deleting old run claims failed", {{"error", n.error()}});
        }
      } else if (*n > 0) {
        logger->Info("old run claims deleted", {{"count", *n}});
      }
    }
    if (auto n = liveness->ForgetSwept(ctx, absl::Now(), kClaimAge); !n.ok()) {
      if (!n.error().Is(kCanceled)) {
        if (worker_metrics) worker_metrics->StoreError("cleanup");
        logger->Error("deleting stopped instances failed", {{"error", n.error()}});
      }
    }
  });

  std::shared_ptr<startup::Retention> retention =
      program.RetentionOf(jobdef::LogCollector::kLogDir, execution_store);
  if (retention) retention->Start();
  alerting.Start();

  startup::WaitForStopSignal();

  if (retention) retention->Stop();
  alerting.Stop();
  housekeeping.Stop();
  Error stopped = service->Shutdown();
  stop_polling->Stop();
  // The heartbeat goes on while runs still finish, so that no one takes them for cut off.
  beating->Stop();
  if (run_limits.reading) run_limits.reading->Stop();
  if (stopped) logger->Error("scheduler worker shutdown failed", {{"error", stopped}});
  if (Error err = health.Stop(absl::Seconds(5))) {
    logger->Error("scheduler worker health server shutdown failed", {{"error", err}});
  }
  mongo::Disconnect(dbs);
  if (stopped.Is(cron::kShutdownTimedOut)) {
    // Runs still go on, on threads that use the logger, the pools and the driver: returning from
    // main would run the static destructors under them. End here instead.
    std::fflush(stdout);
    std::_Exit(0);
  }
  return 0;
}

}  // namespace sc::worker
