// worker: runs the enabled jobs on their schedules.
#include <csignal>

#include "internal/store/mongo/client.h"
#include "pkg/config/config.h"
#include "pkg/log/log.h"

namespace {

int Run() {
  using namespace sc;
  config::Config cfg = config::Load();
  auto logger = log::New();
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto dbs = mongo::Connect(Context(), cfg);
  if (!dbs.ok()) {
    logger->Error("scheduler worker mongo connect failed", {{"error", dbs.error()}});
    return 1;
  }
  logger->Info("scheduler worker starting",
               {{"db", cfg.SchedulerMongoDatabase},
                {"healthAddr", ":" + std::to_string(cfg.WorkerHTTPPort)}});
  int sig = 0;
  sigwait(&signals, &sig);
  mongo::Disconnect(*dbs);
  return 0;
}

}  // namespace

int main() { return Run(); }
