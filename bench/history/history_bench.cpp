// What the api's and the worker's hot paths ask of the database as the execution history grows.
//
// Seeds a fresh meta database with 3 jobs and, in steps, 1,000, 100,000 and 1,000,000
// executions (or --sizes), and at each size calls the endpoints in process over the real MongoDB
// stores: the dashboard, the first page of 50 of the history, the next page, one job's page, a
// status's page, one job's page of one status, the exact count of that filter, one execution, the
// job list, a manual run of the sample job, and the writes of one scheduled run (insert, run
// state, result). Each page is called twice: with its exact total, and as the api answers with
// EXECUTION_TOTAL_CAP set to --total-cap (rows marked "cap"). Through the driver's command
// monitoring it counts, per request, the commands sent and the documents the server returned
// (cursor batches). It times each request (median of --reps) and prints the ratio of that time to
// the request's time at the first size (aim: within 3x), and replays the commands it sent through a
// plain libmongoc client (no deadlines, no pools of ours, no decoding) to print the ratio raw time
// / our time (aim: 0.9 or more, meaning our layer adds little).
//
//   history_bench [--sizes 1000,100000,1000000] [--reps 5] [--total-cap 10000]
//                 [--restart COMMAND] [--retention-while-runs]
//
// --restart runs COMMAND through the shell after the last size (e.g. `scripts/services.sh start
// DIR PORT`, which restarts the services on the same data) and times the first dashboard after
// it. --retention-while-runs then deletes every execution but the newest 1,000 with the worker's
// retention, while a scheduled run's writes go on every 100 ms beside it, and prints the
// retention's time and the writes' latency against their latency before it.
//
// Settings (MONGO_HOST, MONGO_PORT, MONGO_USERNAME, MONGO_PASSWORD) as exported by
// scripts/services.sh. A request that fails (on a server that scans a large collection, reads
// pass the 5-second deadline) is reported with its error; its counts still stand.
#include <mongoc/mongoc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "internal/api/router/deps.h"
#include "internal/api/router/endpoints.h"
#include "internal/api/router/router.h"
#include "internal/executor/service.h"
#include "internal/handlers/builtin.h"
#include "internal/instance/record_retention.h"
#include "internal/jobdef/registry.h"
#include "internal/startup/settings.h"
#include "internal/store/mongo/admin_user_store.h"
#include "internal/store/mongo/client.h"
#include "internal/store/mongo/job_config_store.h"
#include "internal/store/mongo/job_execution_store.h"
#include "internal/store/mongo/system_config_store.h"
#include "pkg/config/config.h"

namespace sc {
namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "history_bench: %s\n", what.c_str());
  std::exit(1);
}

// The commands one request sent, as the driver reported them.
class Monitor {
 public:
  struct Command {
    std::string name;
    mongo::BsonPtr body;
    std::string db;
    int64_t docs = 0;  // documents in the reply's cursor batch
  };

  void Start() {
    std::lock_guard<std::mutex> lock(mu_);
    commands_.clear();
    on_ = true;
  }
  std::vector<Command> Stop() {
    std::lock_guard<std::mutex> lock(mu_);
    on_ = false;
    return std::move(commands_);
  }

  static void Started(const mongoc_apm_command_started_t* event) {
    auto* self = static_cast<Monitor*>(mongoc_apm_command_started_get_context(event));
    std::lock_guard<std::mutex> lock(self->mu_);
    if (!self->on_) return;
    Command c;
    c.name = mongoc_apm_command_started_get_command_name(event);
    c.body = mongo::CopyDoc(*mongoc_apm_command_started_get_command(event));
    c.db = mongoc_apm_command_started_get_database_name(event);
    self->pending_[mongoc_apm_command_started_get_request_id(event)] = self->commands_.size();
    self->commands_.push_back(std::move(c));
  }
  static void Succeeded(const mongoc_apm_command_succeeded_t* event) {
    auto* self = static_cast<Monitor*>(mongoc_apm_command_succeeded_get_context(event));
    std::lock_guard<std::mutex> lock(self->mu_);
    auto it = self->pending_.find(mongoc_apm_command_succeeded_get_request_id(event));
    if (it == self->pending_.end()) return;
    const size_t index = it->second;
    self->pending_.erase(it);
    if (!self->on_ || index >= self->commands_.size()) return;
    self->commands_[index].docs = BatchSize(*mongoc_apm_command_succeeded_get_reply(event));
  }

