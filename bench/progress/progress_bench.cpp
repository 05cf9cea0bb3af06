// What live progress costs the database: N runs go at once, each through the recorded run over
// the real MongoDB execution store, with a handler that writes a log line and reports its
// progress every 10 ms for the window. Run once without live writes (the baseline) and once with
// them (every RecordedRunOptions::kLiveEvery), it prints the live writes per running run per
// second (at most one per 3 s is the aim) and the latency of a reader's lookups of one execution
// beside the runs, with the ratio of the two phases.
//
//   progress_bench [--runs 50] [--seconds 15]
//
// Settings (MONGO_HOST, MONGO_PORT, MONGO_USERNAME, MONGO_PASSWORD) as exported by
// scripts/services.sh.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "internal/executor/recorded_run.h"
#include "internal/executor/service.h"
#include "internal/jobdef/registry.h"
#include "internal/startup/settings.h"
#include "internal/store/mongo/client.h"
#include "internal/store/mongo/job_config_store.h"
#include "internal/store/mongo/job_execution_store.h"
#include "pkg/config/config.h"

namespace sc {
namespace {

// Puts the same load on MongoDB twice, first with a zero live interval and then with `kLiveEvery`,
// and prints the figures of both phases. Main connects, stores one job config and calls RunPhase
// for each phase in turn. RunPhase starts one thread per run, all sharing one RecordedRun, while
// its own thread times lookups of a separate execution. The write count comes from a wrapper
// around the execution store, which the recorded run uses in place of the real one. Handler and
// lookup loop work to the same deadline, so that the reader is measured while the runs are busy.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "progress_bench: %s\n", what.c_str());
  std::exit(1);
}

// The execution store, counting the live writes it passes on.
class CountingExecutions final : public store::JobExecutionStore {
 public:
  explicit CountingExecutions(std::shared_ptr<const store::JobExecutionStore> inner)
      : inner_(std::move(inner)) {}
  Error Create(const Context& ctx, model::JobExecution& exec) const override {
    return inner_->Create(ctx, exec);
  }
  Error UpdateResult(const Context& ctx, const model::JobExecution& exec) const override {
    return inner_->UpdateResult(ctx, exec);
  }
  Error UpdateLive(const Context& ctx, const model::JobExecution& exec) const override {
    // Counted before the call, so a live write that fails counts too.
    ++live;
    return inner_->UpdateLive(ctx, exec);
  }
  Result<std::vector<model::JobExecution>> StopRequested(
      const Context& ctx, const std::vector<model::ObjectID>& ids) const override {
    return inner_->StopRequested(ctx, ids);
  }
  Result<bool> RequestStop(const Context& ctx, const model::ObjectID& id, const std::string& by,
                           absl::Time at) const override {
    return inner_->RequestStop(ctx, id, by, at);
  }
  Result<std::vector<model::JobExecution>> RunningOf(const Context& ctx,
                                                     const model::ObjectID& job) const override {
    return inner_->RunningOf(ctx, job);
  }
  // Mutable because the store's methods are const, and atomic because the threads of all runs in a
  // phase go through one store object.
  mutable std::atomic<int64_t> live{0};

 private:
  std::shared_ptr<const store::JobExecutionStore> inner_;
};

// Reports its progress and writes a line every 10 ms until `until`.
class BusyHandler final : public jobdef::Handler {
 public:
  // The deadline is a point in time, not a duration: a run whose thread starts late still stops
  // with the others.
  explicit BusyHandler(absl::Time until) : until_(until) {}
  std::string Description() const override { return "busy"; }
  std::string Key() const override { return "busy"; }
  std::string Name() const override { return "Busy"; }
  Error Run(const Context& ctx, jobdef::Runtime, jobdef::ExecuteRequest req) const override {
    for (int64_t i = 1; absl::Now() < until_; ++i) {
      jobdef::Appendf(req.log_collector, "step %d", i);
      jobdef::ReportProgress(req.reporter, {i, 0, "steps", {}, {}});
      // An error from the sleep ends the run at once and becomes its result. The deadline is
      // checked between steps only, so a run may end slightly after it.
      if (Error err = ctx.SleepFor(absl::Milliseconds(10))) return err;
    }
    return Error();
  }

 private:
  absl::Time until_;
};

struct Phase {
  int64_t live_writes = 0;
  double seconds = 0;
  std::vector<double> probe_ms;  // sorted
};

// Picks an element by rank, without interpolation, so the input must be sorted ascending. With 750
// samples, q = 0.5 takes index 375 and q = 0.99 takes index 742 (742.5 cut down). The min keeps q
// = 1 on the last element, and an empty input gives 0.
double Percentile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(q * sorted.size()))];
}

