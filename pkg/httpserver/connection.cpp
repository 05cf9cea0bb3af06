// A connection's start and end: socket options, the served place it holds, closing at once, and
// the teardown at server shutdown.

#include "pkg/httpserver/connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>

#include "absl/strings/str_cat.h"
#include "pkg/httpserver/server_core.h"

namespace sc::httpserver::internal {

namespace {

// TCP keepalive probes after the first: their spacing and how many go unanswered before the
// system gives the connection up.
constexpr int kKeepaliveIntervalSeconds = 10;
constexpr int kKeepaliveProbes = 6;

std::string FormatEndpoint(const asio::ip::tcp::endpoint& ep) {
  asio::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return absl::StrCat("[", addr.to_string(), "]:", ep.port());
  return absl::StrCat(addr.to_string(), ":", ep.port());
}

}  // namespace

Connection::Connection(HttpServer::Core* core, Socket socket, uint64_t id, bool counted,
                       std::string client, char* read_buf)
    : core_(core),
      opts_(core->options()),
      socket_(std::move(socket)),
      strand_(socket_.get_executor()),
      timer_(strand_),
      id_(id),
      counted_(counted),
      client_(std::move(client)),
      read_buf_(read_buf) {
  http_parser_init(&parser_, HTTP_REQUEST);
  parser_.data = this;
}

Connection::~Connection() { Release(); }

void Connection::Start(int refusal) {
  asio::error_code ec;
  socket_.non_blocking(true, ec);
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  SetKeepalive();
  const auto remote = socket_.remote_endpoint(ec);
  if (!ec) remote_ = FormatEndpoint(remote);
  header_deadline_ = DeadlineAfter(SteadyClock::now(), opts_.request_read_timeout);
  if (refusal != 0) {
    Refuse(refusal);
  } else {
    ReadMore();
  }
  Rearm();
}

std::vector<Context::CancelFunc> Connection::Teardown() {
  std::vector<Context::CancelFunc> cancels;
  for (Slot& s : pending_) {
    if (s.cancel) cancels.push_back(std::move(s.cancel));
  }
  pending_.clear();
  closed_ = true;
  self_while_unread_.reset();  // the caller holds a reference of its own
  asio::error_code ec;
  socket_.close(ec);
  Release();
  return cancels;
}

void Connection::SetKeepalive() {
  if (opts_.tcp_keepalive_idle == absl::InfiniteDuration()) return;
  asio::error_code ec;
  socket_.set_option(asio::socket_base::keep_alive(true), ec);
  if (ec) return;
  const int fd = socket_.native_handle();
  const int idle = static_cast<int>(
      std::clamp<int64_t>(absl::ToInt64Seconds(opts_.tcp_keepalive_idle), 1, 32767));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepaliveIntervalSeconds,
               sizeof(kKeepaliveIntervalSeconds));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepaliveProbes, sizeof(kKeepaliveProbes));
}

// The client has gone, or the connection is no use any more: close at once.
void Connection::Abort() {
  if (closed_) return;
  closed_ = true;
  // Let go of the self-reference last: it may be the only one left.
  const std::shared_ptr<Connection> keep = std::move(self_while_unread_);
  DropPending();
  asio::error_code ec;
  timer_.cancel();
  socket_.close(ec);
  Release();
}

// Gives back the connection's place, once.
void Connection::Release() {
  if (released_) return;
  released_ = true;
  core_->Closed(id_, counted_, client_);
}

}  // namespace sc::httpserver::internal