  static int64_t BatchSize(const bson_t& reply) {
    bson_iter_t it, batch;
    for (const char* path : {"cursor.firstBatch", "cursor.nextBatch"}) {
      if (bson_iter_init(&it, &reply) && bson_iter_find_descendant(&it, path, &batch) &&
          BSON_ITER_HOLDS_ARRAY(&batch)) {
        bson_iter_t item;
        int64_t n = 0;
        if (bson_iter_recurse(&batch, &item)) {
          while (bson_iter_next(&item)) ++n;
        }
        return n;
      }
    }
    return 0;
  }

 private:
  std::mutex mu_;
  bool on_ = false;
  std::vector<Command> commands_;
  std::map<int64_t, size_t> pending_;
};

// Replays commands through a plain client: reads with their cursors drained, writes as sent
// (an insert gets fresh ids, so that the replay inserts new records as the request did).
class Replayer {
 public:
  explicit Replayer(const std::string& uri) {
    bson_error_t error;
    uri_ = mongoc_uri_new_with_error(uri.c_str(), &error);
    if (uri_ == nullptr) Die(error.message);
    client_ = mongoc_client_new_from_uri(uri_);
  }
  ~Replayer() {
    mongoc_client_destroy(client_);
    mongoc_uri_destroy(uri_);
  }

  void Run(const std::vector<Monitor::Command>& commands) {
    for (const auto& c : commands) {
      if (c.name == "getMore" || c.name == "killCursors" || c.name == "endSessions") continue;
      mongo::ScopedBson cmd;
      Strip(*c.body, c.name, cmd.get());
      mongo::ScopedBson reply;
      bson_error_t error;
      if (!mongoc_client_command_with_opts(client_, c.db.c_str(), cmd.get(), nullptr, nullptr,
                                           reply.get(), &error)) {
        continue;  // the request's own command failed too, or the replay raced a deleted record
      }
      bson_iter_t it;
      if (bson_iter_init_find(&it, reply.get(), "cursor")) {
        mongoc_cursor_t* cursor = mongoc_cursor_new_from_command_reply_with_opts(
            client_, bson_copy(reply.get()), nullptr);
        const bson_t* doc;
        while (mongoc_cursor_next(cursor, &doc)) {
        }
        mongoc_cursor_destroy(cursor);
      }
    }
  }

