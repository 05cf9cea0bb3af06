// Scheduler precision and cost: many enabled interval jobs running the sample handler in the real
// worker against the database, and, in the same run and time window, the bare in-process
// scheduler with as many no-op tasks as the baseline.
//
//   scheduler_bench [--jobs 1000] [--seconds 60] [--interval 1s] [--worker PATH]
//                   [--max-threads 4000] [--db-metrics URL]
//
// With --db-metrics (the Prometheus page of a FerretDB started with --debug-addr, e.g.
// http://127.0.0.1:PORT/debug/metrics), it also counts the database commands by name from the
// worker's start to its end, and prints them per recorded run.
//
// The database comes from the usual settings (MONGO_HOST, MONGO_PORT, ... as exported by
// scripts/services.sh); the benchmark works in a fresh meta database of its own and leaves it
// behind for inspection.
#include <curl/curl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "internal/startup/settings.h"
#include "internal/store/model/job_config.h"
#include "internal/store/mongo/bson_codec.h"
#include "internal/store/mongo/client.h"
#include "internal/store/mongo/job_config_store.h"
#include "pkg/config/config.h"
#include "pkg/cron/scheduler.h"
#include "pkg/timeutil/duration.h"

#ifndef SC_WORKER_BIN
#error "SC_WORKER_BIN must be defined"
#endif

namespace sc {
namespace {

namespace fs = std::filesystem;

pid_t g_worker = -1;  // killed when the benchmark gives up

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "scheduler_bench: %s\n", what.c_str());
  if (g_worker > 0) {
    ::kill(g_worker, SIGKILL);
    ::waitpid(g_worker, nullptr, 0);
  }
  std::exit(1);
}

struct Options {
  int jobs = 1000;
  absl::Duration run = absl::Seconds(60);
  absl::Duration interval = absl::Seconds(1);
  std::string worker = SC_WORKER_BIN;
  // Every due run gets a thread of its own; when the database cannot keep up, blocked runs pile
  // up. Past this many threads the run is cut short, before the machine runs out of process ids.
  int max_threads = 4000;
  std::string db_metrics;  // empty: commands are not counted
};

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Die("missing value after " + arg);
      return argv[++i];
    };
    if (arg == "--jobs") {
      o.jobs = std::atoi(value().c_str());
    } else if (arg == "--seconds") {
      o.run = absl::Seconds(std::atoi(value().c_str()));
    } else if (arg == "--interval") {
      Result<absl::Duration> d = timeutil::ParseDuration(value());
      if (!d.ok()) Die(d.error().message());
      o.interval = *d;
    } else if (arg == "--worker") {
      o.worker = value();
    } else if (arg == "--db-metrics") {
      o.db_metrics = value();
    } else if (arg == "--max-threads") {
      o.max_threads = std::atoi(value().c_str());
    } else {
      Die("unknown argument " + arg);
    }
  }
  if (o.jobs <= 0 || o.run <= absl::ZeroDuration() || o.interval <= absl::ZeroDuration()) {
    Die("jobs, seconds and interval must be positive");
  }
  return o;
}

// Lateness figures of one set of runs, each matched to the due time it served.
struct Lateness {
  std::vector<absl::Duration> samples;
  int64_t due = 0;

  std::string Report(const std::string& label) {
    std::sort(samples.begin(), samples.end());
    const size_t n = samples.size();
    auto at = [&](double q) {
      if (n == 0) return std::string("-");
      size_t idx = static_cast<size_t>(q * static_cast<double>(n));
      if (idx >= n) idx = n - 1;
      return absl::StrFormat("%.1f ms", absl::ToDoubleMilliseconds(samples[idx]));
    };
    return absl::StrFormat(
        "%-28s runs due %7d, recorded %7d (%+d)  lateness median %s, p99 %s, max %s", label, due,
        static_cast<int64_t>(n), static_cast<int64_t>(n) - due, at(0.5), at(0.99),
        n ? absl::StrFormat("%.1f ms", absl::ToDoubleMilliseconds(samples.back())) : "-");
  }
};

