// api: the admin HTTP API.
#include <csignal>

#include "internal/store/mongo/client.h"
#include "pkg/config/config.h"
#include "pkg/log/log.h"
#include "pkg/redis/client.h"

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
    logger->Error("scheduler api mongo connect failed", {{"error", dbs.error()}});
    return 1;
  }
  auto redis = redis::Connect(Context(), cfg);
  if (!redis.ok()) {
    logger->Error("scheduler api redis connect failed", {{"error", redis.error()}});
    return 1;
  }
  int sig = 0;
  sigwait(&signals, &sig);
  (*redis)->Close();
  mongo::Disconnect(*dbs);
  return 0;
}

}  // namespace

int main() { return Run(); }