 private:
  // The command without the session and routing members the driver adds; inserted documents
  // get new ids.
  void Strip(const bson_t& in, const std::string& name, bson_t* out) {
    bson_iter_t it;
    bson_iter_init(&it, &in);
    while (bson_iter_next(&it)) {
      const std::string key = bson_iter_key(&it);
      if (key == "lsid" || key == "$db" || key == "$clusterTime" || key == "$readPreference" ||
          key == "txnNumber") {
        continue;
      }
      if (name == "update" && key == "updates") {
        // Each update also sets a counter of the replay's own, so that the replayed write
        // changes the document as the original did instead of finding nothing to change.
        bson_t updates;
        bson_append_array_begin(out, "updates", -1, &updates);
        bson_iter_t item;
        bson_iter_recurse(&it, &item);
        int i = 0;
        while (bson_iter_next(&item)) {
          bson_t spec, dst;
          uint32_t len;
          const uint8_t* data;
          bson_iter_document(&item, &len, &data);
          bson_init_static(&spec, data, len);
          const std::string index = std::to_string(i++);
          bson_append_document_begin(&updates, index.c_str(), -1, &dst);
          bson_iter_t field;
          bson_iter_init(&field, &spec);
          while (bson_iter_next(&field)) {
            if (std::string(bson_iter_key(&field)) != "u") {
              bson_append_iter(&dst, nullptr, 0, &field);
              continue;
            }
            bson_t u, set;
            bson_append_document_begin(&dst, "u", -1, &u);
            bson_iter_t op;
            bson_iter_recurse(&field, &op);
            while (bson_iter_next(&op)) {
              if (std::string(bson_iter_key(&op)) != "$set") {
                bson_append_iter(&u, nullptr, 0, &op);
                continue;
              }
              bson_append_document_begin(&u, "$set", -1, &set);
              bson_iter_t member;
              bson_iter_recurse(&op, &member);
              while (bson_iter_next(&member)) bson_append_iter(&set, nullptr, 0, &member);
              BSON_APPEND_INT64(&set, "benchReplay", ++replays_);
              bson_append_document_end(&u, &set);
            }
            bson_append_document_end(&dst, &u);
          }
          bson_append_document_end(&updates, &dst);
        }
        bson_append_array_end(out, &updates);
        continue;
      }
      if (name == "insert" && key == "documents") {
        bson_t docs;
        bson_append_array_begin(out, "documents", -1, &docs);
        bson_iter_t item;
        bson_iter_recurse(&it, &item);
        int i = 0;
        while (bson_iter_next(&item)) {
          bson_t src, dst;
          uint32_t len;
          const uint8_t* data;
          bson_iter_document(&item, &len, &data);
          bson_init_static(&src, data, len);
          const std::string index = std::to_string(i++);
          bson_append_document_begin(&docs, index.c_str(), -1, &dst);
          bson_oid_t oid;
          bson_oid_init(&oid, nullptr);
          BSON_APPEND_OID(&dst, "_id", &oid);
          bson_iter_t field;
          bson_iter_init(&field, &src);
          while (bson_iter_next(&field)) {
            if (std::string(bson_iter_key(&field)) != "_id") {
              bson_append_iter(&dst, nullptr, 0, &field);
            }
          }
          bson_append_document_end(&docs, &dst);
        }
        bson_append_array_end(out, &docs);
        continue;
      }
      bson_append_iter(out, nullptr, 0, &it);
    }
  }

  mongoc_uri_t* uri_ = nullptr;
  mongoc_client_t* client_ = nullptr;
  int64_t replays_ = 0;
};

