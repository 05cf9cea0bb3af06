// Helpers for the worker's end-to-end tests that drive several real programs at once: HTTP calls,
// the `api` program with an admin session, a storage peer that never answers, and waiting for
// a state to be reached.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "internal/testutil/testutil.h"
#include "pkg/httpserver/curl_test_util.h"
#include "pkg/json/json.h"

namespace sc::itest {

struct Reply : http_testing::CurlReply {
  // A string member of a JSON object body, or empty.
  std::string Str(std::string_view member) const {
    auto v = json::Parse(body);
    if (!v.ok() || !v->is_object()) return "";
    const json::Value* m = v->as_object().Find(member);
    return m && m->is_string() ? m->as_string() : "";
  }
};

// One HTTP request to 127.0.0.1:`port`, on a connection of its own.
inline Reply Call(int port, const std::string& method, const std::string& target,
                  const std::string& body = "", const std::vector<std::string>& headers = {},
                  long timeout_seconds = 30) {
  return Reply{http_testing::CurlCall(port, method, target, body, headers, timeout_seconds)};
}

// The configured name (WORKER_ID, API_ID) in a runner id, "<name>@<start id>".
inline std::string RunnerName(const std::string& runner_id) {
  return runner_id.substr(0, runner_id.rfind('@'));
}

// Polls `done` until it holds or `patience` of real time has passed; only a guard against a
// hung test, nothing is asserted about speed.
inline bool Eventually(const std::function<bool()>& done,
                       absl::Duration patience = absl::Seconds(180)) {
  const absl::Time give_up = absl::Now() + patience;
  for (;;) {
    if (done()) return true;
    if (absl::Now() > give_up) return false;
    absl::SleepFor(absl::Milliseconds(100));
  }
}

// A fresh working directory under the temporary directory, removed with the object.
class WorkDir {
 public:
  explicit WorkDir(const std::string& tag) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (tag + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~WorkDir() { std::filesystem::remove_all(path_); }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The `api` program on a free port with the settings of `cfg` and `extra`, signed in as the
// built-in admin.
class ApiProgram {
 public:
  ApiProgram(config::Config cfg, const std::map<std::string, std::string>& extra = {})
      : dir_("api-prog") {
    cfg.HTTPPort = testutil::FreePort();
    port_ = static_cast<int>(cfg.HTTPPort);
    auto env = testutil::EnvFor(cfg);
    env["ADMIN_TOKEN_SECRET"] = "worker-itest-secret";
    for (const auto& [k, v] : extra) env[k] = v;
    proc_ =
        std::make_unique<testutil::Process>(testutil::BinaryPath("cmd/api/api"), env, dir_.path());
  }

  // Waits until it answers and signs in; false when either fails.
  bool Ready() {
    if (!proc_->WaitForOutput("scheduler api starting", absl::Seconds(180))) return false;
    if (!Eventually([&] { return Call(port_, "OPTIONS", "/").status == 204; }, absl::Seconds(30))) {
      return false;
    }
    Reply r =
        Call(port_, "POST", "/admin/account/login", R"({"account":"admin","password":"koala907"})");
    token_ = r.Str("token");
    return r.status == 200 && !token_.empty();
  }

  Reply Auth(const std::string& method, const std::string& target, const std::string& body = "",
             long timeout_seconds = 30) const {
    return Call(port_, method, target, body, {"Authorization: Bearer " + token_}, timeout_seconds);
  }

  int port() const { return port_; }
  testutil::Process& proc() { return *proc_; }

 private:
  WorkDir dir_;
  int port_ = 0;
  std::string token_;
  std::unique_ptr<testutil::Process> proc_;
};

// A storage service that accepts every connection and never answers: a run that copies from it
// lasts until the copy's stall limit.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::listen(fd_, 64) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      std::vector<int> conns;
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c >= 0) conns.push_back(c);
      }
      for (int c : conns) ::close(c);
    });
  }
  ~SilentPeer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;
  std::string endpoint() const { return absl::StrCat("http://127.0.0.1:", port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The lines of `output` that contain every one of `parts`.
inline size_t CountLines(const std::string& output, const std::vector<std::string>& parts) {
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

}  // namespace sc::itest
