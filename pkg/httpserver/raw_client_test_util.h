// A plain TCP client for tests, for what curl hides: half-sent requests, exact bytes, how much
// of an answer is read and how the connection ends.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sc::http_testing {

class RawClient {
 public:
  // Connects to 127.0.0.1:`port`, from the address `source` when given (another loopback
  // address, such as 127.0.0.2, stands for another client). A read that waits `guard_seconds`
  // for a byte gives up: a guard against hanging, not a speed requirement.
  explicit RawClient(int port, int guard_seconds = 10, const char* source = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (source != nullptr) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      EXPECT_EQ(::inet_pton(AF_INET, source, &from.sin_addr), 1) << source;
      EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof(from)), 0) << source;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    timeval guard{guard_seconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof(guard));
  }
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  // Sends all of `data`; a short send fails the test and returns false.
  bool Send(std::string_view data) {
    const ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    EXPECT_EQ(sent, static_cast<ssize_t>(data.size()));
    return sent == static_cast<ssize_t>(data.size());
  }
  // Reads until the server closes the connection (or the guard passes: `closed` false).
  std::string ReadToClose(bool* closed) {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        continue;
      }
      *closed = n == 0 || (n < 0 && errno == ECONNRESET);
      return out;
    }
  }
  // Reads until what arrived ends with `suffix` (or the connection ends).
  std::string ReadUntil(std::string_view suffix) {
    std::string out;
    char buf[4096];
    while (!std::string_view(out).ends_with(suffix)) {
      const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // Reads whatever arrives up to `n` bytes (fewer when the connection ends first).
  std::string Read(size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      const ssize_t got = ::recv(fd_, buf, std::min(sizeof(buf), n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }
  // Reads until the connection ends (or the guard passes).
  std::string ReadToEnd() { return Read(std::string::npos); }
  // Sends a FIN and goes on reading, as `nc -N` does after its input.
  void FinishSending() { ::shutdown(fd_, SHUT_WR); }
  // The local port of the connection, 0 when unknown.
  uint16_t LocalPort() const {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes with a reset (SO_LINGER 0) instead of an orderly end, as a client that gives up does.
  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    Close();
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace sc::http_testing