// Due times first + k * interval that lie before `end`.
int64_t DueBefore(absl::Time first, absl::Duration interval, absl::Time end) {
  if (first >= end) return 0;
  absl::Duration rem;
  return absl::IDivDuration(end - first - absl::Nanoseconds(1), interval, &rem) + 1;
}

// Matches the runs of one task, in start order, to the due times they served, the way the
// scheduler hands them out: after a run on time the next due time is one interval later; when a
// run starts after the following due time has passed (the scheduler fell behind), the skipped due
// times are never served and the next one is the first on the grid after that start. Adds the
// lateness of every run whose due time lies in [from, end) to `out`.
void MatchRuns(absl::Time first, absl::Duration interval, std::vector<absl::Time> starts,
               absl::Time from, absl::Time end, std::vector<absl::Duration>& out) {
  std::sort(starts.begin(), starts.end());
  absl::Time due = first;
  for (absl::Time s : starts) {
    if (due >= end) break;
    // Stored times are cut to the millisecond, which may put a start a hair before its due time.
    if (due >= from) out.push_back(std::max(s - due, absl::ZeroDuration()));
    absl::Time next = due + interval;
    if (next <= s) {
      absl::Duration rem;
      next = due + interval * (absl::IDivDuration(s - due, interval, &rem) + 1);
    }
    due = next;
  }
}

// The baseline: the scheduler alone, running no-op tasks that note when they start.
class NoopBaseline {
 public:
  NoopBaseline(int tasks, absl::Duration interval) : interval_(interval) {
    for (int i = 0; i < tasks; ++i) {
      auto slot = std::make_shared<Slot>();
      Result<cron::TaskId> id =
          scheduler_.AddIntervalDue(interval, std::nullopt, [slot](absl::Time) {
            const absl::Time now = absl::Now();
            std::lock_guard<std::mutex> lock(slot->mu);
            slot->starts.push_back(now);
          });
      if (!id.ok()) Die(id.error().message());
      slot->first = *scheduler_.NextRun(*id);
      slots_.push_back(slot);
    }
    if (Error err = scheduler_.Start()) Die(err.message());
  }
  void Stop() { (void)scheduler_.Shutdown(absl::Seconds(10)); }

  Lateness Measure(absl::Time end) {
    Lateness l;
    for (const auto& s : slots_) {
      std::lock_guard<std::mutex> lock(s->mu);
      l.due += DueBefore(s->first, interval_, end);
      MatchRuns(s->first, interval_, s->starts, absl::InfinitePast(), end, l.samples);
    }
    return l;
  }

 private:
  struct Slot {
    absl::Time first;
    std::mutex mu;
    std::vector<absl::Time> starts;
  };
  absl::Duration interval_;
  cron::Scheduler scheduler_;
  std::vector<std::shared_ptr<Slot>> slots_;
};

// The number of threads of a process, or -1 when it is gone.
int ThreadsOf(pid_t pid) {
  FILE* f = std::fopen(absl::StrCat("/proc/", pid, "/status").c_str(), "r");
  if (f == nullptr) return -1;
  char line[256];
  int threads = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "Threads: %d", &threads) == 1) break;
  }
  std::fclose(f);
  return threads;
}

// The commands the database has answered so far, by name, from its Prometheus page
// (`ferretdb_client_requests_total{command="insert",...} 12`).
std::map<std::string, int64_t> CommandsSoFar(const std::string& url) {
  std::string page;
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) Die("curl_easy_init failed");
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &page);
  curl_easy_setopt(
      curl.get(), CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
        static_cast<std::string*>(out)->append(data, size * n);
        return size * n;
      });
  if (CURLcode rc = curl_easy_perform(curl.get()); rc != CURLE_OK) {
    Die(absl::StrCat("read ", url, ": ", curl_easy_strerror(rc)));
  }
  std::map<std::string, int64_t> out;
  const std::string prefix = "ferretdb_client_requests_total{command=\"";
  size_t at = 0;
  while ((at = page.find(prefix, at)) != std::string::npos) {
    at += prefix.size();
    const size_t quote = page.find('"', at);
    const size_t brace = page.find("} ", at);
    if (quote == std::string::npos || brace == std::string::npos) break;
    out[page.substr(at, quote - at)] += std::atoll(page.c_str() + brace + 2);
    at = brace;
  }
  return out;
}

