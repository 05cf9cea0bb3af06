#include "internal/testutil/stalled_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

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

void StalledPeer::Loop() {
  struct Conn {
    int fd;
    std::string received;
    const std::string* reply;
    bool answered;
  };
  std::vector<Conn> conns;
  int accepted = 0;
  while (!stop_) {
    std::vector<pollfd> fds{{fd_, POLLIN, 0}};
    for (const Conn& c : conns) fds.push_back({c.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        const bool stall = stalled_ < 0 || accepted++ < stalled_;
        const std::string* reply = stall ? &head_ : &answer_;
        conns.push_back({c, "", reply, reply->empty()});
        accepted_ = true;
      }
    }
    for (size_t i = 0; i + 1 < fds.size(); ++i) {
      Conn& c = conns[i];
      if (!(fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) {
        closed_ = true;
        ::close(c.fd);
        c.fd = -1;
        continue;
      }
      if (c.answered) continue;
      c.received.append(buf, static_cast<size_t>(n));
      if (c.received.find("\r\n\r\n") != std::string::npos) {
        (void)::send(c.fd, c.reply->data(), c.reply->size(), MSG_NOSIGNAL);
        c.answered = true;
      }
    }
    std::erase_if(conns, [](const Conn& c) { return c.fd < 0; });
  }
  for (const Conn& c : conns) ::close(c.fd);
}

}  // namespace sc::testutil
