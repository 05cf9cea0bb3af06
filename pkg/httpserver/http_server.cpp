// The network side of HttpServer: HTTP/1.1 connections of our own over asio, framed by
// http_parser. This file holds the acceptor and the network threads; a connection's own work is
// in the sources that connection.h names, the hand-off to the handlers in handler_handoff.cpp.
// Only these private sources include asio or http_parser.
//
// Why not RESTinio, which the server was first built on: it closes a connection whose request
// breaks a limit without answering it (no 413 or 431), offers no hook at the end of a request's
// head (so no "100 Continue" and no 413 before the body is read), times the wait for a request
// with one limit counted from the end of the previous answer (no separate header-read and idle
// limits), and its connection limiter stops accepting instead of answering 503. Boost.Beast
// could do all of this but is not among our packages; asio and http_parser already were.
//
// Each network thread runs an io_context of its own, and the acceptor deals the connections out
// to them in turn: a connection's reads, its answers' writes and its timers stay on one thread,
// so that no request wakes another network thread on its way through. A connection waits for
// its socket to become readable and then reads into its thread's buffer, taking the bytes out at
// once, so an idle or waiting connection holds no read buffer of its own.
//
// Life of a connection: the acceptor hands each socket to a Connection, whose state lives on a
// strand. It reads without pause (up to a few pipelined requests), so that a client going away
// is noticed while its request is handled. At the end of a request's head it takes a slot in the
// connection's ordered list of answers (where a "100 Continue", or the head hook's refusal, can
// then wait its turn); at the end of the body the request goes to the handler pool once its turn
// has come: at once for a safe request, after every earlier answer for one that may change
// state, which also holds back the requests after it. Answers arrive from any thread, are
// posted to the strand and are written in request order, text with send(MSG_NOSIGNAL) and file
// spans with sendfile. A request that breaks a limit is answered by the connection itself and
// the connection closed. When the client goes away the requests still unanswered are cancelled
// and their answers, when they come, are dropped. A client's FIN cancels them too (a client that
// closed and one that only half-closed look the same), but their answers are still written
// before the connection closes. Deadlines and the lingering close: connection_deadlines.cpp.

#include "pkg/httpserver/http_server.h"

#include <pthread.h>

#include <algorithm>
#include <asio/bind_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <csignal>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "pkg/httpserver/connection.h"
#include "pkg/httpserver/server_core.h"
#include "pkg/workpool/work_pool.h"

