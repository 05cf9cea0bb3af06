#include "cmd/api/api.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "absl/strings/str_format.h"
#include "internal/alerts/alert_service.h"
#include "internal/api/router/account_loader.h"
#include "internal/api/router/router.h"
#include "internal/console/console.h"
#include "internal/executor/detached_runs.h"
#include "internal/executor/service.h"
#include "internal/instance/liveness.h"
#include "internal/instance/periodic.h"
#include "internal/jobdef/loader.h"
#include "internal/jobdef/registry.h"
#include "internal/startup/settings.h"
#include "internal/startup/startup.h"
#include "internal/store/mongo/admin_profile_store.h"
#include "internal/store/mongo/admin_user_store.h"
#include "internal/store/mongo/audit_store.h"
#include "internal/store/mongo/global_config_store.h"
#include "internal/store/mongo/job_config_store.h"
#include "internal/store/mongo/job_execution_store.h"
#include "internal/store/mongo/system_config_store.h"
#include "internal/store/mongo/worker_registry_store.h"
#include "pkg/auth/access_guard.h"
#include "pkg/auth/role.h"
#include "pkg/auth/token.h"
#include "pkg/httpserver/http_server.h"
#include "pkg/metrics/metrics.h"
#include "pkg/redis/client.h"

namespace sc::api {

namespace {

constexpr absl::Duration kAccessLogFlushEvery = absl::Milliseconds(100);
// How long the stop waits for the runs that outlive their requests.
constexpr absl::Duration kDetachedRunsWait = absl::Seconds(5);
// The audit trail's prune: entries per delete, and how often it looks.
constexpr int64_t kAuditPruneBatch = 500;
constexpr int64_t kAuditPruneBatchesPerPass = 1000;
constexpr absl::Duration kAuditPruneEvery = absl::Hours(1);

// The stores and executor that the router needs, built from the connections.
struct Built {
  std::shared_ptr<mongo::JobConfigStore> jobs;
  std::shared_ptr<mongo::AdminUserStore> users;
  router::RouterDeps deps;
};

Built BuildDeps(const config::Config& cfg, std::shared_ptr<log::Logger> logger,
                const mongo::Databases& dbs, std::shared_ptr<redis::Client> redis,
                const std::shared_ptr<const jobdef::Registry>& registry) {
  Built b;
  b.jobs = mongo::NewJobConfigStore(dbs.meta_db);
  jobdef::Runtime runtime{cfg, logger, dbs.meta_db, dbs.business_db, std::move(redis)};
  router::RouterDeps& d = b.deps;
  d.registry = registry;
  d.executor = executor::NewService(registry, std::move(runtime));
  d.job_config_store = b.jobs;
  d.execution_store = mongo::NewJobExecutionStore(dbs.meta_db);
  d.profile_store = mongo::NewAdminProfileStore(dbs.meta_db, cfg.default_admin_password);
  b.users = mongo::NewAdminUserStore(dbs.meta_db, cfg.default_admin_password);
  d.admin_user_store = b.users;
  d.config_store = mongo::NewSystemConfigStore(dbs.meta_db);
  d.global_config_store = mongo::NewGlobalConfigStore(dbs.meta_db);
  d.audit_trail = mongo::NewAuditStore(dbs.meta_db);
  d.default_admin_password = cfg.default_admin_password;
  d.min_password_length = cfg.min_password_length;
  d.logger = std::move(logger);
  return b;
}

// Adds the access guard; warnings about the token settings go to the logger.
Error AddAccessGuard(const config::Config& cfg, router::RouterDeps& d) {
  auto signer = auth::NewTokenSigner(startup::TokenOptionsFor(cfg));
  if (!signer.ok()) return signer.error();
  if (signer->random_secret) {
    d.logger->Warn("admin token secret not set, using a random one: tokens end with this process");
  }
  if (cfg.default_admin_password == config::kBuiltinAdminPassword) {
    d.logger->Warn(
        "default admin password in force: set DEFAULT_ADMIN_PASSWORD before exposing the api");
  }
  d.access = std::make_shared<auth::AccessGuard>(
      signer->signer, router::NewAccountLoader(d.profile_store, d.admin_user_store));
  return Error();
}

// One warning for each admin user whose stored role names none of the roles: the access guard
// reads it as a viewer, which its owner may not expect. A store that cannot be read is warned
// about too, and the start goes on.
void WarnAboutUnknownRoles(const mongo::AdminUserStore& users, log::Logger& logger) {
  auto stored = users.ListStored(Context());
  if (!stored.ok()) {
    logger.Warn("admin users' roles not checked", {{"error", stored.error()}});
    return;
  }
  for (const model::AdminUser& user : *stored) {
    bool known = false;
    (void)auth::RoleFromText(user.role, &known);
    if (known) continue;
    logger.Warn("admin user role not known: read as viewer",
                {{"account", user.account}, {"id", user.id.Hex()}, {"role", user.role}});
  }
}

// The audit trail's entries older than the retention age (EXECUTION_RETENTION), deleted at start
// and then hourly in batches, oldest first; each api instance does it (the deletes of two meet
// no harm). Null without the setting: the trail keeps everything.
std::unique_ptr<instance::Periodic> PruneAuditTrail(const std::optional<absl::Duration>& keep,
                                                    std::shared_ptr<const store::AuditTrail> trail,
                                                    std::shared_ptr<log::Logger> logger) {
  if (!keep) return nullptr;
  return std::make_unique<instance::Periodic>(
      kAuditPruneEvery,
      [keep = *keep, trail = std::move(trail), logger = std::move(logger)](const Context& ctx) {
        const absl::Time cutoff = absl::Now() - keep;
        int64_t deleted = 0;
        // What one pass leaves, the next takes.
        for (int64_t i = 0; i < kAuditPruneBatchesPerPass; ++i) {
          auto batch = trail->DeleteBefore(ctx, cutoff, kAuditPruneBatch);
          if (!batch.ok()) {
            logger->Warn("audit trail prune failed", {{"error", batch.error()}});
            return;
          }
          deleted += *batch;
          if (*batch < kAuditPruneBatch) break;
        }
        if (deleted > 0) logger->Info("audit trail pruned", {{"deleted", deleted}});
      });
}

// Waits for SIGINT or SIGTERM (blocked in every thread, so only this one takes them), then stops
// the log retention, closes the connections and ends the process without waiting for requests in
// progress.
void SignalTask(sigset_t signals, const std::shared_ptr<redis::Client>& redis, mongo::Databases dbs,
                const std::shared_ptr<startup::Retention>& retention,
                const std::shared_ptr<const executor::DetachedRuns>& detached,
                const std::shared_ptr<log::Logger>& logger) {
  startup::WaitForBlockedStopSignal(signals);
  // Runs that outlive their requests are cancelled and given a moment to record how they ended;
  // one still going after it stays "running" until liveness marks it.
  if (!detached->Stop(kDetachedRunsWait)) {
    logger->Warn("detached runs still going at the stop",
                 {{"waited", absl::FormatDuration(kDetachedRunsWait)}});
  }
  // Its thread is joined here rather than cut off by the exit in the middle of a delete.
  if (retention) retention->Stop();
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
  startup::Program program({.kind = "api",
                            .id = &config::Config::api_id,
                            .warned_settings = {{"ADMIN_TOKEN_TTL", ""},
                                                {"HEARTBEAT_INTERVAL", ""},
                                                {"EXECUTION_RETENTION", "keeping every log file"},
                                                {"API_MAX_HANDLER_THREADS", ""},
                                                {"EXECUTION_TOTAL_CAP", ""},
                                                {"API_MAX_CONNECTIONS_PER_CLIENT", ""},
                                                {"API_HEADER_TIMEOUT", ""},
                                                {"MIN_PASSWORD_LENGTH", ""}},
                            .block_stop_signals = true,
                            // The access log's lines go out together a few times a second rather
                            // than one write each.
                            .log_flush_every = kAccessLogFlushEvery,
                            .redis = true});
  const config::Config& cfg = program.cfg();
  const std::shared_ptr<log::Logger>& logger = program.logger();
  // As Go writes a listen address: the host (bracketed when it is IPv6) and the port.
  const std::string& host = cfg.api_listen_address;
  const std::string addr = absl::StrFormat(
      "%s:%d", host.find(':') != std::string::npos ? "[" + host + "]" : host, cfg.http_port);
  // The schedule preview reads cron expressions in the zone the workers read them in.
  if (!program.LoadCronZone()) return 1;
  if (!program.Connect()) return 1;
  const mongo::Databases& dbs = program.dbs();
  const std::shared_ptr<redis::Client>& redis = program.redis();
  const std::shared_ptr<const jobdef::Registry>& registry = program.registry();

  Built built = BuildDeps(cfg, logger, dbs, redis, registry);
  if (!program.SyncJobConfigs(*built.jobs)) return 1;
  if (Error err = AddAccessGuard(cfg, built.deps)) {
    logger->Error("scheduler api token signer failed", {{"error", err}});
    return 1;
  }
  WarnAboutUnknownRoles(*built.users, *logger);
  std::shared_ptr<metrics::Registry> metrics_registry;
  if (cfg.metrics_enabled) {
    metrics_registry = std::make_shared<metrics::Registry>();
    built.deps.metrics = std::make_shared<router::ApiMetrics>(metrics_registry);
  }
  // Manual runs' alerts are in the outbox before their outcomes; this instance delivers what is
  // due, its own and the workers', until the process ends.
  auto alerting = std::make_shared<alerts::AlertService>(dbs.meta_db, built.jobs, logger,
                                                         metrics_registry.get());
  built.deps.before_outcome = alerting->OutcomeHook();
  built.deps.alert_channels = alerting->channels();
  built.deps.alert_history = alerting->outbox();
  instance::Liveness::Options live_opts = program.LivenessOptions();
  live_opts.on_cut_off = alerting->CutOffHook();
  // The heartbeat of this instance, whose id goes on its manual runs' records: when it stops
  // during a run, a live worker marks the run failed.
  std::shared_ptr<mongo::WorkerRegistryStore> instances =
      mongo::NewWorkerRegistryStore(dbs.meta_db);
  std::shared_ptr<instance::Liveness> liveness =
      program.Register(live_opts, instances, mongo::NewJobExecutionStore(dbs.meta_db), built.jobs);
  built.deps.instance_store = instances;
  built.deps.runner_id = liveness->id();
  auto runs = std::make_shared<executor::RunRegistry>();
  built.deps.runs = runs;
  built.deps.runner_gone = [liveness](const Context& ctx, const std::string& runner) {
    return liveness->RunnerGone(ctx, runner);
  };
  built.deps.cron_zone = program.configured_cron_zone();
  built.deps.cors_origins = cfg.api_cors_origins;
  built.deps.execution_total_cap = static_cast<int64_t>(cfg.execution_total_cap);
  // The full logs of this instance's manual runs are written under its own working directory;
  // no other program sees them, so the api prunes them itself. It deletes no execution records.
  std::shared_ptr<startup::Retention> retention = program.RetentionOf(built.deps.log_dir);
  auto detached = std::make_shared<const executor::DetachedRuns>([logger](std::string_view what) {
    logger->Error("detached run failed", {{"error", std::string(what)}});
  });
  built.deps.detached_runs = detached;
  // Ends with the process, as the heartbeat does.
  startup::FollowedRunLimits run_limits = program.FollowRunLimits();
  built.deps.run_limits = run_limits.limits;
  // Ends with the process, as the heartbeat does.
  std::unique_ptr<instance::Periodic> audit_prune =
      PruneAuditTrail(cfg.execution_retention, built.deps.audit_trail, logger);
  std::shared_ptr<const router::Router> handler = router::NewRouter(std::move(built.deps));

  logger->Info("scheduler api starting", {{"addr", addr}});
  // Started before the signal task exists, which is the one that stops it.
  if (retention) retention->Start();
  std::thread(SignalTask, program.stop_signals(), redis, dbs, retention, detached, logger).detach();
  // Ends with the process, which the signal task ends at once.
  std::unique_ptr<instance::Periodic> beating = startup::Program::StartBeating(liveness, false);
  std::unique_ptr<instance::Periodic> stop_polling =
      program.StartStopPolling(runs, mongo::NewJobExecutionStore(dbs.meta_db));
  alerting->Start();
  // Only the api looks for missed runs: it does so when no worker runs at all.
  alerting->StartEvaluating(built.jobs, mongo::NewJobExecutionStore(dbs.meta_db),
                            program.configured_cron_zone(), logger);

  if (cfg.http_port < 0 || cfg.http_port > 65535) {
    logger->Error(
        "scheduler api stopped",
        {{"error", absl::StrFormat("listen tcp: address %d: invalid port", cfg.http_port)}});
    return 0;
  }
  HttpServerOptions options;
  options.address = cfg.api_listen_address;
  options.port = static_cast<uint16_t>(cfg.http_port);
  // One client cannot hold every connection, nor keep one long with a head it never finishes.
  options.max_connections_per_client = cfg.api_max_connections_per_client;
  options.request_read_timeout = cfg.api_header_timeout;
  options.io_threads = 2;
  options.max_handler_threads = cfg.api_max_handler_threads;
  // A caller without a valid token is refused on the head of its request, before its body.
  options.on_request_head = handler->HeadHook();
  // What needs no store (the handler list for an account whose state is kept, a preflight, a
  // 404) is answered on the network thread, without a hand-over to the handler pool and back.
  options.on_request_inline = handler->InlineHook();
  HttpHandler serve = handler->Handler();
  if (cfg.console_enabled) {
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
