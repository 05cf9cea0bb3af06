// Admin API throughput against the raw driver: `GET /admin/scheduler/jobs` over 200 jobs and
// `GET /admin/dashboard/overview` over 1,000 executions under wrk, and, in the same run, a plain
// libmongoc loop doing the same reads with as many threads as wrk has connections. Then the
// server time of a manual run of the sample job beside the same store calls made directly.
//
//   api_bench [--seconds 20] [--threads 2] [--connections 32] [--runs 200] [--wrk-timeout 60]
//             [--api PATH]
//
// With --compare-peer, instead: `GET /admin/scheduler/handlers` with a valid token, the api
// beside a gin program doing the same work per request (peer/), under the same wrk commands,
// one server at a time, taking turns at going first (see ComparePeer).
//
//   api_bench --compare-peer [--rounds 3] [--point-seconds 10] [--points 1,16,128]
//             [--wrk-timeout 60] [--api PATH] [--peer PATH]
//
// With --login-flood, instead: a signed-in `GET /admin/scheduler/jobs` (wrk -t1 -c4 from
// 127.0.0.2) alone and while `--flood-clients` connections (900) loop on wrong passwords from
// 127.0.0.1, and how many guesses one client on one connection (from 127.0.0.3) gets checked a
// second, each `--flood-seconds` (20) long (see LoginFlood).
//
//   api_bench --login-flood [--flood-clients 900] [--flood-seconds 20] [--api PATH]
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

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/time/clock.h"
#include "internal/startup/settings.h"
#include "internal/store/model/job_config.h"
#include "internal/store/model/job_execution.h"
#include "internal/store/mongo/admin_profile_store.h"
#include "internal/store/mongo/client.h"
#include "internal/store/mongo/job_config_store.h"
#include "internal/store/mongo/job_execution_store.h"
#include "internal/store/mongo/wrappers.h"
#include "pkg/config/config.h"

#if !defined(SC_API_BIN) || !defined(SC_PEER_BIN)
#error "SC_API_BIN and SC_PEER_BIN must be defined"
#endif

extern char** environ;

namespace sc {
namespace {

constexpr char kTokenSecret[] = "api-bench";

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
  int wrk_timeout = 60;
  std::string api = SC_API_BIN;
  // --compare-peer
  bool compare_peer = false;
  int rounds = 3;
  int point_seconds = 10;
  std::vector<int> points{1, 16, 128};
  std::string peer = SC_PEER_BIN;
  // --login-flood
  bool login_flood = false;
  int flood_clients = 900;
  int flood_seconds = 20;
};

std::vector<int> ParseList(const std::string& text) {
  std::vector<int> out;
  for (size_t start = 0; start <= text.size();) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    out.push_back(std::stoi(text.substr(start, comma - start)));
    start = comma + 1;
  }
  return out;
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--compare-peer" || arg == "--login-flood") {
      (arg == "--compare-peer" ? o.compare_peer : o.login_flood) = true;
      continue;
    }
    if (i + 1 == argc) Die("no value after " + arg);
    const std::string value = argv[++i];
    if (arg == "--seconds") {
      o.seconds = std::stoi(value);
    } else if (arg == "--threads") {
      o.threads = std::stoi(value);
    } else if (arg == "--connections") {
      o.connections = std::stoi(value);
    } else if (arg == "--runs") {
      o.runs = std::stoi(value);
    } else if (arg == "--wrk-timeout") {
      o.wrk_timeout = std::stoi(value);
    } else if (arg == "--api") {
      o.api = value;
    } else if (arg == "--rounds") {
      o.rounds = std::stoi(value);
    } else if (arg == "--point-seconds") {
      o.point_seconds = std::stoi(value);
    } else if (arg == "--points") {
      o.points = ParseList(value);
    } else if (arg == "--peer") {
      o.peer = value;
    } else if (arg == "--flood-clients") {
      o.flood_clients = std::stoi(value);
    } else if (arg == "--flood-seconds") {
      o.flood_seconds = std::stoi(value);
    } else {
      Die("unknown argument " + arg);
    }
  }
  if (o.rounds < 1 || o.point_seconds < 1 || o.points.empty()) Die("nothing to measure");
  for (int c : o.points) {
    if (c < 1) Die("a point needs at least one connection");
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
  std::string headers;  // the header block as received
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
  curl_easy_setopt(h.get(), CURLOPT_HEADERFUNCTION, Collect);
  curl_easy_setopt(h.get(), CURLOPT_HEADERDATA, &r.headers);
  if (curl_easy_perform(h.get()) == CURLE_OK) {
    curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &r.status);
    curl_easy_getinfo(h.get(), CURLINFO_TOTAL_TIME, &r.seconds);
  }
  curl_slist_free_all(headers);
  return r;
}