namespace sc {

namespace {

using httpserver::internal::Connection;
using httpserver::internal::kReadBufferBytes;
using httpserver::internal::Socket;
using httpserver::internal::SteadyClock;
using httpserver::internal::Strand;

// Pause before accepting again after the system refused a connection (out of descriptors).
constexpr SteadyClock::duration kAcceptRetryDelay = std::chrono::milliseconds(50);

// The address a client's connections are counted under: an IPv4 client of a dual-stack socket
// by its IPv4 address. Empty when the socket has no peer any more.
template <typename Socket>
std::string ClientAddress(const Socket& socket) {
  asio::error_code ec;
  const asio::ip::tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return std::string();
  asio::ip::address addr = peer.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  return addr.to_string();
}

std::string ListenText(const std::string& address, uint16_t port) {
  if (address.find(':') != std::string::npos) return absl::StrCat("[", address, "]:", port);
  return absl::StrCat(address, ":", port);
}

}  // namespace

HttpServer::Core::~Core() {
  // The acceptor and its strand go before the io_context whose objects they are.
  accept_retry_.reset();
  acceptor_.reset();
  accept_strand_.reset();
  works_.clear();
  ios_.clear();
}

Error HttpServer::Core::Open(const asio::ip::address& address, bool dual_stack,
                             std::error_code* cause) {
  const asio::ip::tcp::endpoint endpoint(address, options_.port);
  auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(*accept_strand_);
  asio::error_code ec;
  auto fail = [&](std::string_view op) {
    *cause = ec;
    return Error::Format("listen tcp %s: %s: %s", ListenText(options_.address, options_.port), op,
                         ec.message());
  };
  acceptor->open(endpoint.protocol(), ec);
  if (ec) return fail("socket");
  acceptor->set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail("setsockopt");
  if (dual_stack) {
    acceptor->set_option(asio::ip::v6_only(false), ec);
    if (ec) return fail("setsockopt");
  }
  acceptor->bind(endpoint, ec);
  if (ec) return fail("bind");
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  const auto local = acceptor->local_endpoint(ec);
  if (ec) return fail("getsockname");
  bound_port_.store(local.port());
  acceptor_ = std::move(acceptor);
  return Error();
}

Error HttpServer::Core::Start(WorkPool* pool) {
  std::lock_guard<std::mutex> lock(state_mu_);
  if (state_ != State::kNew) return Error::New("http server: already started");
  pool_ = pool;
  const size_t n = std::max<size_t>(1, options_.io_threads);
  for (size_t i = 0; i < n; ++i) {
    ios_.push_back(std::make_unique<asio::io_context>(1));
    // Left unset: only what reads fill is touched.
    read_bufs_.push_back(std::unique_ptr<char[]>(new char[kReadBufferBytes]));
  }
  accept_strand_ = std::make_unique<Strand>(asio::make_strand(*ios_.front()));
  accept_retry_ = std::make_unique<asio::steady_timer>(*accept_strand_);

  Error err;
  if (options_.address.empty()) {
    // Every interface: one dual-stack IPv6 socket, or IPv4 where the system has no IPv6.
    std::error_code cause;
    err = Open(asio::ip::address_v6::any(), true, &cause);
    if (err && cause != std::errc::address_in_use) {
      err = Open(asio::ip::address_v4::any(), false, &cause);
    }
  } else {
    asio::error_code ec;
    const asio::ip::address addr = asio::ip::make_address(options_.address, ec);
    if (ec) {
      err = Error::Format("listen tcp %s: invalid address",
                          ListenText(options_.address, options_.port));
    } else {
      std::error_code cause;
      err = Open(addr, false, &cause);
    }
  }
  if (err) {
    accept_retry_.reset();
    state_ = State::kStopped;
    state_cv_.notify_all();
    return err;
  }

  for (auto& io : ios_) works_.push_back(asio::make_work_guard(*io));
  asio::post(*accept_strand_, [this] { Accept(); });
  for (auto& owned : ios_) {
    io_threads_.emplace_back([io = owned.get()] {
      // sendfile cannot be told not to raise SIGPIPE on a reset connection; blocked here, a
      // raised one is taken back by the writer instead of ending the process.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      for (;;) {
        try {
          io->run();
          return;
        } catch (...) {
          // Keep the thread serving regardless of what a completion handler threw.
        }
      }
    });
  }
  state_ = State::kRunning;
  return Error();
}

void HttpServer::Core::Accept() {
  if (!acceptor_ || !acceptor_->is_open()) return;
  const size_t lane = next_io_;
  next_io_ = (next_io_ + 1) % ios_.size();
  acceptor_->async_accept(
      asio::make_strand(*ios_[lane]),
      asio::bind_executor(*accept_strand_, [this, lane](const asio::error_code& ec, Socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor_ || !acceptor_->is_open()) return;
        if (ec) {
          // Out of descriptors or memory: let the system breathe before trying again.
          accept_retry_->expires_after(kAcceptRetryDelay);
          accept_retry_->async_wait(
              asio::bind_executor(*accept_strand_, [this](const asio::error_code& wait_ec) {
                if (!wait_ec) Accept();
              }));
          return;
        }
        bool counted = false;
        size_t served = served_.load();
        while (served < options_.max_connections &&
               !served_.compare_exchange_weak(served, served + 1)) {
        }
        counted = served < options_.max_connections;
        int refusal = counted ? 0 : 503;
        std::string client;
        if (counted && options_.max_connections_per_client > 0) client = ClientAddress(socket);
        const uint64_t id = next_conn_id_.fetch_add(1);
        {
          std::lock_guard<std::mutex> lock(mu_);
          if (!client.empty()) {
            size_t& n = per_client_[client];
            if (n >= options_.max_connections_per_client) {
              // Refused, the place it took among all connections goes back at once.
              served_.fetch_sub(1);
              counted = false;
              refusal = 429;
              client.clear();
            } else {
              ++n;
            }
          }
        }
        auto conn = std::make_shared<Connection>(this, std::move(socket), id, counted, client,
                                                 read_bufs_[lane].get());
        {
          std::lock_guard<std::mutex> lock(mu_);
          conns_[id] = conn;
        }
        asio::post(conn->strand(), [conn, refusal] { conn->Start(refusal); });
        Accept();
      }));
}

