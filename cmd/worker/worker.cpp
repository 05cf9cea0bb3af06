#include "cmd/worker/worker.h"

#include <semaphore.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "absl/strings/str_format.h"
#include "cmd/worker/retention.h"
#include "internal/executor/service.h"
#include "internal/handlers/builtin.h"
#include "internal/jobdef/loader.h"
#include "internal/jobdef/registry.h"
#include "internal/scheduler/service.h"
#include "internal/store/mongo/client.h"
#include "internal/store/mongo/job_config_store.h"
#include "internal/store/mongo/job_execution_store.h"
#include "pkg/config/config.h"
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

HttpServerOptions HealthServerOptions(uint16_t port) {
  HttpServerOptions options;
  options.port = port;
  options.io_threads = 1;
  options.request_read_timeout = absl::Seconds(5);
  // A health check may keep its connection open between probes for as long as it likes.
  options.idle_timeout = absl::InfiniteDuration();
  return options;
}

namespace {

// SIGINT and SIGTERM reach the main thread through a semaphore: the handler may run on any
// thread and may only do async-signal-safe work, which sem_post is.
sem_t g_stop_signal;

extern "C" void OnStopSignal(int) {
  const int saved = errno;
  sem_post(&g_stop_signal);
  errno = saved;
}

// Installs the handlers and blocks until the first of the two signals arrives. Later signals
// only count up the semaphore, which no one waits on any more.
void WaitForStopSignal() {
  sem_init(&g_stop_signal, 0, 0);
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  while (sem_wait(&g_stop_signal) != 0 && errno == EINTR) {
  }
}

// The health server on a thread of its own. Stopping is safe at any time, also before the
// thread got to start the server or after the server failed to start.
class HealthServer {
 public:
  HealthServer(int64_t port, std::shared_ptr<log::Logger> logger)
      : port_(port), addr_(":" + std::to_string(port)), logger_(std::move(logger)) {}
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
      auto server = std::make_unique<HttpServer>(HealthServerOptions(static_cast<uint16_t>(port_)),
                                                 [](HttpRequest& request, HttpResponder responder) {
                                                   ServeHealth(request, std::move(responder));
                                                 });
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
  std::thread thread_;
  std::mutex mu_;
  bool stopping_ = false;               // guarded by mu_
  std::unique_ptr<HttpServer> server_;  // set once under mu_, before Serve waits on it
};

}  // namespace

int Main() {
  // A peer that closes its socket early must fail that one write, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  config::Config cfg = config::Load();
  std::shared_ptr<log::Logger> logger = log::New();
  std::shared_ptr<const jobdef::Registry> registry = jobdef::NewRegistry(handlers::Builtin());

  Result<mongo::Databases> connected = mongo::Connect(Context::Background(), cfg);
  if (!connected.ok()) {
    logger->Error("scheduler worker mongo connect failed", {{"error", connected.error()}});
    return 1;
  }
  mongo::Databases dbs = std::move(*connected);

  handlers::EnsureIndexes(Context::Background(), cfg, dbs, *logger);
  auto job_store = mongo::NewJobConfigStore(dbs.MetaDB);
  jobdef::UpserterFor<mongo::JobConfigStore> upserter(job_store);
  if (Error err =
          jobdef::SyncJobConfigs(Context::Background(), jobdef::kJobConfigDir, upserter, *logger)) {
    logger->Error("sync job configs failed", {{"error", err}});
    return 1;
  }

  jobdef::Runtime runtime{cfg, logger, dbs.MetaDB, dbs.BusinessDB, nullptr};
  std::shared_ptr<const executor::Service> executor = executor::NewService(registry, runtime);

  std::shared_ptr<cron::Scheduler> cron_scheduler;
  try {
    cron_scheduler = std::make_shared<cron::Scheduler>();
  } catch (const std::exception& e) {
    logger->Error("scheduler worker init scheduler failed", {{"error", e.what()}});
    return 1;
  }

  auto execution_store = mongo::NewJobExecutionStore(dbs.MetaDB);
  std::shared_ptr<scheduler::Service> service = scheduler::NewService(
      cron_scheduler,
      std::make_shared<scheduler::JobConfigStoreFor<mongo::JobConfigStore>>(job_store),
      std::make_shared<scheduler::JobExecutionStoreFor<mongo::JobExecutionStore>>(execution_store),
      executor, runtime);

  HealthServer health(cfg.WorkerHTTPPort, logger);
  health.Start();
  logger->Info("scheduler worker starting",
               {{"db", cfg.SchedulerMongoDatabase}, {"healthAddr", health.addr()}});

  if (Error err = service->RegisterEnabledJobs(Context::Background())) {
    logger->Error("scheduler worker register jobs failed", {{"error", err}});
    return 1;
  }

  std::unique_ptr<Retention> retention;
  if (auto keep = ParseRetention(cfg.ExecutionRetention); !keep.ok()) {
    // A misread setting must never delete anything.
    logger->Warn("execution retention not usable, keeping every record",
                 {{"error", keep.error()}, {"retention", cfg.ExecutionRetention}});
  } else if (*keep) {
    retention = std::make_unique<Retention>(**keep, execution_store,
                                            jobdef::LogCollector::kLogDir, logger);
    retention->Start();
  }

  WaitForStopSignal();

  if (retention) retention->Stop();
  Error stopped = service->Shutdown();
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