// The value of header field `name` in a header block; empty when absent.
std::string HeaderValue(const std::string& headers, const std::string& name) {
  std::smatch m;
  if (std::regex_search(headers, m,
                        std::regex("(^|\n)" + name + ":[ \t]*([^\r\n]*)", std::regex::icase))) {
    return m[2];
  }
  return "";
}

std::string Member(const std::string& json, const std::string& name) {
  std::smatch m;
  if (std::regex_search(json, m, std::regex("\"" + name + "\":\"([^\"]*)\""))) return m[1];
  return "";
}

// A server program in an empty working directory of its own, its standard output and error in
// a log file there; killed when this object goes.
class ServerProcess {
 public:
  ServerProcess(const std::string& name, std::vector<std::string> argv,
                std::vector<std::string> env) {
    char tmpl[] = "/tmp/api-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) Die("mkdtemp");
    dir_ = tmpl;
    log_ = dir_ + "/" + name + ".log";
    if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    if (posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), envp.data()) != 0) {
      Die("cannot start " + argv[0]);
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ServerProcess() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    std::filesystem::remove_all(dir_);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& log() const { return log_; }

  // The value of a "Name:" line of /proc/PID/status, in its first unit (kB for the Vm lines);
  // -1 when missing.
  long StatusValue(std::string_view name) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':') {
        return std::stol(line.substr(name.size() + 1));
      }
    }
    return -1;
  }

  // Peak resident set size so far, in MiB.
  double PeakRSSMiB() const { return static_cast<double>(StatusValue("VmHWM")) / 1024.0; }

 private:
  pid_t pid_ = -1;
  std::string dir_;
  std::string log_;
};

std::unique_ptr<ServerProcess> StartApi(const Options& o, const config::Config& cfg, int port) {
  return std::make_unique<ServerProcess>(
      "api", std::vector<std::string>{o.api},
      std::vector<std::string>{
          "HTTP_PORT=" + std::to_string(port),
          "MONGO_HOST=" + cfg.mongo_host,
          "MONGO_PORT=" + std::to_string(cfg.mongo_port),
          "MONGO_USERNAME=" + cfg.mongo_username,
          "MONGO_PASSWORD=" + cfg.mongo_password,
          "MONGO_AUTHSOURCE=" + cfg.mongo_auth_source,
          "SCHEDULER_MONGO_DATABASE=" + cfg.scheduler_mongo_database,
          "MONGO_DATABASE=" + cfg.business_mongo_database,
          "REDIS_ADDR=" + cfg.redis_addr,
          std::string("ADMIN_TOKEN_SECRET=") + kTokenSecret,
      });
}

// Logs in to the api at `base` as the default admin; Dies when that does not work within 10 s.
std::string LogIn(const config::Config& cfg, const std::string& base) {
  std::string token;
  for (int i = 0; i < 200 && token.empty(); ++i) {
    absl::SleepFor(absl::Milliseconds(50));
    HttpReply login =
        Http("POST", base + "/admin/account/login",
             R"({"account":"admin","password":")" + cfg.default_admin_password + "\"}", "");
    if (login.status == 200) token = Member(login.body, "token");
  }
  if (token.empty()) Die("cannot log in to the api");
  return token;
}

struct WrkResult {
  std::string out;    // what wrk printed
  double rps = 0;     // every answer
  double ok_rps = 0;  // 2xx answers only
  long requests = 0;
  std::string p99;
  long non2xx = 0;
  std::string socket_errors = "none";
};

// The wrk command of a measurement: `threads`, `connections`, `seconds` long.
struct WrkLoad {
  int threads = 2;
  int connections = 32;
  int seconds = 20;
  int timeout = 60;
};

