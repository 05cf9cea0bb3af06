// Admin API throughput against the raw driver: `GET /admin/scheduler/jobs` over 200 jobs and
// `GET /admin/dashboard/overview` over 1,000 executions under wrk, and, in the same run, a plain
// libmongoc loop doing the same reads with as many threads as wrk has connections. Then the
// server time of a manual run of the sample job beside the same store calls made directly.
//
//   api_bench [--seconds 20] [--threads 2] [--connections 32] [--runs 200] [--wrk-timeout 60]
//             [--api PATH]
//
// The database and Redis come from the usual settings (MONGO_HOST, MONGO_PORT, ..., REDIS_ADDR as
// exported by scripts/services.sh); the benchmark seeds a fresh meta database of its own and
// drops nothing, so the data can be inspected afterwards.
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "internal/store/model/job_config.h"
#include "internal/store/model/job_execution.h"
#include "internal/store/mongo/client.h"
#include "internal/store/mongo/job_config_store.h"
#include "internal/store/mongo/job_execution_store.h"
#include "internal/store/mongo/wrappers.h"
#include "pkg/config/config.h"

#ifndef SC_API_BIN
#error "SC_API_BIN must be defined"
#endif

extern char** environ;

namespace sc {
namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "api_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Options {
  int seconds = 20;
  int threads = 2;
  int connections = 32;
  int runs = 200;
  // wrk's own limit per request; wrk counts a slower answer as a socket time-out.
  int wrkTimeout = 60;
  std::string api = SC_API_BIN;
};

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    const std::string value = argv[i + 1];
    if (arg == "--seconds") {
      o.seconds = std::stoi(value);
    } else if (arg == "--threads") {
      o.threads = std::stoi(value);
    } else if (arg == "--connections") {
      o.connections = std::stoi(value);
    } else if (arg == "--runs") {
      o.runs = std::stoi(value);
    } else if (arg == "--wrk-timeout") {
      o.wrkTimeout = std::stoi(value);
    } else if (arg == "--api") {
      o.api = value;
    } else {
      Die("unknown argument " + arg);
    }
  }
  return o;
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    Die("no free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct HttpReply {
  long status = 0;
  std::string body;
  double seconds = 0;
};

HttpReply Http(const std::string& method, const std::string& url, const std::string& body,
               const std::string& token) {
  HttpReply r;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_slist* headers = nullptr;
  if (!token.empty())
    headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
  curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &r.body);
  if (curl_easy_perform(h.get()) == CURLE_OK) {
    curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &r.status);
    curl_easy_getinfo(h.get(), CURLINFO_TOTAL_TIME, &r.seconds);
  }
  curl_slist_free_all(headers);
  return r;
}

std::string Member(const std::string& json, const std::string& name) {
  std::smatch m;
  if (std::regex_search(json, m, std::regex("\"" + name + "\":\"([^\"]*)\""))) return m[1];
  return "";
}

// The api program, killed when this object goes.
class ApiProcess {
 public:
  ApiProcess(const Options& o, const config::Config& cfg, int port) {
    char tmpl[] = "/tmp/api-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) Die("mkdtemp");
    dir_ = tmpl;
    std::vector<std::string> env{
        "HTTP_PORT=" + std::to_string(port),
        "MONGO_HOST=" + cfg.MongoHost,
        "MONGO_PORT=" + std::to_string(cfg.MongoPort),
        "MONGO_USERNAME=" + cfg.MongoUsername,
        "MONGO_PASSWORD=" + cfg.MongoPassword,
        "MONGO_AUTHSOURCE=" + cfg.MongoAuthSource,
        "SCHEDULER_MONGO_DATABASE=" + cfg.SchedulerMongoDatabase,
        "MONGO_DATABASE=" + cfg.BusinessMongoDatabase,
        "REDIS_ADDR=" + cfg.RedisAddr,
        "ADMIN_TOKEN_SECRET=api-bench",
    };
    if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string log = dir_ + "/api.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    std::string prog = o.api;
    char* argv[] = {prog.data(), nullptr};
    if (posix_spawn(&pid_, prog.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
      Die("cannot start " + prog);
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ApiProcess() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    std::filesystem::remove_all(dir_);
  }
  pid_t pid() const { return pid_; }

  // Peak resident set size so far, in MiB.
  double PeakRSSMiB() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  std::string dir_;
};

struct WrkResult {
  double rps = 0;    // every answer
  double okRps = 0;  // 2xx answers only
  long requests = 0;
  std::string p99;
  long non2xx = 0;
  std::string socketErrors = "none";
};

WrkResult RunWrk(const Options& o, const std::string& url, const std::string& token) {
  const std::string cmd = absl::StrFormat(
      "wrk -t%d -c%d -d%ds --timeout %ds --latency -H 'Authorization: Bearer %s' %s 2>&1",
      o.threads, o.connections, o.seconds, o.wrkTimeout, token, url);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) Die("cannot run wrk");
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  WrkResult r;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))")))
    r.rps = std::stod(m[1]);
  if (std::regex_search(out, m, std::regex(R"(\n\s+99%\s+(\S+))"))) r.p99 = m[1];
  if (std::regex_search(out, m, std::regex(R"(Non-2xx or 3xx responses:\s+(\d+))"))) {
    r.non2xx = std::stol(m[1]);
  }
  if (std::regex_search(out, m, std::regex(R"(Socket errors:\s+([^\n]+))"))) r.socketErrors = m[1];
  if (std::regex_search(out, m, std::regex(R"((\d+) requests in ([0-9.]+)(m?s))"))) {
    r.requests = std::stol(m[1]);
    double secs = std::stod(m[2]);
    if (m[3] == "ms") secs /= 1000;
    r.okRps = static_cast<double>(r.requests - r.non2xx) / secs;
  }
  if (r.rps == 0) Die("wrk said:\n" + out);
  return r;
}

