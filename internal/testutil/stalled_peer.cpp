#include "internal/testutil/stalled_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"

namespace sc::testutil {

StalledPeer::StalledPeer(std::string head) : StalledPeer(std::move(head), -1, "") {}

StalledPeer::StalledPeer(std::string head, int stalled, std::string answer)
    : head_(std::move(head)), stalled_(stalled), answer_(std::move(answer)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::listen(fd_, 64) != 0) {
    std::abort();
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Loop(); });
}

StalledPeer::~StalledPeer() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

std::string StalledPeer::endpoint() const { return absl::StrCat("http://127.0.0.1:", port_); }

namespace {

// A bucket listing is how a job checks its keys before its transfers: the peer grants it at once,
// so that what stalls is the transfer.
bool IsBucketCheck(std::string_view request_line) {
  return request_line.find("list-type=2") != std::string_view::npos;
}

// Whether `received` holds a whole request: its header, and with `with_body` the body its
// Content-Length gives. A store answers an upload once it has the object: the answer to a run
// that never sends its body (its source stalled) never comes, whichever run stalled.
bool RequestArrived(std::string_view received, bool with_body) {
  const size_t header_end = received.find("\r\n\r\n");
  if (header_end == std::string_view::npos) return false;
  if (!with_body) return true;
  const std::string header = absl::AsciiStrToLower(std::string(received.substr(0, header_end)));
  const size_t at = header.find("\r\ncontent-length:");
  if (at == std::string::npos) return true;
  uint64_t length = 0;
  const size_t value = at + std::string_view("\r\ncontent-length:").size();
  const size_t value_end = header.find("\r\n", value);
  if (!absl::SimpleAtoi(header.substr(value, value_end - value), &length)) {
    return true;
  }
  return received.size() - (header_end + 4) >= length;
}

constexpr std::string_view kEmptyListing = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

}  // namespace

void StalledPeer::Loop() {
  struct Conn {
    int fd;
    std::string received;
    // Set once its request line came and is no bucket check: what the transfer gets.
    const std::string* reply;
    bool answered;
  };
  std::vector<Conn> conns;
  int transfers = 0;
  while (!stop_) {
    std::vector<pollfd> fds{{fd_, POLLIN, 0}};
    for (const Conn& c : conns) fds.push_back({c.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) conns.push_back({c, "", nullptr, false});
    }
    for (size_t i = 0; i + 1 < fds.size(); ++i) {
      Conn& c = conns[i];
      if (!(fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) {
        if (c.reply != nullptr) closed_ = true;
        ::close(c.fd);
        c.fd = -1;
        continue;
      }
      if (c.answered) continue;
      c.received.append(buf, static_cast<size_t>(n));
      const size_t line_end = c.received.find("\r\n");
      if (line_end == std::string::npos) continue;
      if (c.reply == nullptr && IsBucketCheck(std::string_view(c.received).substr(0, line_end))) {
        if (c.received.find("\r\n\r\n") == std::string::npos) continue;
        (void)::send(c.fd, kEmptyListing.data(), kEmptyListing.size(), MSG_NOSIGNAL);
        c.received.clear();  // the client may send its next request on this connection
        continue;
      }
      if (c.reply == nullptr) {
        const bool stall = stalled_ < 0 || transfers++ < stalled_;
        c.reply = stall ? &head_ : &answer_;
        accepted_ = true;
      }
      if (c.reply->empty()) {
        c.answered = true;
      } else if (RequestArrived(c.received, c.reply == &answer_)) {
        (void)::send(c.fd, c.reply->data(), c.reply->size(), MSG_NOSIGNAL);
        c.answered = true;
      }
    }
    std::erase_if(conns, [](const Conn& c) { return c.fd < 0; });
  }
  for (const Conn& c : conns) ::close(c.fd);
}

}  // namespace sc::testutil