// With `script`, wrk runs that Lua file with `script_args`; without `token`, no Authorization.
WrkResult RunWrk(const WrkLoad& load, const std::string& url, const std::string& token,
                 const std::string& script = "", const std::string& script_args = "") {
  const std::string cmd = absl::StrFormat(
      "wrk -t%d -c%d -d%ds --timeout %ds --latency %s%s %s%s 2>&1", load.threads, load.connections,
      load.seconds, load.timeout, token.empty() ? "" : "-H 'Authorization: Bearer " + token + "'",
      script.empty() ? "" : " -s " + script, url, script.empty() ? "" : " -- " + script_args);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) Die("cannot run wrk");
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  WrkResult r;
  r.out = out;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))")))
    r.rps = std::stod(m[1]);
  if (std::regex_search(out, m, std::regex(R"(\n\s+99%\s+(\S+))"))) r.p99 = m[1];
  if (std::regex_search(out, m, std::regex(R"(Non-2xx or 3xx responses:\s+(\d+))"))) {
    r.non2xx = std::stol(m[1]);
  }
  if (std::regex_search(out, m, std::regex(R"(Socket errors:\s+([^\n]+))"))) r.socket_errors = m[1];
  if (std::regex_search(out, m, std::regex(R"((\d+) requests in ([0-9.]+)(m?s))"))) {
    r.requests = std::stol(m[1]);
    double secs = std::stod(m[2]);
    if (m[3] == "ms") secs /= 1000;
    r.ok_rps = static_cast<double>(r.requests - r.non2xx) / secs;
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
  mongoc_uri_t* uri =
      mongoc_uri_new_with_error(startup::MongoOptionsFor(cfg).URI().c_str(), &error);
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

// --compare-peer: the api beside the gin peer on the handler list.

constexpr char kHandlersPath[] = "/admin/scheduler/handlers";

// CPU seconds (user and system) that process `pid` has used so far.
double CPUSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold blanks and parentheses; the fields after it do not. The first
  // field after it is the third of the line; utime and stime are the 14th and 15th.
  const size_t paren = text.rfind(')');
  if (paren == std::string::npos) Die("cannot read /proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(text.substr(paren + 1));
  std::string field;
  long long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stoll(field);
  }
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The lines of file `path` from byte `*offset` on; `*offset` moves to the end of the last one.
long CountNewLines(const std::string& path, std::streamoff* offset) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(*offset);
  long lines = 0;
  char buf[1 << 16];
  std::streamoff read = 0;
  std::streamoff lastNewline = -1;
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    const std::streamsize n = in.gcount();
    for (std::streamsize i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        ++lines;
        lastNewline = read + i;
      }
    }
    read += n;
  }
  *offset += lastNewline + 1;
  return lines;
}

// A latency as wrk prints it ("812.00us", "1.25ms", "2.00s", "1.50m") in microseconds.
double LatencyMicros(const std::string& text) {
  std::smatch m;
  if (!std::regex_match(text, m, std::regex(R"(([0-9.]+)(us|ms|s|m|h))"))) {
    Die("unexpected latency from wrk: " + text);
  }
  const double v = std::stod(m[1]);
  const std::string unit = m[2];
  if (unit == "us") return v;
  if (unit == "ms") return v * 1e3;
  if (unit == "s") return v * 1e6;
  if (unit == "m") return v * 60e6;
  return v * 3600e6;
}

std::string FormatMicros(double us) {
  if (us < 1000) return absl::StrFormat("%.0f µs", us);
  if (us < 1e6) return absl::StrFormat("%.2f ms", us / 1e3);
  return absl::StrFormat("%.2f s", us / 1e6);
}

// One server's figures for one point of one round.
struct PointRun {
  double ok_rps = 0;  // 2xx answers per second
  long requests = 0;  // answers wrk completed, whatever their status
  long non2xx = 0;
  std::string socket_errors;  // as wrk reports them, "none" when there were none
  double cpu_seconds = 0;     // the server's user and system time over the point
  double p99_us = 0;
  long threads = 0;     // the most seen in the samples
  double rss_mi_b = 0;  // VmHWM at the end of the point
  long log_lines = 0;   // lines the server logged over the point

  double CPUPerRequestUs() const {
    return requests > 0 ? cpu_seconds * 1e6 / static_cast<double>(requests) : 0;
  }
};

