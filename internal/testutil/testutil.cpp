#include "internal/testutil/testutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "internal/startup/settings.h"
#include "internal/store/mongo/job_execution_store.h"

#ifndef SC_BUILD_DIR
#error "SC_BUILD_DIR must be defined"
#endif

namespace sc::testutil {

std::string RequireEnv(const char* key) {
  const char* v = std::getenv(key);
  if (v == nullptr || *v == '\0') {
    std::cerr << "integration test needs " << key
              << " (start the services: source the services.env written by scripts/services.sh)"
              << std::endl;
    std::abort();
  }
  return v;
}

config::Config ServiceConfig(const std::string& tag) {
  static std::atomic<int> counter{0};
  config::Config cfg;
  cfg.mongo_host = RequireEnv("MONGO_HOST");
  cfg.mongo_port = std::stoll(RequireEnv("MONGO_PORT"));
  cfg.mongo_username = RequireEnv("MONGO_USERNAME");
  cfg.mongo_password = RequireEnv("MONGO_PASSWORD");
  cfg.mongo_auth_source = "admin";
  // The databases outlive the test process and the pid comes round again over a long run of
  // the same services: with the process's start, a later process never opens an earlier one's
  // databases, whose enabled jobs its workers would run.
  static const std::string kProcess =
      absl::StrCat(::getpid(), "_", absl::Hex(absl::ToUnixMillis(absl::Now())));
  const std::string suffix = absl::StrCat(tag, "_", kProcess, "_", counter++);
  cfg.scheduler_mongo_database = "meta_" + suffix;
  cfg.business_mongo_database = "biz_" + suffix;
  if (const char* r = std::getenv("REDIS_ADDR")) cfg.redis_addr = r;
  return cfg;
}

mongo::Databases MustConnect(const config::Config& cfg) {
  // Without the programs' warm connections: tests connect often, and each would pay for them.
  auto dbs = mongo::ConnectURI(Context::Background(), startup::MongoOptionsFor(cfg).URI(),
                               cfg.scheduler_mongo_database, cfg.business_mongo_database);
  if (!dbs.ok()) {
    std::cerr << "cannot connect to the test MongoDB: " << dbs.error().message() << std::endl;
    std::abort();
  }
  return std::move(*dbs);
}

Result<std::vector<model::JobExecution>> ExecutionsOfJob(const mongo::Databases& dbs,
                                                         const model::ObjectID& job) {
  auto all = mongo::JobExecutionStore(dbs.meta_db).List(Context());
  if (!all.ok()) return all.error();
  std::vector<model::JobExecution> out;
  for (model::JobExecution& e : *all) {
    if (e.job_config_id == job) out.push_back(std::move(e));
  }
  return out;
}

Result<model::JobExecution> RecordRunWithLogFile(const mongo::Databases& dbs) {
  mongo::JobExecutionStore store(dbs.meta_db);
  model::JobExecution exec;
  exec.job_config_id = model::ObjectID::New();
  exec.trigger_type = "schedule";
  exec.status = "success";
  if (Error err = store.Create(Context::Background(), exec)) return err;
  exec.log_file = exec.id.Hex() + ".log";
  if (Error err = store.UpdateResult(Context::Background(), exec)) return err;
  return exec;
}

std::string BinaryPath(const std::string& relative) {
  return std::string(SC_BUILD_DIR) + "/" + relative;
}

namespace {

// Whether a listener could bind 127.0.0.1:`port` right now. Without SO_REUSEADDR, so that a port
// still in TIME_WAIT from an earlier test is passed over too.
bool Bindable(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// Ports come from below Linux's ephemeral range (32768 and up), so that no outgoing connection
// of any process can take one between this call and the child's bind; and above the bases that
// scripts/services.sh is given. Test programs running at once keep apart through a lock file per
// port, held (never closed) until the process that took the port ends.
int FreePort() {
  constexpr int kFirst = 25000;
  constexpr int kCount = 7500;
  static std::mutex mu;
  static int next = -1;
  std::lock_guard<std::mutex> lock(mu);
  if (next < 0)
    next = static_cast<int>((::getpid() * 7919L + absl::ToUnixNanos(absl::Now())) % kCount);
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "sc-test-ports";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  for (int tries = 0; tries < kCount; ++tries) {
    const int port = kFirst + next;
    next = (next + 1) % kCount;
    const std::string path = (dir / (std::to_string(port) + ".lock")).string();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    if (!Bindable(port)) {
      ::close(fd);
      continue;
    }
    return port;  // `fd` stays open: the lock lasts as long as this process
  }
  std::cerr << "no free test port in " << kFirst << ".." << kFirst + kCount - 1 << std::endl;
  std::abort();
}

std::map<std::string, std::string> EnvFor(const config::Config& cfg) {
  return {
      {"HTTP_PORT", std::to_string(cfg.http_port)},
      {"WORKER_HTTP_PORT", std::to_string(cfg.worker_http_port)},
      {"MONGO_HOST", cfg.mongo_host},
      {"MONGO_PORT", std::to_string(cfg.mongo_port)},
      {"MONGO_USERNAME", cfg.mongo_username},
      {"MONGO_PASSWORD", cfg.mongo_password},
      {"MONGO_AUTHSOURCE", cfg.mongo_auth_source},
      {"MONGO_DATABASE", cfg.business_mongo_database},
      {"SCHEDULER_MONGO_DATABASE", cfg.scheduler_mongo_database},
      {"REDIS_ADDR", cfg.redis_addr},
      {"REDIS_USERNAME", cfg.redis_username},
      {"REDIS_PASSWORD", cfg.redis_password},
      {"DEFAULT_ADMIN_PASSWORD", cfg.default_admin_password},
  };
}

Process::Process(const std::string& path, const std::map<std::string, std::string>& env,
                 const std::string& workdir) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  std::vector<std::string> env_strings;
  // Keep what the sanitizers and the dynamic loader need; the child's settings come from `env`,
  // which also wins over a kept variable (a child's own TZ).
  for (const char* keep : {"PATH", "HOME", "TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
                           "TSAN_OPTIONS", "LD_LIBRARY_PATH"}) {
    if (env.contains(keep)) continue;
    if (const char* v = std::getenv(keep)) env_strings.push_back(absl::StrCat(keep, "=", v));
  }
  for (const auto& [k, v] : env) env_strings.push_back(absl::StrCat(k, "=", v));
  std::vector<char*> envp;
  envp.reserve(env_strings.size());
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string prog = path;
  char* argv[] = {prog.data(), nullptr};
  pid_ = ::fork();
  if (pid_ == 0) {
    // A group of its own: a child that a test stops (SIGSTOP) in the test's own group gets SIGHUP
    // from the kernel, with the rest of that group, once the group has no parent left outside it
    // (the test started from a shell that has since exited).
    ::setpgid(0, 0);
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    if (!workdir.empty() && ::chdir(workdir.c_str()) != 0) ::_exit(126);
    ::execve(prog.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  fd_ = fds[0];
  // Room for a busy child's log between two reads of a caller that is doing other things; the
  // system's cap may refuse it, which only leaves the default.
  (void)::fcntl(fd_, F_SETPIPE_SZ, 1 << 20);
}

Process::~Process() {
  if (!result_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (fd_ >= 0) ::close(fd_);
}

void Process::Signal(int sig) const { ::kill(pid_, sig); }

namespace {

// Whether /proc/<pid>/status shows a handler installed for `sig`. A blocked signal says nothing:
// glibc blocks every signal in a thread for the moment it creates another, so a program starting
// its threads shows them all blocked now and then, long before it installs a handler.
bool Handles(pid_t pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const uint64_t bit = uint64_t{1} << (sig - 1);
  while (std::getline(status, line)) {
    if (line.rfind("SigCgt:", 0) == 0) {
      if (std::stoull(line.substr(7), nullptr, 16) & bit) return true;
    }
  }
  return false;
}

}  // namespace

bool WaitStopped(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T')
      return true;
    absl::SleepFor(absl::Milliseconds(10));
  }
  return false;
}

bool Process::SignalWhenHandled(int sig, absl::Duration timeout) const {
  const absl::Time end = absl::Now() + timeout;
  bool handled = Handles(pid_, sig);
  while (!handled && absl::Now() < end) {
    absl::SleepFor(absl::Milliseconds(10));
    handled = Handles(pid_, sig);
  }
  ::kill(pid_, sig);
  return handled;
}

void Process::Drain(bool block) {
  char buf[4096];
  while (true) {
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, block ? 50 : 0);
    if (r <= 0) return;
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return;
    output_.append(buf, static_cast<size_t>(n));
    block = false;
  }
}

std::string Process::Output() {
  Drain(false);
  return output_;
}

bool Process::WaitForOutput(const std::string& text, absl::Duration timeout) {
  absl::Time end = absl::Now() + timeout;
  while (absl::Now() < end) {
    Drain(true);
    if (output_.find(text) != std::string::npos) return true;
  }
  return false;
}

ProcessResult Process::Wait(absl::Duration timeout) {
  if (result_) return *result_;
  ProcessResult res;
  absl::Time end = absl::Now() + timeout;
  int status = 0;
  while (true) {
    Drain(true);
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (absl::Now() >= end) {
      res.timed_out = true;
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
  }
  // Collect what the child wrote before it ended.
  for (int i = 0; i < 5; ++i) Drain(false);
  if (WIFEXITED(status) && !res.timed_out) res.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) res.signal = WTERMSIG(status);
  res.output = output_;
  result_ = res;
  return res;
}

bool Process::Running() {
  if (result_) return false;
  Drain(false);
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
  for (int i = 0; i < 5; ++i) Drain(false);
  ProcessResult res;
  if (WIFEXITED(status)) res.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) res.signal = WTERMSIG(status);
  res.output = output_;
  result_ = res;
  return false;
}

ProcessResult Run(const std::string& path, const std::map<std::string, std::string>& env,
                  absl::Duration timeout, const std::string& workdir) {
  Process p(path, env, workdir);
  return p.Wait(timeout);
}

namespace {

// The last few KiB of a private FerretDB's log.
std::string LogTail(const std::string& dir) {
  std::ifstream log(dir + "/ferretdb.log");
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  return text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
}

}  // namespace

bool Eventually(const std::function<bool()>& done, absl::Duration patience) {
  const absl::Time give_up = absl::Now() + patience;
  for (;;) {
    if (done()) return true;
    if (absl::Now() > give_up) return false;
    absl::SleepFor(absl::Milliseconds(50));
  }
}

WorkDir::WorkDir(const std::string& tag) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (tag + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  path_ = tmpl;
}

WorkDir::~WorkDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string RunnerName(const std::string& runner_id) {
  return runner_id.substr(0, runner_id.rfind('@'));
}

size_t CountLines(const std::string& output, const std::vector<std::string>& parts) {
  size_t n = 0, pos = 0;
  while (pos < output.size()) {
    size_t nl = output.find('\n', pos);
    if (nl == std::string::npos) nl = output.size();
    const std::string_view line(output.data() + pos, nl - pos);
    bool all = true;
    for (const std::string& p : parts) all = all && line.find(p) != std::string_view::npos;
    n += all;
    pos = nl + 1;
  }
  return n;
}

PrivateFerretDB::PrivateFerretDB() {
  const std::string bin = RequireEnv("SC_FERRETDB_BIN");
  char tmpl[] = "/tmp/sc-ferret-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  dir_ = tmpl;
  std::filesystem::create_directories(dir_ + "/data");
  port_ = FreePort();
  // Its errors, and a Go panic's trace, are kept for the destructor to show if it died.
  const std::string log_path = dir_ + "/ferretdb.log";
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);  // a group of its own, as a Process has: tests stop this one too
    int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::setenv("DO_NOT_TRACK", "1", 1);
    ::setenv("FERRETDB_SETUP_PASSWORD", "private-pw", 1);
    std::string sqlite = "--sqlite-url=file:" + dir_ + "/data/";
    std::string state = "--state-dir=" + dir_;
    std::string listen = absl::StrCat("--listen-addr=127.0.0.1:", port_);
    ::execl(bin.c_str(), bin.c_str(), "--handler=sqlite", sqlite.c_str(), state.c_str(),
            listen.c_str(), "--debug-addr=-", "--telemetry=disable", "--log-level=error",
            "--test-enable-new-auth=true", "--setup-database=admin", "--setup-username=private",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Wait until it accepts connections; the patience only turns a server that never comes up
  // into a failed test instead of a hung one.
  const absl::Time give_up = absl::Now() + absl::Seconds(90);
  while (absl::Now() < give_up) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (up) return;
    ::usleep(100000);
  }
  std::cerr << "private FerretDB did not start; the end of its log:\n"
            << LogTail(dir_) << std::endl;
  std::abort();
}

PrivateFerretDB::~PrivateFerretDB() {
  int status = 0;
  if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
    // A server that dies under a test turns it red with connection errors only: say why it died.
    std::cerr << "private FerretDB (pid " << pid_ << ") ended before the test did: "
              << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                      : "exit status " + std::to_string(WEXITSTATUS(status)))
              << "; the end of its log:\n"
              << LogTail(dir_) << std::endl;
    pid_ = -1;
  }
  if (pid_ > 0) {
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

config::Config PrivateFerretDB::Config(const std::string& tag) const {
  config::Config cfg;
  cfg.mongo_host = "127.0.0.1";
  cfg.mongo_port = port_;
  cfg.mongo_username = "private";
  cfg.mongo_password = "private-pw";
  cfg.scheduler_mongo_database = "meta_" + tag;
  cfg.business_mongo_database = "biz_" + tag;
  return cfg;
}

}  // namespace sc::testutil