Error HttpServer::Core::Shutdown(absl::Duration timeout) {
  const auto deadline = SteadyClock::now() +
                        std::chrono::duration_cast<SteadyClock::duration>(absl::ToChronoNanoseconds(
                            std::clamp(timeout, absl::ZeroDuration(), absl::Hours(24 * 365))));
  {
    std::unique_lock<std::mutex> lock(state_mu_);
    if (state_ == State::kStopping) {
      // Another caller is shutting down; wait for it within our own time.
      if (!state_cv_.wait_until(lock, deadline, [&] { return state_ == State::kStopped; })) {
        return kDeadlineExceeded;
      }
      return Error();
    }
    if (state_ != State::kRunning) return Error();
    state_ = State::kStopping;
  }
  closing_.store(true);

  // Stop accepting. The acceptor belongs to its strand, so it is closed there.
  auto closed = std::make_shared<std::promise<void>>();
  std::future<void> closed_future = closed->get_future();
  asio::post(*accept_strand_, [this, closed] {
    asio::error_code ec;
    acceptor_->close(ec);
    accept_retry_->cancel();
    closed->set_value();
  });
  closed_future.wait_until(deadline);

  bool drained = false;
  {
    std::unique_lock<std::mutex> lock(mu_);
    drained = drained_cv_.wait_until(lock, deadline, [&] { return in_flight_ == 0; });
  }

  works_.clear();
  for (auto& io : ios_) io->stop();
  for (auto& t : io_threads_) t.join();
  io_threads_.clear();

  // Tear the network side down: every connection closes, idle kept-alive ones and (when time ran
  // out) busy ones alike. Requests still unanswered are cancelled; their answers find no
  // connection.
  std::vector<Context::CancelFunc> cancels;
  {
    std::unique_lock<std::shared_mutex> io_lock(io_mu_);
    io_dead_ = true;
    std::vector<std::shared_ptr<Connection>> live;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& [id, weak] : conns_) {
        if (auto conn = weak.lock()) live.push_back(std::move(conn));
      }
    }
    for (auto& conn : live) {
      for (auto& cancel : conn->Teardown()) cancels.push_back(std::move(cancel));
    }
    live.clear();
    accept_retry_.reset();
    acceptor_.reset();
    accept_strand_.reset();
    ios_.clear();
  }
  for (auto& cancel : cancels) cancel();

  {
    std::lock_guard<std::mutex> lock(state_mu_);
    state_ = State::kStopped;
  }
  state_cv_.notify_all();
  return drained ? Error() : kDeadlineExceeded;
}

void HttpServer::Core::Wait() {
  std::unique_lock<std::mutex> lock(state_mu_);
  state_cv_.wait(lock, [&] { return state_ == State::kNew || state_ == State::kStopped; });
}

HttpServer::HttpServer(const HttpServerOptions& options, HttpHandler handler)
    : core_(std::make_shared<Core>(options, std::move(handler))),
      pool_(std::make_unique<WorkPool>(options.handler_thread_idle_timeout,
                                       options.max_handler_threads)) {}

// A lock that cannot be taken while stopping ends the process, as anything thrown here must.
HttpServer::~HttpServer() {  // NOLINT(bugprone-exception-escape)
  Error err = core_->Shutdown(absl::Seconds(5));
  (void)err;
  // Handlers still running finish before the pool (and the handler function) goes away.
  (void)pool_->Shutdown(absl::InfiniteDuration());
  pool_.reset();
  core_.reset();
}

Error HttpServer::Start() { return core_->Start(pool_.get()); }

uint16_t HttpServer::port() const { return core_->port(); }

Error HttpServer::Shutdown(absl::Duration timeout) { return core_->Shutdown(timeout); }

void HttpServer::Wait() { core_->Wait(); }

size_t HttpServer::handler_threads() const { return pool_->thread_count(); }

size_t HttpServer::handlers_waiting() const { return pool_->queued_count(); }

}  // namespace sc