// One point: wrk against `url` while the server's threads are sampled every 20 ms; its CPU time
// is read before and after. The server's peak RSS is reset to its current size first, so VmHWM
// is the peak of this point (`*rssReset` is cleared when the kernel refuses the reset: then the
// figure is the peak since the server started). `*logOffset` follows the server's log.
PointRun Measure(const ServerProcess& server, const WrkLoad& load, const std::string& url,
                 const std::string& token, std::streamoff* logOffset, bool* rssReset) {
  {
    std::ofstream clear("/proc/" + std::to_string(server.pid()) + "/clear_refs");
    clear << "5" << std::flush;
    if (!clear) *rssReset = false;
  }
  CountNewLines(server.log(), logOffset);
  std::atomic<bool> done{false};
  std::atomic<long> threads{server.StatusValue("Threads")};
  std::thread sampler([&] {
    while (!done.load()) {
      const long n = server.StatusValue("Threads");
      if (n > threads.load()) threads = n;
      absl::SleepFor(absl::Milliseconds(20));
    }
  });
  const double cpuBefore = CPUSeconds(server.pid());
  const WrkResult w = RunWrk(load, url, token);
  const double cpuAfter = CPUSeconds(server.pid());
  done = true;
  sampler.join();

  PointRun r;
  r.ok_rps = w.ok_rps;
  r.requests = w.requests;
  r.non2xx = w.non2xx;
  r.socket_errors = w.socket_errors;
  r.cpu_seconds = cpuAfter - cpuBefore;
  r.p99_us = LatencyMicros(w.p99);
  r.threads = threads.load();
  r.rss_mi_b = server.PeakRSSMiB();
  // The lines of the last answers, written just after them.
  absl::SleepFor(absl::Milliseconds(200));
  r.log_lines = CountNewLines(server.log(), logOffset);
  return r;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// What a point comes to over its rounds: medians of the rates, the CPU and the p99, the most
// threads and the highest peak RSS.
struct PointSummary {
  double ok_rps = 0;
  double cpu_per_request_us = 0;
  double p99_us = 0;
  long threads = 0;
  double rss_mi_b = 0;
  long non2xx = 0;
};

PointSummary Summarise(const std::vector<PointRun>& runs) {
  PointSummary s;
  std::vector<double> rps, cpu, p99;
  for (const PointRun& r : runs) {
    rps.push_back(r.ok_rps);
    cpu.push_back(r.CPUPerRequestUs());
    p99.push_back(r.p99_us);
    s.threads = std::max(s.threads, r.threads);
    s.rss_mi_b = std::max(s.rss_mi_b, r.rss_mi_b);
    s.non2xx += r.non2xx;
  }
  s.ok_rps = Median(rps);
  s.cpu_per_request_us = Median(cpu);
  s.p99_us = Median(p99);
  return s;
}

struct Contender {
  const char* name;
  const ServerProcess* process;
  std::string url;
  std::streamoff log_offset = 0;
};

// Starts the api (fresh meta database, as in the other mode) and the peer, checks that both
// answer the handler list alike to the same token, then measures each connection count of
// `--points` for `--rounds` rounds; in each round both servers get the same wrk command in turn,
// the order alternating from one round (and point) to the next, the other server idle.
int ComparePeer(const Options& o, const config::Config& cfg, const mongo::Databases& dbs) {
  const int apiPort = FreePort();
  auto api = StartApi(o, cfg, apiPort);
  const std::string apiURL = absl::StrCat("http://127.0.0.1:", apiPort, kHandlersPath);
  const std::string token = LogIn(cfg, absl::StrCat("http://127.0.0.1:", apiPort));
  const HttpReply ours = Http("GET", apiURL, "", token);
  if (ours.status != 200) Die(absl::StrCat("the api answered ", ours.status, ": ", ours.body));

  // The account the token was issued to, as the api's access guard loads it: the profile that
  // the login created.
  mongo::AdminProfileStore profiles(dbs.meta_db, cfg.default_admin_password);
  auto profile = profiles.Get(Context());
  if (!profile.ok()) Die("read the profile: " + profile.error().message());
  const int peerPort = FreePort();
  ServerProcess peer(
      "peer", {o.peer, "-port", std::to_string(peerPort)},
      {std::string("PEER_TOKEN_SECRET=") + kTokenSecret,
       "PEER_ACCOUNT=profile:" + profile->id.Hex(), "PEER_PASSWORD_HASH=" + profile->password_hash,
       "PEER_HANDLERS=" + ours.body});
  const std::string peerURL = absl::StrCat("http://127.0.0.1:", peerPort, kHandlersPath);
  HttpReply theirs;
  for (int i = 0; i < 200 && theirs.status == 0; ++i) {
    absl::SleepFor(absl::Milliseconds(50));
    theirs = Http("GET", peerURL, "", token);
  }
  // The same answer but for the order of the handlers, which neither registry keeps.
  if (theirs.status != 200 || theirs.body.size() != ours.body.size()) {
    Die(absl::StrCat("the peer answered ", theirs.status, " with ", theirs.body, " where the api ",
                     "answered 200 with ", ours.body));
  }
  for (const char* field :
       {"Content-Type", "Access-Control-Allow-Origin", "Access-Control-Allow-Headers",
        "Access-Control-Allow-Methods", "Access-Control-Expose-Headers"}) {
    if (HeaderValue(ours.headers, field) != HeaderValue(theirs.headers, field)) {
      Die(absl::StrCat("the api and the peer disagree on ", field, ":\n", ours.headers, "\n",
                       theirs.headers));
    }
  }

  std::vector<Contender> contenders{{"ours", api.get(), apiURL}, {"peer", &peer, peerURL}};
  const int most = *std::max_element(o.points.begin(), o.points.end());
  std::printf(
      "api_bench --compare-peer: GET %s, api pid %d, peer pid %d; %d round(s) of %d s per "
      "point, wrk -t min(2, c) -c c\n",
      kHandlersPath, api->pid(), peer.pid(), o.rounds, o.point_seconds);
  // Warm-up, not measured: thread pools, buffers and caches grow to the largest point's size.
  for (Contender& c : contenders) {
    (void)RunWrk({std::min(2, most), most, 2, o.wrk_timeout}, c.url, token);
    CountNewLines(c.process->log(), &c.log_offset);
  }

  bool rssReset = true;
  // runs[point][contender]
  std::vector<std::vector<std::vector<PointRun>>> runs(o.points.size(),
                                                       std::vector<std::vector<PointRun>>(2));
  for (size_t p = 0; p < o.points.size(); ++p) {
    const int connections = o.points[p];
    const WrkLoad load{std::min(2, connections), connections, o.point_seconds, o.wrk_timeout};
    for (int round = 0; round < o.rounds; ++round) {
      const size_t first = (p + static_cast<size_t>(round)) % 2;
      for (size_t k : {first, 1 - first}) {
        Contender& c = contenders[k];
        PointRun r = Measure(*c.process, load, c.url, token, &c.log_offset, &rssReset);
        std::printf(
            "c=%d round %d %s: %.0f 2xx/s, %ld requests (%ld non-2xx, socket errors %s), CPU "
            "%.2f s = %.1f µs/request, p99 %s, threads %ld, peak RSS %.1f MiB, %ld log lines\n",
            connections, round + 1, c.name, r.ok_rps, r.requests, r.non2xx, r.socket_errors.c_str(),
            r.cpu_seconds, r.CPUPerRequestUs(), FormatMicros(r.p99_us).c_str(), r.threads,
            r.rss_mi_b, r.log_lines);
        std::fflush(stdout);
        runs[p][k].push_back(std::move(r));
      }
    }
  }

  std::printf(
      "\n| connections | req/s ours / peer (ratio) | CPU per request ours / peer (ratio) | p99 "
      "ours / peer (ratio) | threads ours / peer | peak RSS ours / peer (ratio) |\n"
      "|---|---|---|---|---|---|\n");
  std::vector<std::string> missed;
  long non2xx = 0;
  for (size_t p = 0; p < o.points.size(); ++p) {
    const PointSummary a = Summarise(runs[p][0]);
    const PointSummary b = Summarise(runs[p][1]);
    non2xx += a.non2xx + b.non2xx;
    std::printf(
        "| %d | %.0f / %.0f (%.2f) | %.1f / %.1f µs (%.2f) | %s / %s (%.2f) | %ld / %ld | %.1f / "
        "%.1f MiB (%.2f) |\n",
        o.points[p], a.ok_rps, b.ok_rps, a.ok_rps / b.ok_rps, a.cpu_per_request_us,
        b.cpu_per_request_us, a.cpu_per_request_us / b.cpu_per_request_us,
        FormatMicros(a.p99_us).c_str(), FormatMicros(b.p99_us).c_str(), a.p99_us / b.p99_us,
        a.threads, b.threads, a.rss_mi_b, b.rss_mi_b, a.rss_mi_b / b.rss_mi_b);
    std::vector<std::string> miss;
    if (a.ok_rps < 1.3 * b.ok_rps) miss.push_back("req/s under 1.3x");
    if (a.cpu_per_request_us > b.cpu_per_request_us) miss.push_back("more CPU per request");
    if (a.rss_mi_b > b.rss_mi_b) miss.push_back("more RSS");
    if (a.p99_us > b.p99_us) miss.push_back("worse p99");
    if (!miss.empty()) {
      missed.push_back(absl::StrCat(o.points[p], " connections: ", absl::StrJoin(miss, ", ")));
    }
  }
  std::printf("\nMedians over %d round(s); threads and peak RSS: the most over them.%s\n", o.rounds,
              rssReset ? "" : " Peak RSS could not be reset per point: it is the peak so far.");
  if (non2xx > 0) std::printf("Answers other than 2xx: %ld (see the rounds above).\n", non2xx);
  if (missed.empty()) {
    std::printf("Aims (req/s >= 1.3x peer, CPU per request, RSS and p99 <= peer): met.\n");
  } else {
    std::printf("Aims (req/s >= 1.3x peer, CPU per request, RSS and p99 <= peer) missed at %s.\n",
                absl::StrJoin(missed, "; ").c_str());
  }
  std::printf("database: %s\n", cfg.scheduler_mongo_database.c_str());
  return 0;
}

// The 200 jobs of the job list's measurements.
std::vector<model::JobConfig> SeedJobs(const mongo::Databases& dbs) {
  mongo::JobConfigStore jobs(dbs.meta_db);
  std::vector<model::JobConfig> seeded;
  for (int i = 0; i < 200; ++i) {
    model::JobConfig job = model::NewJobConfig(absl::StrCat("job ", i), "sample-handler");
    job.enabled = i % 2 == 0;
    job.schedule_type = "interval";
    job.schedule_value = "1m";
    job.default_params = R"({"limit":10,"note":"seeded by api_bench"})";
    if (Error err = jobs.Create(Context(), job)) Die(err.message());
    seeded.push_back(job);
  }
  return seeded;
}

// wrk's script of the sign-in floods: POSTs of a wrong password for the account given after
// "--", counting the answers by status (wrk itself tells only 2xx from the rest).
constexpr char kFloodScript[] = R"(local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args)
  body = string.format('{"account":"%s","password":"not-the-password"}', args[1])
  c401, c429, cother = 0, 0, 0
end
function request()
  return wrk.format("POST", nil, { ["Content-Type"] = "application/json" }, body)
end
function response(status)
  if status == 401 then c401 = c401 + 1 elseif status == 429 then c429 = c429 + 1
  else cother = cother + 1 end
end
function done()
  local a, b, c = 0, 0, 0
  for _, t in ipairs(threads) do a = a + t:get("c401"); b = b + t:get("c429"); c = c + t:get("cother") end
  io.write(string.format("statuses: 401=%d 429=%d other=%d\n", a, b, c))
end
)";

