// A scripted HTTP/1.1 server on 127.0.0.1 for tests of copies over HTTP, and small helpers for
// tests against the S3 peers.
//
// Each connection gets a thread of its own; the test's handler sees the request head, may read
// the body (Content-Length or chunked) and writes the whole response itself. Responses should
// carry "Connection: close": the server closes every connection after one exchange, unless it
// keeps connections alive, when the handler must read the whole body and frame its answer. The
// recorded requests are safe to read from the test thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace sc::s3::testing {

// The value of an environment variable, or `fallback` when it is unset or empty.
inline std::string EnvOr(const char* key, const char* fallback) {
  const char* v = std::getenv(key);
  return (v != nullptr && *v != '\0') ? v : fallback;
}

// `n` bytes of every value, the same for the same seed.
inline std::string Bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

struct FixtureRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;  // kept only when the handler reads it with ReadBody
  size_t body_bytes = 0;

  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return v;
    }
    return std::nullopt;
  }
};

class FixtureConn {
 public:
  explicit FixtureConn(int fd) : fd_(fd) {}

  // Sends all of `data`; false once the peer is gone.
  bool Write(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads the request body, handing each piece to `sink`; false on a broken body.
  bool ReadBody(FixtureRequest& req, const std::function<void(std::string_view)>& sink) {
    auto te = req.Header("transfer-encoding");
    if (te && te->find("chunked") != std::string::npos) {
      for (;;) {
        std::string line;
        if (!ReadLine(&line)) return false;
        const size_t size = std::stoul(line, nullptr, 16);
        if (size == 0) {
          std::string trailer;
          do {
            if (!ReadLine(&trailer)) return false;
          } while (!trailer.empty());
          return true;
        }
        if (!ReadExactly(size, req, sink)) return false;
        std::string crlf;
        if (!ReadLine(&crlf) || !crlf.empty()) return false;
      }
    }
    auto cl = req.Header("content-length");
    return ReadExactly(cl ? std::stoull(*cl) : 0, req, sink);
  }

  // Reads and drops whatever the peer sends, without answering, until it hangs up (true) or
  // `patience` runs out (false). This plays a peer that has stopped answering; the bound only
  // keeps a client that never gives up from hanging its test.
  bool WaitForHangUp(std::chrono::milliseconds patience) {
    const auto until = std::chrono::steady_clock::now() + patience;
    pos_ = len_;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno != EINTR) return true;
      if (ready <= 0) continue;
      if (::recv(fd_, buf_, sizeof buf_, 0) <= 0) return true;
    }
  }

  // Reads the head of the request; false when the peer sent none.
  bool ReadHead(FixtureRequest* req) {
    std::string line;
    if (!ReadLine(&line) || line.empty()) return false;
    const size_t sp1 = line.find(' ');
    const size_t sp2 = line.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
    req->method = line.substr(0, sp1);
    req->target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    for (;;) {
      if (!ReadLine(&line)) return false;
      if (line.empty()) return true;
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      req->headers.emplace_back(std::move(name), std::move(value));
    }
  }

 private:
  bool Fill() {
    if (pos_ < len_) return true;
    const ssize_t n = ::recv(fd_, buf_, sizeof buf_, 0);
    if (n <= 0) return false;
    pos_ = 0;
    len_ = static_cast<size_t>(n);
    return true;
  }
  bool ReadLine(std::string* line) {
    line->clear();
    for (;;) {
      if (!Fill()) return false;
      const char c = buf_[pos_++];
      if (c == '\n') {
        if (!line->empty() && line->back() == '\r') line->pop_back();
        return true;
      }
      line->push_back(c);
    }
  }
  bool ReadExactly(size_t n, FixtureRequest& req,
                   const std::function<void(std::string_view)>& sink) {
    while (n > 0) {
      if (!Fill()) return false;
      const size_t take = std::min(n, len_ - pos_);
      sink(std::string_view(buf_ + pos_, take));
      req.body_bytes += take;
      pos_ += take;
      n -= take;
    }
    return true;
  }

  int fd_;
  char buf_[64 * 1024];
  size_t pos_ = 0;
  size_t len_ = 0;
};

class FixtureServer {
 public:
  // `handler` runs on the connection's thread once the request head has been read.
  using Handler = std::function<void(FixtureRequest& req, FixtureConn& conn)>;

  // With `keep_alive`, a connection serves requests until the client closes it.
  explicit FixtureServer(Handler handler, bool keep_alive = false)
      : handler_(std::move(handler)), keep_alive_(keep_alive) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }

  ~FixtureServer() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    accept_thread_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  FixtureServer(const FixtureServer&) = delete;
  FixtureServer& operator=(const FixtureServer&) = delete;

  int port() const { return port_; }
  // Connections accepted so far.
  int connections() const { return connections_.load(); }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool stopping() const { return stopping_; }

  // Heads (and bodies, where read) of the requests handled so far, once the connections that
  // are open have been handled (waiting at most 10 s for them).
  std::vector<FixtureRequest> requests() const {
    std::unique_lock<std::mutex> lock(mu_);
    idle_.wait_for(lock, std::chrono::seconds(10), [this] { return open_fds_.empty(); });
    return requests_;
  }

 private:
  void AcceptLoop() {
    while (!stopping_) {
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      ++connections_;
      std::lock_guard<std::mutex> lock(mu_);
      open_fds_.push_back(fd);
      threads_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int fd) {
    FixtureConn conn(fd);
    for (;;) {
      FixtureRequest req;
      if (!conn.ReadHead(&req)) break;
      handler_(req, conn);
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(std::move(req));
      }
      if (!keep_alive_ || stopping_) break;
    }
    ::shutdown(fd, SHUT_WR);
    std::lock_guard<std::mutex> lock(mu_);
    std::erase(open_fds_, fd);
    ::close(fd);
    idle_.notify_all();
  }

  Handler handler_;
  bool keep_alive_ = false;
  std::atomic<int> connections_{0};
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable idle_;
  std::vector<std::thread> threads_;
  std::vector<int> open_fds_;
  std::vector<FixtureRequest> requests_;
};

// A port on which connections are never made, as with a host that drops them: a listening
// socket with a backlog of one that a connection of its own fills and that never accepts, so
// the kernel drops every further handshake.
class UnansweredPort {
 public:
  UnansweredPort() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 0);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    filler_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(filler_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  ~UnansweredPort() {
    ::close(filler_fd_);
    ::close(listen_fd_);
  }
  UnansweredPort(const UnansweredPort&) = delete;
  UnansweredPort& operator=(const UnansweredPort&) = delete;

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int listen_fd_ = -1;
  int filler_fd_ = -1;
  int port_ = 0;
};

}  // namespace sc::s3::testing