// Inserts the enabled jobs in batches.
void SeedJobs(const mongo::Databases& dbs, int jobs, absl::Duration interval) {
  mongo::Collection coll = dbs.meta_db.collection("job_configs");
  std::vector<mongo::BsonPtr> docs;
  for (int i = 0; i < jobs; ++i) {
    model::JobConfig job = model::NewJobConfig(absl::StrCat("bench job ", i), "sample-handler");
    job.id = model::ObjectID::New();
    job.enabled = true;
    job.schedule_type = "interval";
    job.schedule_value = timeutil::FormatDuration(interval);
    docs.push_back(mongo::EncodeJobConfig(job));
    if (docs.size() == 200 || i == jobs - 1) {
      std::vector<const bson_t*> ptrs;
      for (const auto& d : docs) ptrs.push_back(d.get());
      if (Error err = coll.InsertMany(Context(), ptrs, absl::Minutes(1))) Die(err.message());
      docs.clear();
    }
  }
}

// Each job's stored next run time (its first due time).
Result<std::map<model::ObjectID, absl::Time>> ReadFirstDue(const mongo::Databases& dbs) {
  std::map<model::ObjectID, absl::Time> first;
  mongo::ScopedBson filter;
  mongo::ScopedBson projection;
  BSON_APPEND_INT32(projection.get(), "nextRunAt", 1);
  mongo::FindOptions find;
  find.projection = projection.get();
  Error err = dbs.meta_db.collection("job_configs")
                  .Find(
                      Context(), *filter.get(), find,
                      [&](const bson_t& doc) -> Error {
                        model::ObjectID id;
                        std::optional<absl::Time> next;
                        if (Error e = mongo::DocDecoder()
                                          .OID("_id", &id)
                                          .OptionalTime("nextRunAt", &next)
                                          .Decode(doc)) {
                          return e;
                        }
                        if (next) first[id] = *next;
                        return Error();
                      },
                      absl::Minutes(1));
  if (err) return err;
  return first;
}

// Waits until the worker has stored a next run time for every job. The database may be too
// busy to answer now and then; only the overall limit counts.
std::map<model::ObjectID, absl::Time> AwaitRegistration(const mongo::Databases& dbs, int jobs) {
  const absl::Time give_up = absl::Now() + absl::Minutes(10);
  while (absl::Now() < give_up) {
    Result<std::map<model::ObjectID, absl::Time>> first = ReadFirstDue(dbs);
    if (first.ok() && static_cast<int>(first->size()) == jobs) return *first;
    int status = 0;
    if (::waitpid(g_worker, &status, WNOHANG) == g_worker) {
      g_worker = -1;
      Die("the worker ended during its start");
    }
    absl::SleepFor(absl::Seconds(1));
  }
  Die("the worker did not register every job within ten minutes");
}