// The answers of a flood by status, from its script's last line.
struct FloodCounts {
  long refused = 0;    // 401: a password checked and refused
  long throttled = 0;  // 429
  long other = 0;      // anything else (socket errors are wrk's own)
};

FloodCounts CountsOf(const WrkResult& w) {
  FloodCounts c;
  std::smatch m;
  if (!std::regex_search(w.out, m, std::regex(R"(statuses: 401=(\d+) 429=(\d+) other=(\d+))"))) {
    Die("wrk's flood script said nothing:\n" + w.out);
  }
  c.refused = std::stol(m[1]);
  c.throttled = std::stol(m[2]);
  c.other = std::stol(m[3]);
  return c;
}

// What `clients` connections (one curl handle each, kept alive) from the loopback address
// `source` got in `seconds` of calls one after another: each answer's status and time.
struct LoopAnswer {
  long status = 0;  // 0: no answer (a connection refused or cut)
  double seconds = 0;
};

std::vector<LoopAnswer> CallLoop(const std::string& method, const std::string& url,
                                 const std::string& body, const std::string& token,
                                 const std::string& source, int clients, int seconds) {
  std::vector<std::vector<LoopAnswer>> got(static_cast<size_t>(clients));
  const absl::Time end = absl::Now() + absl::Seconds(seconds);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
      std::string sink;
      curl_slist* headers = nullptr;
      headers = curl_slist_append(headers, "Content-Type: application/json");
      if (!token.empty()) {
        headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
      }
      curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
      curl_easy_setopt(h.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
      if (method != "GET") {
        curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
      }
      curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers);
      // The api counts connections and failed sign-ins by client address.
      curl_easy_setopt(h.get(), CURLOPT_INTERFACE, ("host!" + source).c_str());
      curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, 60L);
      curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, Collect);
      curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &sink);
      while (absl::Now() < end) {
        sink.clear();
        LoopAnswer a;
        if (curl_easy_perform(h.get()) == CURLE_OK) {
          curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &a.status);
        }
        curl_easy_getinfo(h.get(), CURLINFO_TOTAL_TIME, &a.seconds);
        got[static_cast<size_t>(c)].push_back(a);
      }
      curl_slist_free_all(headers);
    });
  }
  for (std::thread& t : threads) t.join();
  std::vector<LoopAnswer> all;
  for (auto& one : got) all.insert(all.end(), one.begin(), one.end());
  return all;
}