Phase RunPhase(const mongo::Databases& dbs, const model::JobConfig& job, int runs,
               absl::Duration window, absl::Duration live_every) {
  // One start time serves the handler's deadline, the reader's loop and the phase's length, so
  // starting the threads and creating the probe use up part of the window.
  const absl::Time start = absl::Now();
  auto handler = std::make_shared<BusyHandler>(start + window);
  // A new wrapper for each phase starts its count at zero.
  auto executions = std::make_shared<CountingExecutions>(mongo::NewJobExecutionStore(dbs.meta_db));
  executor::RecordedRunOptions options;
  options.live_every = live_every;
  executor::RecordedRun run(executor::NewService(jobdef::NewRegistry({handler}), jobdef::Runtime{}),
                            executions, mongo::NewJobConfigStore(dbs.meta_db), options);
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(runs));
  for (int i = 0; i < runs; ++i) {
    // The threads hold references to `run` and the caller's `job`, which stay valid because they
    // are joined before this function returns.
    threads.emplace_back([&run, &job] { (void)run.Run(Context(), job, "{}"); });
  }
  // A reader beside the runs: what the detail route asks of the database.
  Phase phase;
  const auto reader = mongo::NewJobExecutionStore(dbs.meta_db);
  model::JobExecution probe;
  probe.job_config_id = job.id;
  probe.status = "success";
  // Must come before the loop, which looks the probe up by its id. No run writes this execution,
  // so the lookups measure the load on the database, not contention for one document.
  if (Error err = reader->Create(Context(), probe)) Die(err.message());
  while (absl::Now() < start + window) {
    const absl::Time t = absl::Now();
    if (auto got = reader->GetByID(Context(), probe.id); !got.ok()) Die(got.error().message());
    phase.probe_ms.push_back(absl::ToDoubleMilliseconds(absl::Now() - t));
    // The pause lies outside the timed part; it limits a 15 s window to about 750 lookups.
    absl::SleepFor(absl::Milliseconds(20));
  }
  // Joined before the count and the time are read, so that both cover the last writes of the runs;
  // the measured seconds therefore exceed the window a little.
  for (std::thread& t : threads) t.join();
  phase.seconds = absl::ToDoubleSeconds(absl::Now() - start);
  phase.live_writes = executions->live;
  std::sort(phase.probe_ms.begin(), phase.probe_ms.end());
  return phase;
}

int Main(int argc, char** argv) {
  int runs = 50;
  int seconds = 15;
  // Arguments are read as name and value pairs; a last name without a value is not looked at.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--runs") {
      runs = std::stoi(argv[i + 1]);
    } else if (arg == "--seconds") {
      seconds = std::stoi(argv[i + 1]);
    } else {
      Die("unknown argument " + arg);
    }
  }
  config::Config cfg = config::Load();
  // Set before the connection is made, so that the benchmark does not use the configured scheduler
  // database.
  cfg.scheduler_mongo_database = absl::StrCat("progress_bench_", absl::ToUnixSeconds(absl::Now()));
  auto connected = mongo::ConnectURI(Context(), startup::MongoOptionsFor(cfg).URI(),
                                     cfg.scheduler_mongo_database, cfg.business_mongo_database);
  if (!connected.ok()) Die(connected.error().message());
  const mongo::Databases dbs = *connected;
  model::JobConfig job = model::NewJobConfig("busy", "busy");
  if (Error err = mongo::NewJobConfigStore(dbs.meta_db)->Create(Context(), job)) {
    Die(err.message());
  }

  const absl::Duration window = absl::Seconds(seconds);
  const Phase base = RunPhase(dbs, job, runs, window, absl::ZeroDuration());
  const Phase live = RunPhase(dbs, job, runs, window, executor::RecordedRunOptions::kLiveEvery);
  // Divides by the measured time, not the window: 250 writes by 50 runs in 15 s give 0.333.
  const double per_run = static_cast<double>(live.live_writes) / runs / live.seconds;
  std::printf("runs=%d window=%ds, live writes every %s\n", runs, seconds,
              absl::FormatDuration(executor::RecordedRunOptions::kLiveEvery).c_str());
  std::printf("live writes: %lld, %.3f per running run per second (aim: at most %.3f)\n",
              static_cast<long long>(live.live_writes), per_run,
              1 / absl::ToDoubleSeconds(executor::RecordedRunOptions::kLiveEvery));
  std::printf("baseline live writes: %lld\n", static_cast<long long>(base.live_writes));
  std::printf("reader lookup without live writes: median %.2f ms, p99 %.2f ms (%zu lookups)\n",
              Percentile(base.probe_ms, 0.5), Percentile(base.probe_ms, 0.99),
              base.probe_ms.size());
  std::printf("reader lookup with live writes:    median %.2f ms, p99 %.2f ms (%zu lookups)\n",
              Percentile(live.probe_ms, 0.5), Percentile(live.probe_ms, 0.99),
              live.probe_ms.size());
  // The median is 0 when there were no lookups; the ratio is then printed as 0 instead of dividing
  // by it.
  const double b = Percentile(base.probe_ms, 0.5);
  std::printf("ratio with / without (median): %.2f\n",
              b > 0 ? Percentile(live.probe_ms, 0.5) / b : 0);
  return 0;
}

}  // namespace
}  // namespace sc

int main(int argc, char** argv) { return sc::Main(argc, argv); }
