// The hand-off between the network threads and the handler pool: a complete request goes from its
// connection's strand to the inline hook or a pool thread, its answer comes back from any thread
// to the strand, and the server counts what is in flight so that a shutdown can wait for it.

#include <asio/post.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "absl/strings/str_cat.h"
#include "pkg/httpserver/connection.h"
#include "pkg/httpserver/server_core.h"
#include "pkg/workpool/work_pool.h"

namespace sc {

namespace httpserver::internal {

ServerExchange::~ServerExchange() {
  if (answered() || !core) return;
  try {
    // A handler that lets go of a request must not leave the client waiting forever. When the
    // client is gone anyway, there is nothing worth reporting.
    if (!request().context.Done()) {
      core->Report("http handler released the request without answering");
    }
    Send(500, {});
  } catch (...) {
  }
}

}  // namespace httpserver::internal

using httpserver::internal::Connection;
using httpserver::internal::ServerExchange;

void HttpServer::Core::Dispatch(const std::shared_ptr<Connection>& conn, uint64_t seq,
                                HttpRequest request) {
  auto ex = std::make_shared<ServerExchange>(std::move(request));
  ex->core = shared_from_this();
  ex->conn = conn;
  ex->seq = seq;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++in_flight_;
  }
  if (options_.on_request_inline && RunInline(ex)) return;
  // A job the pool refuses is dropped, and with it the exchange, which then answers 500 (see
  // ~ServerExchange).
  (void)pool_->Submit([ex = std::move(ex)]() mutable {
    Core* core = ex->core.get();
    core->RunHandler(std::move(ex));
  });
}

void HttpServer::Core::FinishedOne() {
  std::lock_guard<std::mutex> lock(mu_);
  if (in_flight_ > 0 && --in_flight_ == 0) drained_cv_.notify_all();
}

void HttpServer::Core::Closed(uint64_t id, bool counted, const std::string& client) {
  if (counted) served_.fetch_sub(1);
  std::lock_guard<std::mutex> lock(mu_);
  conns_.erase(id);
  if (!client.empty()) {
    if (auto it = per_client_.find(client); it != per_client_.end() && --it->second == 0) {
      per_client_.erase(it);
    }
  }
}

void HttpServer::Core::Deliver(const std::weak_ptr<Connection>& weak, uint64_t seq,
                               HttpAnswer answer) {
  std::shared_lock<std::shared_mutex> io_lock(io_mu_);
  if (io_dead_) return;
  std::shared_ptr<Connection> conn = weak.lock();
  if (!conn) return;  // the client has gone: the answer is dropped
  auto shared = std::make_shared<HttpAnswer>(std::move(answer));
  asio::post(conn->strand(), [conn, seq, shared] { conn->OnAnswer(seq, std::move(*shared)); });
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): owned on purpose, see the declaration
void HttpServer::Core::RunHandler(std::shared_ptr<ServerExchange> ex) {
  HttpResponder responder(ex);
  try {
    handler_(ex->request(), responder);
  } catch (const std::exception& e) {
    Report(absl::StrCat("http handler panic: ", e.what()));
    responder.Send(500);
  } catch (...) {
    Report("http handler panic: unknown exception");
    responder.Send(500);
  }
}

bool HttpServer::Core::RunInline(const std::shared_ptr<ServerExchange>& ex) {
  HttpResponder responder(ex);
  try {
    return options_.on_request_inline(ex->request(), responder);
  } catch (const std::exception& e) {
    Report(absl::StrCat("http inline handler panic: ", e.what()));
  } catch (...) {
    Report("http inline handler panic: unknown exception");
  }
  responder.Send(500);
  return true;
}

void HttpServer::Core::Report(std::string_view what) {
  if (!options_.on_handler_error) return;
  try {
    options_.on_handler_error(what);
  } catch (...) {
  }
}

}  // namespace sc