struct Figures {
  int64_t commands = 0;
  int64_t docs = 0;
  double ours_ms = 0;  // median
  double raw_ms = 0;   // median
  std::string error;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Seeds executions until the collection holds `total`, one every 26 s up to now; returns the
// id of the newest.
model::ObjectID Seed(const mongo::Database& meta, const std::vector<model::JobConfig>& jobs,
                     int64_t from, int64_t total) {
  model::ObjectID newest;
  const char* statuses[] = {"success", "failed", "success", "running"};
  const absl::Time now = absl::Now();
  mongo::Collection coll = meta.collection("job_executions");
  for (int64_t start = from; start < total; start += 1000) {
    std::vector<mongo::BsonPtr> docs;
    std::vector<const bson_t*> list;
    for (int64_t i = start; i < std::min(total, start + 1000); ++i) {
      model::JobExecution e;
      e.id = model::ObjectID::New();
      e.job_config_id = jobs[static_cast<size_t>(i % 3)].id;
      e.trigger_type = i % 5 ? "schedule" : "manual";
      e.status = statuses[i % 4];
      e.created_at = now - absl::Seconds(26 * (total - i));
      e.started_at = e.created_at;
      e.finished_at = e.created_at + absl::Milliseconds(40);
      e.params_snapshot = R"({"sampleSize":5})";
      e.log_text = std::string(400, 'x');
      e.result_summary = "scheduled execution succeeded";
      docs.push_back(mongo::EncodeJobExecution(e));
      list.push_back(docs.back().get());
      newest = e.id;
    }
    if (Error err = coll.InsertMany(Context(), list, absl::InfiniteDuration())) {
      Die("seed: " + err.message());
    }
  }
  return newest;
}

// Percentile p (0 to 1) of the values.
double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

int Main(int argc, char** argv) {
  std::vector<int64_t> sizes = {1000, 100000, 1000000};
  int reps = 5;
  int64_t total_cap = 10000;
  std::string restart;
  bool retention = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--retention-while-runs") {
      retention = true;
      continue;
    }
    if (i + 1 >= argc) Die("missing value of " + arg);
    if (arg == "--sizes") {
      sizes.clear();
      for (auto part : absl::StrSplit(argv[i + 1], ','))
        sizes.push_back(std::stoll(std::string(part)));
    } else if (arg == "--reps") {
      reps = std::stoi(argv[i + 1]);
    } else if (arg == "--total-cap") {
      total_cap = std::stoll(argv[i + 1]);
      if (total_cap < 1) Die("--total-cap must be positive");
    } else if (arg == "--restart") {
      restart = argv[i + 1];
    } else {
      Die("unknown argument " + arg);
    }
    ++i;
  }

  config::Config cfg = config::Load();
  cfg.scheduler_mongo_database = absl::StrCat("history_bench_", absl::ToUnixSeconds(absl::Now()));
  Monitor monitor;
  mongoc_apm_callbacks_t* callbacks = mongoc_apm_callbacks_new();
  mongoc_apm_set_command_started_cb(callbacks, Monitor::Started);
  mongoc_apm_set_command_succeeded_cb(callbacks, Monitor::Succeeded);
  mongo::ConnectOptions options;
  options.apm = callbacks;
  options.apm_context = &monitor;
  auto connected =
      mongo::ConnectURI(Context(), startup::MongoOptionsFor(cfg).URI(),
                        cfg.scheduler_mongo_database, cfg.business_mongo_database, options);
  if (!connected.ok()) Die(connected.error().message());
  mongo::Databases dbs = *connected;
  auto logger = std::make_shared<log::Logger>([](std::string_view) {});
  handlers::EnsureIndexes(Context(), cfg, dbs, *logger);
  Replayer raw(startup::MongoOptionsFor(cfg).URI());

  auto jobStore = mongo::NewJobConfigStore(dbs.meta_db);
  auto execStore = mongo::NewJobExecutionStore(dbs.meta_db);
  std::vector<model::JobConfig> jobs;
  for (const char* name : {"sample", "rewrite", "copy"}) {
    model::JobConfig job = model::NewJobConfig(name, "sample-handler");
    job.schedule_type = "interval";
    job.schedule_value = "1m";
    if (Error err = jobStore->Create(Context(), job)) Die(err.message());
    jobs.push_back(job);
  }

  router::RouterDeps given;
  auto registry = jobdef::NewRegistry(handlers::Builtin());
  given.registry = registry;
  given.executor = executor::NewService(
      registry, jobdef::Runtime{cfg, logger, dbs.meta_db, dbs.business_db, nullptr});
  given.job_config_store = jobStore;
  given.execution_store = execStore;
  given.admin_user_store = mongo::NewAdminUserStore(dbs.meta_db, cfg.default_admin_password);
  given.config_store = mongo::NewSystemConfigStore(dbs.meta_db);
  given.logger = logger;
  given.log_dir = "/tmp";
  // The endpoints are called as the router calls them: with what it works out from the deps
  // (the road of a manual run among them).
  const std::shared_ptr<const router::Router> router = router::NewRouter(std::move(given));
  const router::RouterDeps& deps = router->deps();
  router::RouterDeps capped_deps = deps;
  capped_deps.execution_total_cap = total_cap;

  std::printf("meta database %s\n", cfg.scheduler_mongo_database.c_str());
  std::printf("%-22s %10s %9s %9s %10s %8s %10s %7s  %s\n", "request", "executions", "commands",
              "docs", "ours ms", "x first", "raw ms", "raw/ours", "error");
  std::map<std::string, double> first_ms;  // each request's time at the first size
  // The writes of one scheduled run: its record, the job's run state, the result.
  auto scheduled_run = [&]() -> Error {
    model::JobExecution e;
    e.job_config_id = jobs[1].id;
    e.trigger_type = "schedule";
    e.status = "running";
    e.started_at = e.created_at = absl::Now();
    if (Error err = execStore->Create(Context(), e)) return err;
    e.status = "success";
    e.finished_at = absl::Now();
    if (Error err = jobStore->UpdateRunState(Context(), jobs[1].id, "success", e.finished_at)) {
      return err;
    }
    return execStore->UpdateResult(Context(), e);
  };
  int64_t seeded = 0;
  for (int64_t size : sizes) {
    const absl::Time seed_start = absl::Now();
    const std::string oneID = Seed(dbs.meta_db, jobs, seeded, size).Hex();
    std::printf("seeded %lld executions in %.1f s\n", static_cast<long long>(size - seeded),
                absl::ToDoubleSeconds(absl::Now() - seed_start));
    seeded = size;
    const std::string jobID = jobs[0].id.Hex();
    model::ExecutionQuery first_page;
    auto page = execStore->Page(Context(), first_page);
    if (!page.ok() || !page->next) Die("first page: no next page");
    const std::string nextID = page->next->Hex();

    struct Request {
      const char* name;
      std::function<Error()> call;
    };
    auto endpoint = [&](auto fn, std::string_view id,
                        std::map<std::string, std::vector<std::string>> query,
                        const router::RouterDeps* with = nullptr) {
      return [with = with ? with : &deps, fn, id, query]() -> Error {
        router::Call call;
        call.id = id;
        call.query = query;
        router::Answer a = fn(*with, call);
        if (a.status != 200) return Error::New(absl::StrCat(a.status, " ", a.body.substr(0, 120)));
        return Error();
      };
    };
    using Query = std::map<std::string, std::vector<std::string>>;
    const std::vector<std::pair<const char*, Query>> pages = {
        {"page of 50", {{"limit", {"50"}}}},
        {"next page", {{"limit", {"50"}}, {"before", {nextID}}}},
        {"one job's page", {{"limit", {"50"}}, {"jobId", {jobID}}}},
        {"status page", {{"limit", {"50"}}, {"status", {"failed"}}}},
        {"job+status page", {{"limit", {"50"}}, {"jobId", {jobID}}, {"status", {"failed"}}}},
    };
    std::vector<std::string> capped_names;
    for (const auto& [name, query] : pages) capped_names.push_back(absl::StrCat(name, ", cap"));
    std::vector<Request> requests = {{"dashboard", endpoint(router::DashboardOverview, "", {})}};
    for (size_t i = 0; i < pages.size(); ++i) {
      requests.push_back({pages[i].first, endpoint(router::ListExecutions, "", pages[i].second)});
      requests.push_back({capped_names[i].c_str(),
                          endpoint(router::ListExecutions, "", pages[i].second, &capped_deps)});
    }
    const std::vector<Request> others = {
        {"exact count",
         endpoint(router::CountExecutions, "", {{"jobId", {jobID}}, {"status", {"failed"}}})},
        {"one execution", endpoint(router::GetExecution, oneID, {})},
        {"job list", endpoint(router::ListJobs, "", {})},
        {"manual run", endpoint(router::RunJob, jobID, {})},
        {"scheduled run writes", scheduled_run},
    };
    requests.insert(requests.end(), others.begin(), others.end());
    for (const Request& r : requests) {
      Figures f;
      std::vector<double> ours, rawTimes;
      std::vector<Monitor::Command> last;
      for (int rep = 0; rep < reps; ++rep) {
        // The request's commands are known only once it ran: the first repetition records
        // them, and from then on the two take turns going first, so that neither always meets
        // the server's caches warmed by the other.
        auto ours_once = [&] {
          monitor.Start();
          const absl::Time t0 = absl::Now();
          Error err = r.call();
          ours.push_back(absl::ToDoubleMilliseconds(absl::Now() - t0));
          std::vector<Monitor::Command> sent = monitor.Stop();
          if (err) f.error = err.message();
          f.commands = 0;
          f.docs = 0;
          for (const auto& c : sent) {
            if (c.name == "endSessions") continue;
            ++f.commands;
            f.docs += c.docs;
          }
          return sent;
        };
        auto raw_once = [&](const std::vector<Monitor::Command>& sent) {
          const absl::Time r0 = absl::Now();
          raw.Run(sent);
          rawTimes.push_back(absl::ToDoubleMilliseconds(absl::Now() - r0));
        };
        if (rep == 0 || rep % 2 == 1) {
          last = ours_once();
          raw_once(last);
        } else {
          raw_once(last);
          last = ours_once();
        }
      }
      f.ours_ms = Median(ours);
      f.raw_ms = Median(rawTimes);
      const double first = first_ms.emplace(r.name, f.ours_ms).first->second;
      std::printf("%-22s %10lld %9lld %9lld %10.1f %8.2f %10.1f %7.2f  %s\n", r.name,
                  static_cast<long long>(size), static_cast<long long>(f.commands),
                  static_cast<long long>(f.docs), f.ours_ms, first > 0 ? f.ours_ms / first : 0.0,
                  f.raw_ms, f.ours_ms > 0 ? f.raw_ms / f.ours_ms : 0.0, f.error.c_str());
      std::fflush(stdout);
    }
  }

  if (!restart.empty()) {
    // The server comes back on the same files; the first dashboard shows what a start costs.
    if (std::system(restart.c_str()) != 0) Die("restart command failed: " + restart);
    router::Call call;
    const absl::Time t0 = absl::Now();
    router::Answer a = router::DashboardOverview(deps, call);
    const double first = absl::ToDoubleMilliseconds(absl::Now() - t0);
    std::vector<double> again;
    for (int rep = 0; rep < reps; ++rep) {
      const absl::Time t1 = absl::Now();
      (void)router::DashboardOverview(deps, call);
      again.push_back(absl::ToDoubleMilliseconds(absl::Now() - t1));
    }
    std::printf("dashboard after restart: first %.1f ms (status %d), then median %.1f ms\n", first,
                a.status, Median(again));
    std::fflush(stdout);
  }

  if (retention) {
    // A scheduled run's writes every 100 ms: alone, then while the retention deletes every
    // execution but about the newest 1,000 (seeded 26 s apart).
    auto writes_for = [&](const std::function<bool()>& go_on, std::vector<double>& ms) {
      while (go_on()) {
        const absl::Time t0 = absl::Now();
        if (Error err = scheduled_run()) Die("scheduled run writes: " + err.message());
        const absl::Duration took = absl::Now() - t0;
        ms.push_back(absl::ToDoubleMilliseconds(took));
        absl::SleepFor(std::max(absl::ZeroDuration(), absl::Milliseconds(100) - took));
      }
    };
    std::vector<double> before, during;
    int n = 0;
    writes_for([&] { return n++ < 50; }, before);
    instance::RecordRetention keeper(absl::Seconds(26 * 1000), execStore, "/nonexistent", logger);
    std::atomic<bool> done{false};
    Result<int64_t> deleted = int64_t{0};
    const absl::Time t0 = absl::Now();
    std::thread pass([&] {
      deleted = keeper.RunOnce(Context(), absl::Now());
      done = true;
    });
    writes_for([&] { return !done; }, during);
    pass.join();
    const double took = absl::ToDoubleSeconds(absl::Now() - t0);
    if (!deleted.ok()) Die("retention: " + deleted.error().message());
    std::printf("retention: %lld executions deleted in %.1f s (%.0f a second)\n",
                static_cast<long long>(*deleted), took, static_cast<double>(*deleted) / took);
    std::printf("scheduled run writes, ms   %8s %8s %8s %6s\n", "p50", "p99", "max", "runs");
    std::printf("  before the retention     %8.1f %8.1f %8.1f %6zu\n", Percentile(before, 0.5),
                Percentile(before, 0.99), Percentile(before, 1), before.size());
    std::printf("  during the retention     %8.1f %8.1f %8.1f %6zu\n", Percentile(during, 0.5),
                Percentile(during, 0.99), Percentile(during, 1), during.size());
    std::printf("  p50 during / before      %8.2f\n",
                Percentile(during, 0.5) / std::max(1e-9, Percentile(before, 0.5)));
  }
  mongo::Disconnect(dbs);
  mongoc_apm_callbacks_destroy(callbacks);
  return 0;
}

}  // namespace
}  // namespace sc

int main(int argc, char** argv) { return sc::Main(argc, argv); }