// "n 2xx/s, p50 ..., p99 ..., max ...; statuses ..." of a loop's answers.
std::string Summary(const std::vector<LoopAnswer>& answers, int seconds) {
  std::vector<double> times;
  std::map<long, long> statuses;
  long ok = 0;
  for (const LoopAnswer& a : answers) {
    times.push_back(a.seconds);
    ++statuses[a.status];
    if (a.status / 100 == 2) ++ok;
  }
  if (times.empty()) return "no answers";
  std::sort(times.begin(), times.end());
  auto at = [&](double q) {
    return times[std::min(times.size() - 1,
                          static_cast<size_t>(q * static_cast<double>(times.size())))];
  };
  std::vector<std::string> by_status;
  for (const auto& [status, n] : statuses) by_status.push_back(absl::StrCat(status, ": ", n));
  return absl::StrFormat("%.1f 2xx/s, p50 %s, p99 %s, max %s; answers by status {%s}",
                         static_cast<double>(ok) / seconds, FormatMicros(at(0.5) * 1e6),
                         FormatMicros(at(0.99) * 1e6), FormatMicros(times.back() * 1e6),
                         absl::StrJoin(by_status, ", "));
}

// --login-flood: the signed-in read alone, one client guessing passwords, then the read while
// the flood goes. Each comes from a loopback address of its own, as the api counts connections
// and failed sign-ins per client address: the read from 127.0.0.2 (4 connections), the guesser
// from 127.0.0.3 (one connection, an account of its own, so that the flood's failures do not
// slow it), the flood (wrk) from 127.0.0.1.
int LoginFlood(const Options& o, const config::Config& cfg, const mongo::Databases& dbs) {
  (void)SeedJobs(dbs);
  const int port = FreePort();
  auto api = StartApi(o, cfg, port);
  const std::string base = absl::StrCat("http://127.0.0.1:", port);
  const std::string token = LogIn(cfg, base);
  char dir[] = "/tmp/api-bench-flood-XXXXXX";
  if (::mkdtemp(dir) == nullptr) Die("mkdtemp");
  const std::string script = std::string(dir) + "/flood.lua";
  std::ofstream(script) << kFloodScript;
  const std::string jobs_url = base + "/admin/scheduler/jobs";
  const int s = o.flood_seconds;
  std::printf("api_bench --login-flood: api %s, pid %d; %d s per point\n", o.api.c_str(),
              api->pid(), s);
  auto read = [&] { return CallLoop("GET", jobs_url, "", token, "127.0.0.2", 4, s); };

  std::printf("signed-in GET /admin/scheduler/jobs alone (4 connections): %s\n",
              Summary(read(), s).c_str());
  const std::vector<LoopAnswer> guesses =
      CallLoop("POST", base + "/admin/account/login",
               R"({"account":"guessed","password":"not-the-password"})", "", "127.0.0.3", 1, s);
  long checked = 0;
  for (const LoopAnswer& a : guesses) checked += a.status == 401 ? 1 : 0;
  std::printf(
      "one client, one connection, wrong passwords: %.2f guesses checked/s (%ld in %d s); %s\n",
      static_cast<double>(checked) / s, checked, s, Summary(guesses, s).c_str());

  // The flood outlasts the read, so that the read meets it all through.
  WrkResult flood;
  std::thread flooding([&] {
    flood = RunWrk({4, o.flood_clients, s + 6, o.wrk_timeout}, base + "/admin/account/login", "",
                   script, "admin");
  });
  absl::SleepFor(absl::Seconds(3));
  const std::vector<LoopAnswer> loaded = read();
  flooding.join();
  const FloodCounts counts = CountsOf(flood);
  std::printf("signed-in GET /admin/scheduler/jobs during the flood: %s\n",
              Summary(loaded, s).c_str());
  std::printf(
      "the flood (wrk -t4 -c%d, %d s, from 127.0.0.1): %.1f answers/s: %ld 401, %ld 429, %ld "
      "other; socket errors %s\n",
      o.flood_clients, s + 6, flood.rps, counts.refused, counts.throttled, counts.other,
      flood.socket_errors.c_str());
  std::printf("api peak RSS %.1f MiB; database: %s\n", api->PeakRSSMiB(),
              cfg.scheduler_mongo_database.c_str());
  std::filesystem::remove_all(dir);
  return 0;
}

