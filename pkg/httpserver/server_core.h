// The network side of HttpServer, private to the server's sources: the acceptor and the network
// threads (http_server.cpp), and the hand-off of requests to the handler pool and of answers
// back to their connections (handler_handoff.cpp).
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "pkg/errors/errors.h"
#include "pkg/httpserver/connection.h"
#include "pkg/httpserver/http_message.h"
#include "pkg/httpserver/http_server.h"
#include "pkg/httpserver/responder.h"

namespace sc {

namespace httpserver::internal {
class ServerExchange;
}  // namespace httpserver::internal

class HttpServer::Core : public std::enable_shared_from_this<HttpServer::Core> {
 public:
  Core(HttpServerOptions options, HttpHandler handler)
      : options_(std::move(options)), handler_(std::move(handler)) {}
  ~Core();

  Error Start(WorkPool* pool);
  Error Shutdown(absl::Duration timeout);
  void Wait();
  uint16_t port() const { return bound_port_.load(); }

  const HttpServerOptions& options() const { return options_; }
  bool closing() const { return closing_.load(); }

  // Strand of the connection. Hands a complete request to the handler pool; `cancel` stays
  // with the connection's slot.
  void Dispatch(const std::shared_ptr<httpserver::internal::Connection>& conn, uint64_t seq,
                HttpRequest request);
  // A dispatched request's answer was written, or will never be.
  void FinishedOne();
  // A connection has closed; `counted` tells whether it held one of the served places, `client`
  // the address whose count it held (empty: none).
  void Closed(uint64_t id, bool counted, const std::string& client);

  // Any thread: hands an answer to its connection.
  void Deliver(const std::weak_ptr<httpserver::internal::Connection>& weak, uint64_t seq,
               HttpAnswer answer);
  // Owns `ex`, so that the exchange ends (and answers 500 if the handler did not) as it returns.
  void RunHandler(std::shared_ptr<httpserver::internal::ServerExchange> ex);
  // Strand: offers the request to on_request_inline; true when that took it.
  bool RunInline(const std::shared_ptr<httpserver::internal::ServerExchange>& ex);
  void Report(std::string_view what);

 private:
  enum class State { kNew, kRunning, kStopping, kStopped };

  // Binds and listens; on failure `cause` tells why (address in use, no such family, ...).
  Error Open(const asio::ip::address& address, bool dual_stack, std::error_code* cause);
  void Accept();

  const HttpServerOptions options_;
  const HttpHandler handler_;
  WorkPool* pool_ = nullptr;  // outlives the network threads

  // Shared while handing work to the network side, exclusive while tearing it down.
  std::shared_mutex io_mu_;
  bool io_dead_ = false;  // guarded by io_mu_
  // One per network thread; the first also runs the acceptor.
  std::vector<std::unique_ptr<asio::io_context>> ios_;
  // The read buffer of each network thread, shared by the connections it serves.
  std::vector<std::unique_ptr<char[]>> read_bufs_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> works_;
  size_t next_io_ = 0;  // the io_context of the next connection; on accept_strand_ only
  std::unique_ptr<httpserver::internal::Strand> accept_strand_;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;  // used on accept_strand_ only
  std::unique_ptr<asio::steady_timer> accept_retry_;
  std::vector<std::thread> io_threads_;
  std::atomic<uint16_t> bound_port_{0};
  std::atomic<bool> closing_{false};  // answers then ask the client to close the connection
  std::atomic<size_t> served_{0};     // connections holding a served place
  std::atomic<uint64_t> next_conn_id_{1};

  std::mutex state_mu_;
  std::condition_variable state_cv_;
  State state_ = State::kNew;  // guarded by state_mu_

  std::mutex mu_;
  std::condition_variable drained_cv_;
  // Requests handed to the handler whose answer is neither written nor dropped.
  size_t in_flight_ = 0;                                                       // guarded by mu_
  std::map<uint64_t, std::weak_ptr<httpserver::internal::Connection>> conns_;  // guarded by mu_
  // Served connections by client address, with max_connections_per_client.
  std::map<std::string, size_t> per_client_;  // guarded by mu_
};

namespace httpserver::internal {

// One request on its way through the handler. Members are set before the exchange is shared.
class ServerExchange final : public HttpExchange {
 public:
  using HttpExchange::HttpExchange;

  // Answers 500 when the handler let go of the request unanswered.
  ~ServerExchange() override;

  std::shared_ptr<HttpServer::Core> core;
  std::weak_ptr<Connection> conn;
  uint64_t seq = 0;

 protected:
  void Deliver(HttpAnswer answer) override { core->Deliver(conn, seq, std::move(answer)); }
};

}  // namespace httpserver::internal
}  // namespace sc