// One read of a whole collection, newest first, touching every member of every document.
int64_t ReadAll(mongoc_client_t* client, const std::string& db, const char* coll,
                const char* sortKey) {
  mongoc_collection_t* c = mongoc_client_get_collection(client, db.c_str(), coll);
  bson_t filter = BSON_INITIALIZER;
  bson_t* opts = BCON_NEW("sort", "{", sortKey, BCON_INT32(-1), "}");
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(c, &filter, opts, nullptr);
  const bson_t* doc = nullptr;
  int64_t members = 0;
  while (mongoc_cursor_next(cursor, &doc)) {
    bson_iter_t it;
    if (bson_iter_init(&it, doc)) {
      while (bson_iter_next(&it)) ++members;
    }
  }
  bson_error_t error;
  if (mongoc_cursor_error(cursor, &error)) Die(std::string("baseline read: ") + error.message);
  mongoc_cursor_destroy(cursor);
  bson_destroy(opts);
  mongoc_collection_destroy(c);
  return members;
}

// A driver pool of its own from the settings' URI alone, with every client option at the
// driver's default.
mongoc_client_pool_t* RawPool(const config::Config& cfg) {
  bson_error_t error;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(cfg.MongoURI().c_str(), &error);
  if (uri == nullptr) Die(std::string("uri: ") + error.message);
  mongoc_client_pool_t* pool = mongoc_client_pool_new(uri);
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
  mongoc_uri_destroy(uri);
  return pool;
}

// Requests per second of the same reads done straight through the driver.
double Baseline(const Options& o, mongoc_client_pool_t* pool, const std::string& db,
                bool dashboard) {
  std::atomic<int64_t> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < o.connections; ++i) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        mongoc_client_t* client = mongoc_client_pool_pop(pool);
        ReadAll(client, db, "job_configs", "updatedAt");
        if (dashboard) {
          ReadAll(client, db, "job_executions", "createdAt");
          ReadAll(client, db, "admin_users", "updatedAt");
          ReadAll(client, db, "system_configs", "updatedAt");
        }
        mongoc_client_pool_push(pool, client);
        ++done;
      }
    });
  }
  const absl::Time start = absl::Now();
  absl::SleepFor(absl::Seconds(o.seconds));
  stop = true;
  for (auto& t : threads) t.join();
  return static_cast<double>(done.load()) / absl::ToDoubleSeconds(absl::Now() - start);
}

