/*
 * Runs the start of a process on one Program whose members fill up step by step: the constructor
 * loads the settings, LoadCronZone settles the zone and signal mask, and Connect opens the
 * databases that later steps draw on. Register yields the liveness that StartBeating drives. The
 * periodic tasks handed out belong to the caller and capture shared pointers, not the Program
 * itself. Waiting for the end takes one of two routes, sigwait for blocked signals or a semaphore
 * posted by a handler.
 */
#include "internal/startup/startup.h"

#include <pthread.h>
#include <semaphore.h>

#include <cerrno>

#include "absl/strings/str_format.h"
#include "internal/handlers/builtin.h"
#include "internal/startup/settings.h"
#include "internal/store/mongo/global_config_store.h"
#include "internal/store/mongo/worker_registry_store.h"
#include "pkg/context/context.h"

namespace sc::startup {
namespace {

// SIGINT and SIGTERM reach the waiting thread through a semaphore: the handler may run on any
// thread and may only do async-signal-safe work, which sem_post is.
sem_t g_stop_signal;

// sem_post may set errno, and the interrupted code may be about to read its own, so the value is
// put back before returning.
extern "C" void OnStopSignal(int) {
  const int saved = errno;
  sem_post(&g_stop_signal);
  errno = saved;
}

}  // namespace

Retention::Retention(absl::Duration keep, const std::string& log_dir,
                     std::shared_ptr<const mongo::JobExecutionStore> records,
                     const std::shared_ptr<log::Logger>& logger)
    : records_(records ? std::make_unique<instance::RecordRetention>(keep, std::move(records),
                                                                     log_dir, logger)
                       : nullptr),
      log_files_(keep, log_dir, logger) {}

void Retention::Start() {
  if (records_) records_->Start();
  // Every old log file of the folder, also those that no record names any more.
  log_files_.Start();
}

void Retention::Stop() {
  log_files_.Stop();
  if (records_) records_->Stop();
}

// Members are initialised in their declared order, so the settings are there for the body. Loading
// runs before the logger exists, which is why unusable settings travel as cfg_.warnings and are
// logged only at the end.
Program::Program(ProgramOptions options)
    : opts_(std::move(options)),
      cfg_([] {
        ::signal(SIGPIPE, SIG_IGN);
        return config::Load();
      }()),
      logger_(log::New()),
      registry_(jobdef::NewRegistry(handlers::Builtin())) {
  LogSettingWarnings(cfg_, opts_.warned_settings, *logger_);
}

// The outer loop runs over the loaded warnings, so their order decides, not that of `warned`. An
// empty fallback logs the warning's own message; otherwise subject and fallback are joined:
// "execution retention" and "keeping every log file" give "execution retention not usable, keeping
// every log file". The attributes are the same either way.
void LogSettingWarnings(const config::Config& cfg,
                        const std::vector<std::pair<std::string, std::string>>& warned,
                        log::Logger& logger) {
  for (const config::Warning& w : cfg.warnings) {
    for (const auto& [variable, fallback] : warned) {
      if (variable != w.variable) continue;
      std::vector<log::Attr> attrs;
      attrs.reserve(w.attrs.size());
      for (const auto& [key, value] : w.attrs) attrs.emplace_back(key, value);
      const std::string message = fallback.empty()
                                      ? w.Message()
                                      : absl::StrFormat("%s not usable, %s", w.subject, fallback);
      logger.Log(log::Level::kWarn, message, attrs);
    }
  }
}

bool Program::LoadCronZone() {
  Result<scheduler::CronZone> zone = scheduler::CronZoneFor(cfg_.cron_timezone);
  if (!zone.ok()) {
    logger_->Error("cron timezone not usable",
                   {{"error", zone.error()}, {"value", cfg_.cron_timezone}});
    return false;
  }
  cron_zone_ = std::move(*zone);
  if (opts_.block_stop_signals) {
    // Before any thread exists, so that every thread inherits the mask and the signal task
    // alone receives them.
    sigemptyset(&stop_signals_);
    sigaddset(&stop_signals_, SIGINT);
    sigaddset(&stop_signals_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals_, nullptr);
  }
  // After the mask, so that a thread started for flushing inherits it.
  if (opts_.log_flush_every > absl::ZeroDuration()) logger_->StartFlusher(opts_.log_flush_every);
  return true;
}

std::optional<absl::TimeZone> Program::configured_cron_zone() const {
  if (cfg_.cron_timezone.empty()) return std::nullopt;
  return cron_zone_.zone;
}

bool Program::Connect() {
  Result<mongo::Databases> dbs = mongo::Connect(Context::Background(), MongoOptionsFor(cfg_));
  if (!dbs.ok()) {
    logger_->Error(absl::StrFormat("scheduler %s mongo connect failed", opts_.kind),
                   {{"error", dbs.error()}});
    return false;
  }
  dbs_ = std::move(*dbs);
  if (opts_.redis) {
    Result<std::shared_ptr<redis::Client>> redis =
        redis::Connect(Context::Background(), RedisOptionsFor(cfg_));
    if (!redis.ok()) {
      logger_->Error(absl::StrFormat("scheduler %s redis connect failed", opts_.kind),
                     {{"error", redis.error()}});
      return false;
    }
    redis_ = std::move(*redis);
  }
  handlers::EnsureIndexes(Context::Background(), cfg_, dbs_, *logger_);
  return true;
}

bool Program::SyncJobConfigs(const store::JobConfigUpserter& upserter) {
  if (Error err = jobdef::SyncJobConfigs(Context::Background(), jobdef::kJobConfigDir, upserter,
                                         *logger_)) {
    logger_->Error("sync job configs failed", {{"error", err}});
    return false;
  }
  return true;
}

instance::Liveness::Options Program::LivenessOptions() const {
  // opts_.id is a pointer to member: it picks which setting of cfg_ holds the name, worker_id
  // unless the program chose another.
  return instance::LivenessOptionsFor(opts_.kind, cfg_.*opts_.id, cfg_.heartbeat_interval, logger_);
}

// A failed sweep or first beat is logged but does not end the start; only `admit` can refuse it,
// and it sees a failed beat as nullopt.
std::shared_ptr<instance::Liveness> Program::Register(
    instance::Liveness::Options options, std::shared_ptr<const mongo::WorkerRegistryStore> registry,
    std::shared_ptr<const mongo::JobExecutionStore> executions,
    std::shared_ptr<const mongo::JobConfigStore> jobs,
    const std::function<bool(const instance::Liveness&, std::optional<absl::Time> beat)>& admit) {
  // Copied first, since `options` is moved from on the next line and the callback is still needed
  // if the beat fails.
  const std::function<void(const std::string&)> store_error = options.on_store_error;
  auto liveness = std::make_shared<instance::Liveness>(std::move(options), std::move(registry),
                                                       std::move(executions), std::move(jobs));
  // What an earlier start under the same name left running can only have been cut off.
  if (auto past = liveness->SweepOwnPast(Context::Background()); !past.ok()) {
    logger_->Error("marking runs of a previous start failed", {{"error", past.error()}});
  } else if (*past > 0) {
    logger_->Warn("runs of a previous start marked failed",
                  {{"runner", liveness->name()}, {"count", *past}});
  }
  // Alive before the first run can start.
  auto beat = liveness->Beat(Context::Background());
  if (!beat.ok()) {
    if (store_error) store_error("heartbeat");
    logger_->Error("heartbeat failed", {{"error", beat.error()}});
  }
  if (admit && !admit(*liveness, beat.ok() ? std::optional<absl::Time>(*beat) : std::nullopt)) {
    return nullptr;
  }
  logger_->Info("liveness registered",
                {{"runnerId", liveness->id()}, {"name", liveness->name()}, {"kind", opts_.kind}});
  return liveness;
}

std::unique_ptr<instance::Periodic> Program::StartBeating(
    const std::shared_ptr<instance::Liveness>& liveness, bool sweep) {
  return std::make_unique<instance::Periodic>(
      liveness->every(), [liveness, sweep](const Context& ctx) { liveness->Round(ctx, sweep); });
}

FollowedRunLimits Program::FollowRunLimits() const {
  FollowedRunLimits out;
  if (!cfg_.apply_global_config) return out;
  out.limits = std::make_shared<executor::RunLimits>();
  auto reader = std::make_shared<executor::RunLimitsReader>(
      mongo::NewGlobalConfigStore(dbs_.meta_db), out.limits, logger_);
  // The first runs already go by the stored limits.
  reader->ReadOnce(Context::Background());
  // The task calls its function at once, but the limits were read just above, so the first call
  // skips the read: exchange returns true once and false from then on. Reads thus fall at about 0,
  // 10 and 20 seconds, the returned kEvery being the wait until the next call.
  out.reading =
      std::make_unique<instance::Periodic>([reader, first = true](const Context& ctx) mutable {
        if (!std::exchange(first, false)) reader->ReadOnce(ctx);
        return FollowedRunLimits::kEvery;
      });
  return out;
}

std::unique_ptr<instance::Periodic> Program::StartStopPolling(
    std::shared_ptr<executor::RunRegistry> runs,
    std::shared_ptr<const store::JobExecutionStore> executions,
    std::function<void()> on_store_error) const {
  return std::make_unique<instance::Periodic>(
      executor::RunRegistry::kPollEvery,
      [runs = std::move(runs), executions = std::move(executions), logger = logger_,
       on_store_error = std::move(on_store_error)](const Context& ctx) {
        Result<int> stopped = runs->PollStops(ctx, *executions);
        if (stopped.ok()) {
          if (*stopped > 0) logger->Info("runs stopped on request", {{"count", *stopped}});
          return;
        }
        // Cancellation means that the poll was cut short, not that the store failed, so it is
        // neither logged nor reported.
        if (stopped.error().Is(kCanceled)) return;
        if (on_store_error) on_store_error();
        logger->Error("poll of stop requests failed", {{"error", stopped.error()}});
      });
}

std::shared_ptr<Retention> Program::RetentionOf(
    const std::string& log_dir, std::shared_ptr<const mongo::JobExecutionStore> records) const {
  if (!cfg_.execution_retention) return nullptr;
  return std::make_shared<Retention>(*cfg_.execution_retention, log_dir, std::move(records),
                                     logger_);
}

// The signals must already be blocked, otherwise their default action could end the process before
// sigwait takes them. sigwait returns its error number instead of setting errno; any nonzero one
// means waiting again.
void WaitForBlockedStopSignal(const sigset_t& signals) {
  int sig = 0;
  while (sigwait(&signals, &sig) != 0) {
  }
}

void WaitForStopSignal() {
  // Before the handlers are installed, since one could run at once and must find a usable
  // semaphore. A signal that arrives before the wait below is not lost: it leaves the count at 1
  // and sem_wait returns immediately.
  sem_init(&g_stop_signal, 0, 0);
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  // sem_wait may fail with EINTR when a handler ran on this thread; waiting again then takes the
  // count that OnStopSignal posted.
  while (sem_wait(&g_stop_signal) != 0 && errno == EINTR) {
  }
}

}  // namespace sc::startup