int Main(int argc, char** argv) {
  const Options o = ParseArgs(argc, argv);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  config::Config cfg = config::Load();
  cfg.scheduler_mongo_database = absl::StrCat("bench_api_", ::getpid());
  cfg.business_mongo_database = cfg.scheduler_mongo_database + "_biz";
  auto connected = mongo::Connect(Context(), startup::MongoOptionsFor(cfg));
  if (!connected.ok()) Die("mongo: " + connected.error().message());
  mongo::Databases dbs = *connected;
  if (o.compare_peer) return ComparePeer(o, cfg, dbs);
  if (o.login_flood) return LoginFlood(o, cfg, dbs);

  // 200 jobs and 1,000 executions spread over them.
  mongo::JobConfigStore jobs(dbs.meta_db);
  mongo::JobExecutionStore execs(dbs.meta_db);
  std::vector<model::JobConfig> seeded = SeedJobs(dbs);
  for (int i = 0; i < 1000; ++i) {
    model::JobExecution e;
    e.job_config_id = seeded[static_cast<size_t>(i) % seeded.size()].id;
    e.trigger_type = "schedule";
    e.status = i % 10 == 0 ? "failed" : "success";
    e.started_at = absl::Now() - absl::Minutes(i);
    e.finished_at = *e.started_at + absl::Milliseconds(40);
    e.created_at = *e.started_at;
    e.duration_ms = 40;
    e.result_summary = "scheduled execution succeeded";
    e.log_text = "sample handler executed";
    if (Error err = execs.Create(Context(), e)) Die(err.message());
  }

  const int port = FreePort();
  auto api = StartApi(o, cfg, port);
  const std::string base = absl::StrCat("http://127.0.0.1:", port);
  const std::string token = LogIn(cfg, base);
  // Creates the default admin user, as the first dashboard of a fresh database does.
  (void)Http("GET", base + "/admin/dashboard/overview", "", token);

  mongoc_client_pool_t* pool = RawPool(cfg);
  std::printf("api_bench: %d s per measurement, wrk -t%d -c%d, baseline %d threads\n", o.seconds,
              o.threads, o.connections, o.connections);
  std::printf("%-28s %10s %10s %10s %12s %10s %10s\n", "endpoint", "api 2xx/s", "p99", "errors",
              "peak RSS", "raw req/s", "ratio");
  for (const auto& [path, dashboard] : std::vector<std::pair<std::string, bool>>{
           {"/admin/scheduler/jobs", false}, {"/admin/dashboard/overview", true}}) {
    WrkResult w = RunWrk({o.threads, o.connections, o.seconds, o.wrk_timeout}, base + path, token);
    const double rss = api->PeakRSSMiB();
    std::printf("%-28s %10.2f %10s %5ld/%-4ld %9.1f MiB ", path.c_str(), w.ok_rps, w.p99.c_str(),
                w.non2xx, w.requests, rss);
    std::fflush(stdout);
    const double raw = Baseline(o, pool, dbs.meta_db.name(), dashboard);
    std::printf("%10.2f %10.2f\n", raw, w.ok_rps / raw);
    if (w.socket_errors != "none") std::printf("  socket errors: %s\n", w.socket_errors.c_str());
  }

  // A manual run of the sample job: the request's time beside its store calls made directly
  // (job lookup, execution insert, run state, result).
  model::JobConfig sample = seeded.front();
  // The two alternate, so that both see the same load on a shared machine.
  double apiSeconds = 0;
  absl::Duration direct;
  for (int i = 0; i < o.runs; ++i) {
    HttpReply r =
        Http("POST", base + "/admin/scheduler/jobs/" + sample.id.Hex() + "/run", "", token);
    if (r.status != 200 || Member(r.body, "status") != "success") Die("run failed: " + r.body);
    apiSeconds += r.seconds;

    const absl::Time t0 = absl::Now();
    auto job = jobs.GetByID(Context(), sample.id);
    model::JobExecution e;
    e.job_config_id = sample.id;
    e.trigger_type = "manual";
    e.status = "running";
    e.started_at = e.created_at = absl::Now();
    if (!job.ok() || execs.Create(Context(), e)) Die("direct run writes failed");
    (void)jobs.UpdateRunState(Context(), sample.id, "success", absl::Now());
    e.status = "success";
    if (Error err = execs.UpdateResult(Context(), e)) Die(err.message());
    direct += absl::Now() - t0;
  }
  const double apiMs = apiSeconds * 1000 / o.runs;
  const double directMs = absl::ToDoubleMilliseconds(direct) / o.runs;
  std::printf(
      "manual run of the sample job (%d runs): %.2f ms per request, %.2f ms of store "
      "calls made directly, %.2f ms beyond them\n",
      o.runs, apiMs, directMs, apiMs - directMs);
  std::printf("database: %s\n", cfg.scheduler_mongo_database.c_str());
  mongoc_client_pool_destroy(pool);
  curl_global_cleanup();
  return 0;
}

}  // namespace
}  // namespace sc

int main(int argc, char** argv) { return sc::Main(argc, argv); }