int Main(int argc, char** argv) {
  const Options o = ParseArgs(argc, argv);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  config::Config cfg = config::Load();
  cfg.SchedulerMongoDatabase = absl::StrCat("bench_api_", ::getpid());
  cfg.BusinessMongoDatabase = cfg.SchedulerMongoDatabase + "_biz";
  auto connected = mongo::Connect(Context(), cfg);
  if (!connected.ok()) Die("mongo: " + connected.error().message());
  mongo::Databases dbs = *connected;

  // 200 jobs and 1,000 executions spread over them.
  mongo::JobConfigStore jobs(dbs.MetaDB);
  mongo::JobExecutionStore execs(dbs.MetaDB);
  std::vector<model::JobConfig> seeded;
  for (int i = 0; i < 200; ++i) {
    model::JobConfig job = model::NewJobConfig(absl::StrCat("job ", i), "sample-handler");
    job.Enabled = i % 2 == 0;
    job.ScheduleType = "interval";
    job.ScheduleValue = "1m";
    job.DefaultParams = R"({"limit":10,"note":"seeded by api_bench"})";
    if (Error err = jobs.Create(Context(), job)) Die(err.message());
    seeded.push_back(job);
  }
  for (int i = 0; i < 1000; ++i) {
    model::JobExecution e;
    e.JobConfigID = seeded[static_cast<size_t>(i) % seeded.size()].ID;
    e.TriggerType = "schedule";
    e.Status = i % 10 == 0 ? "failed" : "success";
    e.StartedAt = absl::Now() - absl::Minutes(i);
    e.FinishedAt = *e.StartedAt + absl::Milliseconds(40);
    e.CreatedAt = *e.StartedAt;
    e.DurationMs = 40;
    e.ResultSummary = "scheduled execution succeeded";
    e.LogText = "sample handler executed";
    if (Error err = execs.Create(Context(), e)) Die(err.message());
  }

  const int port = FreePort();
  ApiProcess api(o, cfg, port);
  const std::string base = absl::StrCat("http://127.0.0.1:", port);
  std::string token;
  for (int i = 0; i < 200 && token.empty(); ++i) {
    absl::SleepFor(absl::Milliseconds(50));
    HttpReply login =
        Http("POST", base + "/admin/account/login",
             R"({"account":"admin","password":")" + cfg.DefaultAdminPassword + "\"}", "");
    if (login.status == 200) token = Member(login.body, "token");
  }
  if (token.empty()) Die("cannot log in to the api");
  // Creates the default admin user, as the first dashboard of a fresh database does.
  (void)Http("GET", base + "/admin/dashboard/overview", "", token);

  mongoc_client_pool_t* pool = RawPool(cfg);
  std::printf("api_bench: %d s per measurement, wrk -t%d -c%d, baseline %d threads\n", o.seconds,
              o.threads, o.connections, o.connections);
  std::printf("%-28s %10s %10s %10s %12s %10s %10s\n", "endpoint", "api 2xx/s", "p99", "errors",
              "peak RSS", "raw req/s", "ratio");
  for (const auto& [path, dashboard] : std::vector<std::pair<std::string, bool>>{
           {"/admin/scheduler/jobs", false}, {"/admin/dashboard/overview", true}}) {
    WrkResult w = RunWrk(o, base + path, token);
    const double rss = api.PeakRSSMiB();
    std::printf("%-28s %10.2f %10s %5ld/%-4ld %9.1f MiB ", path.c_str(), w.okRps, w.p99.c_str(),
                w.non2xx, w.requests, rss);
    std::fflush(stdout);
    const double raw = Baseline(o, pool, dbs.MetaDB.name(), dashboard);
    std::printf("%10.2f %10.2f\n", raw, w.okRps / raw);
    if (w.socketErrors != "none") std::printf("  socket errors: %s\n", w.socketErrors.c_str());
  }

  // A manual run of the sample job: the request's time beside its store calls made directly
  // (job lookup, execution insert, run state, result).
  model::JobConfig sample = seeded.front();
  // The two alternate, so that both see the same load on a shared machine.
  double apiSeconds = 0;
  absl::Duration direct;
  for (int i = 0; i < o.runs; ++i) {
    HttpReply r =
        Http("POST", base + "/admin/scheduler/jobs/" + sample.ID.Hex() + "/run", "", token);
    if (r.status != 200 || Member(r.body, "status") != "success") Die("run failed: " + r.body);
    apiSeconds += r.seconds;

    const absl::Time t0 = absl::Now();
    auto job = jobs.GetByID(Context(), sample.ID);
    model::JobExecution e;
    e.JobConfigID = sample.ID;
    e.TriggerType = "manual";
    e.Status = "running";
    e.StartedAt = e.CreatedAt = absl::Now();
    if (!job.ok() || execs.Create(Context(), e)) Die("direct run writes failed");
    (void)jobs.UpdateRunState(Context(), sample.ID, "success", absl::Now());
    e.Status = "success";
    if (Error err = execs.UpdateResult(Context(), e)) Die(err.message());
    direct += absl::Now() - t0;
  }
  const double apiMs = apiSeconds * 1000 / o.runs;
  const double directMs = absl::ToDoubleMilliseconds(direct) / o.runs;
  std::printf(
      "manual run of the sample job (%d runs): %.2f ms per request, %.2f ms of store "
      "calls made directly, %.2f ms beyond them\n",
      o.runs, apiMs, directMs, apiMs - directMs);
  std::printf("database: %s\n", cfg.SchedulerMongoDatabase.c_str());
  mongoc_client_pool_destroy(pool);
  curl_global_cleanup();
  return 0;
}

}  // namespace
}  // namespace sc

int main(int argc, char** argv) { return sc::Main(argc, argv); }
