#include "cmd/api/api.h"

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "absl/strings/str_format.h"
#include "internal/api/router/account_loader.h"
#include "internal/api/router/router.h"
#include "internal/console/console.h"
#include "internal/executor/service.h"
#include "internal/handlers/builtin.h"
#include "internal/jobdef/loader.h"
#include "internal/jobdef/registry.h"
#include "internal/scheduler/liveness.h"
#include "internal/scheduler/log_retention.h"
#include "internal/store/mongo/admin_profile_store.h"
#include "internal/store/mongo/admin_user_store.h"
#include "internal/store/mongo/global_config_store.h"
#include "internal/store/mongo/job_config_store.h"
#include "internal/store/mongo/job_execution_store.h"
#include "internal/store/mongo/system_config_store.h"
#include "internal/store/mongo/worker_registry_store.h"
#include "pkg/auth/access_guard.h"
#include "pkg/auth/token.h"
#include "pkg/cron/schedule.h"
#include "pkg/httpserver/http_server.h"
#include "pkg/metrics/metrics.h"
#include "pkg/redis/client.h"

namespace sc::api {

namespace {

constexpr absl::Duration kAccessLogFlushEvery = absl::Milliseconds(100);

// The stores and executor that the router needs, built from the connections.
struct Built {
  std::shared_ptr<mongo::JobConfigStore> jobs;
  router::RouterDeps deps;
};

Built BuildDeps(const config::Config& cfg, std::shared_ptr<log::Logger> logger,
                const mongo::Databases& dbs, std::shared_ptr<redis::Client> redis,
                const std::shared_ptr<const jobdef::Registry>& registry) {
  Built b;
  b.jobs = mongo::NewJobConfigStore(dbs.MetaDB);
  jobdef::Runtime runtime{cfg, logger, dbs.MetaDB, dbs.BusinessDB, std::move(redis)};
  router::RouterDeps& d = b.deps;
  d.Registry = registry;
  d.Executor = executor::NewService(registry, std::move(runtime));
  d.JobConfigStore = b.jobs;
  d.ExecutionStore = mongo::NewJobExecutionStore(dbs.MetaDB);
  d.ProfileStore = mongo::NewAdminProfileStore(dbs.MetaDB, cfg.DefaultAdminPassword);
  d.AdminUserStore = mongo::NewAdminUserStore(dbs.MetaDB, cfg.DefaultAdminPassword);
  d.ConfigStore = mongo::NewSystemConfigStore(dbs.MetaDB);
  d.GlobalConfigStore = mongo::NewGlobalConfigStore(dbs.MetaDB);
  d.DefaultAdminPassword = cfg.DefaultAdminPassword;
  d.Logger = std::move(logger);
  return b;
}

// Adds the access guard; warnings about the token settings go to the logger.
Error AddAccessGuard(const config::Config& cfg, router::RouterDeps& d) {
  auto signer = auth::NewTokenSigner(cfg);
  if (!signer.ok()) return signer.error();
  if (signer->randomSecret) {
    d.Logger->Warn("admin token secret not set, using a random one: tokens end with this process");
  }
  if (cfg.DefaultAdminPassword == config::kBuiltinAdminPassword) {
    d.Logger->Warn(
        "default admin password in force: set DEFAULT_ADMIN_PASSWORD before exposing the api");
  }
  if (signer->ttlError) {
    d.Logger->Warn("admin token ttl not usable, using the default",
                   {{"error", signer->ttlError}, {"ttl", "12h"}});
  }
  d.Access = std::make_shared<auth::AccessGuard>(
      signer->signer, router::NewAccountLoader(d.ProfileStore, d.AdminUserStore));
  return Error();
}

// Waits for SIGINT or SIGTERM (blocked in every thread, so only this one takes them), then stops
// the log retention, closes the connections and ends the process without waiting for requests in
// progress.
void SignalTask(sigset_t signals, const std::shared_ptr<redis::Client>& redis, mongo::Databases dbs,
                const std::shared_ptr<scheduler::LogFileRetention>& log_retention,
                const std::shared_ptr<log::Logger>& logger) {
  int sig = 0;
  while (sigwait(&signals, &sig) != 0) {
  }
  // Its thread is joined here rather than cut off by the exit in the middle of a delete.
  if (log_retention) log_retention->Stop();
  // Neither close waits for anything, so the stop needs no deadline of its own; errors of
  // either would change nothing.
  redis->Close();
  mongo::Disconnect(dbs);
  logger->Flush();  // the access lines still held
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace

int Main() {
  // A peer that closes its socket early (a client aborting a download, a dropped database or
  // cache connection) must fail that one write, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  config::Config cfg = config::Load();
  std::shared_ptr<log::Logger> logger = log::New();
  const std::string addr = absl::StrFormat(":%d", cfg.HTTPPort);
  std::shared_ptr<const jobdef::Registry> registry = jobdef::NewRegistry(handlers::Builtin());
  // The schedule preview reads cron expressions in the zone the workers read them in.
  std::optional<absl::TimeZone> cron_zone;
  if (!cfg.CronTimezone.empty()) {
    Result<absl::TimeZone> zone = cron::LoadZone(cfg.CronTimezone);
    if (!zone.ok()) {
      logger->Error("cron timezone not usable",
                    {{"error", zone.error()}, {"value", cfg.CronTimezone}});
      return 1;
    }
    cron_zone = *zone;
  }

  // Blocked before any thread exists, so that every thread inherits the mask and the signal
  // task alone receives them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // The access log's lines go out together a few times a second rather than one write each.
  logger->StartFlusher(kAccessLogFlushEvery);

  Result<mongo::Databases> dbs = mongo::Connect(Context::Background(), cfg);
  if (!dbs.ok()) {
    logger->Error("scheduler api mongo connect failed", {{"error", dbs.error()}});
    return 1;
  }
  Result<std::shared_ptr<redis::Client>> redis = redis::Connect(Context::Background(), cfg);
  if (!redis.ok()) {
    logger->Error("scheduler api redis connect failed", {{"error", redis.error()}});
    return 1;
  }

  handlers::EnsureIndexes(Context::Background(), cfg, *dbs, *logger);
  Built built = BuildDeps(cfg, logger, *dbs, *redis, registry);
  if (Error err = jobdef::SyncJobConfigs(Context::Background(), jobdef::kJobConfigDir, *built.jobs,
                                         *logger)) {
    logger->Error("sync job configs failed", {{"error", err}});
    return 1;
  }
  if (Error err = AddAccessGuard(cfg, built.deps)) {
    logger->Error("scheduler api token signer failed", {{"error", err}});
    return 1;
  }
  // The heartbeat of this instance, whose id goes on its manual runs' records: when it stops
  // during a run, a live worker marks the run failed.
  scheduler::Liveness::Options live_opts =
      scheduler::LivenessOptionsFor("api", cfg.ApiID, cfg.HeartbeatInterval, logger);
  auto liveness =
      std::make_shared<scheduler::Liveness>(live_opts, mongo::NewWorkerRegistryStore(dbs->MetaDB),
                                            mongo::NewJobExecutionStore(dbs->MetaDB), built.jobs);
  // What an earlier start under the same API_ID left running can only have been cut off.
  if (auto past = liveness->SweepOwnPast(Context::Background()); !past.ok()) {
    logger->Error("marking runs of a previous start failed", {{"error", past.error()}});
  } else if (*past > 0) {
    logger->Warn("runs of a previous start marked failed",
                 {{"runner", liveness->name()}, {"count", *past}});
  }
  if (auto beat = liveness->Beat(Context::Background()); !beat.ok()) {
    logger->Error("heartbeat failed", {{"error", beat.error()}});
  }
  logger->Info("liveness registered",
               {{"runnerId", liveness->id()}, {"name", liveness->name()}, {"kind", "api"}});
  built.deps.RunnerID = liveness->id();
  built.deps.CronZone = cron_zone;
  if (cfg.MetricsEnabled) {
    built.deps.Metrics =
        std::make_shared<router::ApiMetrics>(std::make_shared<metrics::Registry>());
  }
  // The full logs of this instance's manual runs are written under its own working directory;
  // no other program sees them, so the api prunes them itself. It deletes no records.
  std::shared_ptr<scheduler::LogFileRetention> log_retention;
  if (auto keep = scheduler::ParseRetention(cfg.ExecutionRetention); !keep.ok()) {
    // A misread setting must never delete anything.
    logger->Warn("execution retention not usable, keeping every log file",
                 {{"error", keep.error()}, {"retention", cfg.ExecutionRetention}});
  } else if (*keep) {
    log_retention =
        std::make_shared<scheduler::LogFileRetention>(**keep, built.deps.LogDir, logger);
  }
  std::shared_ptr<const router::Router> handler = router::NewRouter(std::move(built.deps));

  logger->Info("scheduler api starting", {{"addr", addr}});
  // Started before the signal task exists, which is the one that stops it.
  if (log_retention) log_retention->Start();
  std::thread(SignalTask, signals, *redis, *dbs, log_retention, logger).detach();
  // Ends with the process, which the signal task ends at once.
  auto beating = std::make_unique<scheduler::Periodic>(
      live_opts.every, [liveness](const Context& ctx) { liveness->Round(ctx, false); });

  if (cfg.HTTPPort < 0 || cfg.HTTPPort > 65535) {
    logger->Error(
        "scheduler api stopped",
        {{"error", absl::StrFormat("listen tcp: address %d: invalid port", cfg.HTTPPort)}});
    return 0;
  }
  HttpServerOptions options;
  options.port = static_cast<uint16_t>(cfg.HTTPPort);
  options.io_threads = 2;
  if (cfg.ApiMaxHandlerThreads > 0) {
    options.max_handler_threads = static_cast<size_t>(cfg.ApiMaxHandlerThreads);
  } else if (cfg.ApiMaxHandlerThreads < 0) {
    options.max_handler_threads = static_cast<size_t>(config::Config{}.ApiMaxHandlerThreads);
    logger->Warn(
        "api max handler threads not usable, using the default",
        {{"value", cfg.ApiMaxHandlerThreads}, {"default", config::Config{}.ApiMaxHandlerThreads}});
  }
  // A caller without a valid token is refused on the head of its request, before its body.
  options.on_request_head = handler->HeadHook();
  // What needs no store (the handler list for an account whose state is kept, a preflight, a
  // 404) is answered on the network thread, without a hand-over to the handler pool and back.
  options.on_request_inline = handler->InlineHook();
  HttpHandler serve = handler->Handler();
  if (cfg.ConsoleEnabled) {
    serve = console::WithConsole(std::move(serve));
    options.on_request_inline = [quick = std::move(options.on_request_inline)](
                                    HttpRequest& request, HttpResponder& responder) {
      return !console::IsConsolePath(request.path) && quick(request, responder);
    };
  }
  HttpServer server(options, std::move(serve));
  if (Error err = server.Start()) {
    logger->Error("scheduler api stopped", {{"error", err}});
    return 0;
  }
  server.Wait();
  return 0;
}

}  // namespace sc::api