int Main(int argc, char** argv) {
  const Options opt = ParseArgs(argc, argv);
  config::Config cfg = config::Load();
  cfg.scheduler_mongo_database = absl::StrCat("bench_sched_", ::getpid());
  cfg.business_mongo_database = absl::StrCat("bench_biz_", ::getpid());
  cfg.worker_http_port = 0;  // the health endpoint plays no part here
  Result<mongo::Databases> dbs = mongo::Connect(Context(), startup::MongoOptionsFor(cfg));
  if (!dbs.ok()) Die("connect: " + dbs.error().message());
  SeedJobs(*dbs, opt.jobs, opt.interval);

  const fs::path dir = fs::temp_directory_path() / absl::StrCat("scheduler-bench-", ::getpid());
  fs::create_directories(dir);
  const std::string log_path = (dir / "worker.log").string();

  // The worker reads the settings from its environment, as in production.
  ::setenv("SCHEDULER_MONGO_DATABASE", cfg.scheduler_mongo_database.c_str(), 1);
  ::setenv("MONGO_DATABASE", cfg.business_mongo_database.c_str(), 1);
  ::setenv("WORKER_HTTP_PORT", "0", 1);
  std::map<std::string, int64_t> commands_before;
  if (!opt.db_metrics.empty()) commands_before = CommandsSoFar(opt.db_metrics);
  const absl::Time worker_started = absl::Now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    if (!std::freopen(log_path.c_str(), "w", stdout)) ::_exit(126);
    ::dup2(fileno(stdout), 2);
    ::execl(opt.worker.c_str(), opt.worker.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  g_worker = pid;
  const std::map<model::ObjectID, absl::Time> first = AwaitRegistration(*dbs, opt.jobs);
  const absl::Time registered = absl::Now();

  // The baseline runs through the same window as the worker.
  NoopBaseline baseline(opt.jobs, opt.interval);
  const absl::Time window_start = absl::Now();
  int peak_threads = 0;
  bool cut_short = false;
  while (absl::Now() < window_start + opt.run) {
    absl::SleepFor(absl::Milliseconds(100));
    peak_threads = std::max(peak_threads, ThreadsOf(pid));
    if (peak_threads > opt.max_threads) {
      cut_short = true;
      break;
    }
  }
  const absl::Time stop = absl::Now();
  ::kill(pid, SIGTERM);
  baseline.Stop();
  int status = 0;
  rusage usage{};
  // The worker gives runs in progress 10 seconds; allow it some more before killing it.
  pid_t reaped = 0;
  for (int i = 0; i < 300 && (reaped = ::wait4(pid, &status, WNOHANG, &usage)) == 0; ++i) {
    peak_threads = std::max(peak_threads, ThreadsOf(pid));
    absl::SleepFor(absl::Milliseconds(100));
  }
  if (reaped == 0) {
    ::kill(pid, SIGKILL);
    reaped = ::wait4(pid, &status, 0, &usage);
  }
  if (reaped != pid) Die("wait4 failed");
  g_worker = -1;
  const absl::Time worker_ended = absl::Now();
  std::map<std::string, int64_t> commands;
  if (!opt.db_metrics.empty()) {
    commands = CommandsSoFar(opt.db_metrics);
    for (auto& [name, n] : commands) n -= commands_before[name];
  }
  // Runs due in the last interval before the stop may be cut off by it; leave them out.
  const absl::Time end = stop - opt.interval;

  // The worker's runs, from the execution records (times stored to the millisecond).
  std::map<model::ObjectID, std::vector<absl::Time>> starts;
  std::map<std::string, int64_t> statuses;
  mongo::ScopedBson filter;
  mongo::ScopedBson projection;
  BSON_APPEND_INT32(projection.get(), "jobConfigId", 1);
  BSON_APPEND_INT32(projection.get(), "startedAt", 1);
  BSON_APPEND_INT32(projection.get(), "status", 1);
  mongo::FindOptions find;
  find.projection = projection.get();
  find.batch_size = 5000;
  Error err;
  for (int attempt = 0; attempt < 5; ++attempt) {
    starts.clear();
    statuses.clear();
    err = dbs->meta_db.collection("job_executions")
              .Find(
                  Context(), *filter.get(), find,
                  [&](const bson_t& doc) -> Error {
                    model::ObjectID job;
                    std::optional<absl::Time> started;
                    std::string st;
                    if (Error e = mongo::DocDecoder()
                                      .OID("jobConfigId", &job)
                                      .OptionalTime("startedAt", &started)
                                      .String("status", &st)
                                      .Decode(doc)) {
                      return e;
                    }
                    if (!started || *started >= end) return Error();
                    starts[job].push_back(*started);
                    ++statuses[st];
                    return Error();
                  },
                  absl::Minutes(5));
    if (!err) break;
    absl::SleepFor(absl::Seconds(5));
  }
  if (err) Die("read executions: " + err.message());

  Lateness all, steady;
  for (const auto& [id, f] : first) {
    all.due += DueBefore(f, opt.interval, end);
    // The first due time at or after the window's start.
    absl::Time from = f;
    if (f < window_start) {
      absl::Duration rem;
      from = f + opt.interval * (absl::IDivDuration(window_start - f, opt.interval, &rem) + 1);
    }
    steady.due += DueBefore(from, opt.interval, end);
    const auto it = starts.find(id);
    if (it == starts.end()) continue;
    MatchRuns(f, opt.interval, it->second, absl::InfinitePast(), end, all.samples);
    MatchRuns(f, opt.interval, it->second, from, end, steady.samples);
  }
  Lateness alone = baseline.Measure(end);

  const double cpu = absl::ToDoubleSeconds(absl::DurationFromTimeval(usage.ru_utime) +
                                           absl::DurationFromTimeval(usage.ru_stime));
  std::printf(
      "jobs %d, interval %s, window %s after registration (%s to register), meta db %s\n", opt.jobs,
      timeutil::FormatDuration(opt.interval).c_str(),
      timeutil::FormatDuration(absl::Trunc(stop - window_start, absl::Milliseconds(100))).c_str(),
      timeutil::FormatDuration(absl::Trunc(registered - worker_started, absl::Milliseconds(1)))
          .c_str(),
      cfg.scheduler_mongo_database.c_str());
  std::printf("%s\n", all.Report("worker, all runs").c_str());
  std::printf("%s\n", steady.Report("worker, after registration").c_str());
  std::string by_status;
  for (const auto& [k, v] : statuses) absl::StrAppend(&by_status, " ", k, "=", v);
  std::printf("worker record status:%s\n", by_status.c_str());
  std::printf("%s\n", alone.Report("scheduler alone, no-op").c_str());
  if (!alone.samples.empty() && !steady.samples.empty()) {
    auto p99 = [](const Lateness& l) {
      return absl::ToDoubleMilliseconds(
          l.samples[std::min(l.samples.size() - 1,
                             static_cast<size_t>(0.99 * static_cast<double>(l.samples.size())))]);
    };
    std::printf("p99 lateness, worker after registration / scheduler alone: %.1f\n",
                p99(steady) / std::max(p99(alone), 0.1));
  }
  std::printf(
      "worker process: CPU %.2f s (user %.2f, sys %.2f) over %.1f s, peak RSS %.1f MB, exit "
      "status %d\n",
      cpu, absl::ToDoubleSeconds(absl::DurationFromTimeval(usage.ru_utime)),
      absl::ToDoubleSeconds(absl::DurationFromTimeval(usage.ru_stime)),
      absl::ToDoubleSeconds(worker_ended - worker_started),
      static_cast<double>(usage.ru_maxrss) / 1024.0, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  std::printf(
      "worker threads at most %d%s\n", peak_threads,
      cut_short ? absl::StrFormat(" (over %d: run cut short)", opt.max_threads).c_str() : "");
  // Runs that waited for a free run thread past their next due time are skipped and logged.
  int64_t skipped = 0;
  {
    std::ifstream log(log_path);
    std::string line;
    while (std::getline(log, line)) {
      if (line.find("scheduled run skipped: every run thread was busy") != std::string::npos) {
        ++skipped;
      }
    }
  }
  int64_t recorded = 0;
  for (const auto& [k, v] : statuses) recorded += v;
  std::printf("runs due %lld, recorded %lld, skipped for want of a run thread %lld\n",
              static_cast<long long>(all.due), static_cast<long long>(recorded),
              static_cast<long long>(skipped));
  if (!opt.db_metrics.empty() && recorded > 0) {
    // The worker's commands (its start, heartbeats, polls and runs; "unknown" are connection
    // handshakes) and the few reads of the registration wait, per run recorded.
    std::string by_name;
    int64_t total = 0;
    for (const auto& [name, n] : commands) {
      if (n <= 0) continue;
      total += n;
      absl::StrAppendFormat(&by_name, " %s %lld (%.2f)", name, static_cast<long long>(n),
                            static_cast<double>(n) / static_cast<double>(recorded));
    }
    std::printf("database commands while the worker ran, per recorded run: %.2f;%s\n",
                static_cast<double>(total) / static_cast<double>(recorded), by_name.c_str());
  }
  std::printf("worker output: %s\n", log_path.c_str());
  mongo::Disconnect(*dbs);
  return 0;
}

}  // namespace
}  // namespace sc

int main(int argc, char** argv) { return sc::Main(argc, argv); }
