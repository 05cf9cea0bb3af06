// The network side of HttpServer, built on RESTinio. This is the only file that includes
// RESTinio: its headers are heavy, and nothing of it shows in our interface.
//
// Life of a request: a network thread parses it and calls OnRequest, which copies it into a
// ServerExchange, files the RESTinio connection handle and the request's cancel function in a
// slot keyed by (connection, request) and hands the exchange to the handler pool. The handler
// answers through HttpResponder; Write takes the slot's connection handle and writes the answer
// with our own header block (so that 204 and 304 carry no Content-Length and HEAD answers
// announce the length without a body). When RESTinio reports a connection closed, its slots are
// emptied and their requests cancelled; a later answer finds no slot and is dropped.
//
// Only the core holds connection handles, never an exchange, so Shutdown can drop them all and
// destroy the io_context (closing every connection) while handlers still run: their answers
// then find no slot.

#include "pkg/httpserver/http_server.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <restinio/connection_state_listener.hpp>
#include <restinio/http_server.hpp>
#include <restinio/sendfile.hpp>
#include <restinio/traits.hpp>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "pkg/httpserver/elastic_pool.h"

namespace sc {

namespace {

class StateListener;

struct Traits : public restinio::default_traits_t {
  using connection_state_listener_t = StateListener;
};

using RestServer = restinio::http_server_t<Traits>;
using RestSettings = restinio::server_settings_t<Traits>;

// RESTinio has no "no limit" for its time-outs; a century is the same thing.
constexpr std::chrono::steady_clock::duration kForever = std::chrono::hours(24 * 365 * 100);

std::chrono::steady_clock::duration ToSteady(absl::Duration d) {
  if (d == absl::InfiniteDuration() || d > absl::Hours(24 * 365 * 100)) return kForever;
  if (d < absl::ZeroDuration()) return std::chrono::steady_clock::duration::zero();
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      absl::ToChronoNanoseconds(d));
}

std::string FromRestinio(restinio::string_view_t s) { return std::string(s.data(), s.size()); }

std::string FormatEndpoint(const restinio::endpoint_t& ep) {
  asio::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return absl::StrCat("[", addr.to_string(), "]:", ep.port());
  return absl::StrCat(addr.to_string(), ":", ep.port());
}

// A request target in absolute form ("http://host/p?q") names the path after the authority.
std::string PathOfTarget(std::string path) {
  if (path.empty() || path.front() == '/') return path;
  const size_t scheme_end = path.find("://");
  if (scheme_end == std::string::npos) return path;
  const std::string_view scheme = std::string_view(path).substr(0, scheme_end);
  if (!AsciiEqualsIgnoreCase(scheme, "http") && !AsciiEqualsIgnoreCase(scheme, "https")) {
    return path;
  }
  const size_t slash = path.find('/', scheme_end + 3);
  return slash == std::string::npos ? std::string("/") : path.substr(slash);
}

bool IsTokenChar(char c) {
  if (absl::ascii_isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// Line breaks inside a value would start a new header line: they become spaces.
void AppendFieldValue(std::string& out, std::string_view value) {
  for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

std::string ListenText(const std::string& address, uint16_t port) {
  if (address.find(':') != std::string::npos) return absl::StrCat("[", address, "]:", port);
  return absl::StrCat(address, ":", port);
}

}  // namespace

class ServerExchange;

class HttpServer::Core : public std::enable_shared_from_this<HttpServer::Core> {
 public:
  Core(HttpServerOptions options, HttpHandler handler)
      : options_(std::move(options)), handler_(std::move(handler)) {}

  ~Core() {
    // Connection handles go before the io_context whose objects they are, the RESTinio server
    // before the io_context it uses.
    slots_.clear();
    server_.reset();
    io_.reset();
  }

  Error Start(ElasticThreadPool* pool);
  Error Shutdown(absl::Duration timeout);
  void Wait();
  uint16_t port() const { return bound_port_.load(); }

  // Network threads.
  restinio::request_handling_status_t OnRequest(const restinio::request_handle_t& req);
  void OnConnectionClosed(restinio::connection_id_t conn_id);

  // Any thread.
  void RunHandler(std::shared_ptr<ServerExchange> ex);
  void Write(const ServerExchange& ex, HttpAnswer answer);
  static restinio::writable_items_container_t BodyItems(std::string head, HttpAnswer answer);
  void Report(std::string_view what);

 private:
  enum class State { kNew, kRunning, kStopping, kStopped };
  using Key = std::pair<restinio::connection_id_t, restinio::request_id_t>;
  // An unanswered request: where its answer goes, and how to cancel it.
  struct Slot {
    restinio::impl::connection_handle_t conn;
    Context::CancelFunc cancel;
  };

  // Binds and listens; on failure `cause` tells why (address in use, no such family, ...).
  Error Open(const asio::ip::address& address, bool dual_stack, std::error_code* cause);
  void AnswerWritten();

  const HttpServerOptions options_;
  const HttpHandler handler_;
  ElasticThreadPool* pool_ = nullptr;  // outlives the network threads

  // Shared while handing work to the network side, exclusive while tearing it down.
  std::shared_mutex io_mu_;
  bool io_dead_ = false;  // guarded by io_mu_
  std::unique_ptr<asio::io_context> io_;
  std::unique_ptr<RestServer> server_;
  std::vector<std::thread> io_threads_;
  std::atomic<uint16_t> bound_port_{0};
  std::atomic<bool> closing_{false};  // answers then ask the client to close the connection

  std::mutex state_mu_;
  std::condition_variable state_cv_;
  State state_ = State::kNew;  // guarded by state_mu_

  std::mutex mu_;
  std::condition_variable drained_cv_;
  // Requests received whose answer is neither written nor dropped; guarded by mu_.
  size_t in_flight_ = 0;
  std::map<Key, Slot> slots_;  // guarded by mu_
};

namespace {

class StateListener {
 public:
  explicit StateListener(HttpServer::Core* core) : core_(core) {}

  void state_changed(const restinio::connection_state::notice_t& notice) noexcept {
    if (restinio::holds_alternative<restinio::connection_state::closed_t>(notice.cause())) {
      core_->OnConnectionClosed(notice.connection_id());
    }
  }

 private:
  HttpServer::Core* core_;
};

}  // namespace

// One request on its way through the server. Members are set by OnRequest before the exchange
// is shared.
class ServerExchange final : public HttpExchange {
 public:
  using HttpExchange::HttpExchange;

  ~ServerExchange() override {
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

  std::shared_ptr<HttpServer::Core> core;
  restinio::connection_id_t conn_id = 0;
  restinio::request_id_t request_id = 0;
  bool keep_alive = false;
  bool http10 = false;

 protected:
  void Deliver(HttpAnswer answer) override { core->Write(*this, std::move(answer)); }
};

Error HttpServer::Core::Open(const asio::ip::address& address, bool dual_stack,
                             std::error_code* cause) {
  RestSettings settings(options_.port, address.is_v6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4());
  settings.address(address);
  Core* self = this;
  settings.request_handler(
      [self](const restinio::request_handle_t& req) { return self->OnRequest(req); });
  settings.connection_state_listener(std::make_shared<StateListener>(self));
  settings.read_next_http_message_timelimit(ToSteady(options_.request_read_timeout));
  settings.write_http_response_timelimit(kForever);
  settings.handle_request_timeout(kForever);
  // Reading must go on while a request is being handled, or a client's disconnect would go
  // unnoticed until the answer; a pipeline of a few requests allows that.
  settings.max_pipelined_requests(8);
  settings.incoming_http_msg_limits(restinio::incoming_http_msg_limits_t{}
                                        .max_url_size(options_.max_header_bytes)
                                        .max_field_name_size(options_.max_header_bytes)
                                        .max_field_value_size(options_.max_header_bytes)
                                        .max_field_count(options_.max_header_fields)
                                        .max_body_size(options_.max_body_bytes));
  // Each connection checks its time-outs at this period, so it bounds how late a time-out fires.
  std::chrono::steady_clock::duration check = std::chrono::seconds(1);
  if (options_.request_read_timeout != absl::InfiniteDuration()) {
    check = std::clamp<std::chrono::steady_clock::duration>(
        ToSteady(options_.request_read_timeout) / 10, std::chrono::milliseconds(10),
        std::chrono::seconds(1));
  }
  settings.timer_manager(check);
  settings.acceptor_options_setter([dual_stack](restinio::acceptor_options_t& o) {
    o.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    if (dual_stack) o.set_option(asio::ip::v6_only(false));
  });
  settings.acceptor_post_bind_hook(
      [self](asio::ip::tcp::acceptor& a) { self->bound_port_.store(a.local_endpoint().port()); });

  try {
    auto server =
        std::make_unique<RestServer>(restinio::external_io_context(*io_), std::move(settings));
    server->open_sync();
    server_ = std::move(server);
  } catch (const std::system_error& e) {
    *cause = e.code();
    return Error::Format("listen tcp %s: %s", ListenText(options_.address, options_.port),
                         e.what());
  } catch (const std::exception& e) {
    *cause = std::make_error_code(std::errc::io_error);
    return Error::Format("listen tcp %s: %s", ListenText(options_.address, options_.port),
                         e.what());
  }
  return Error();
}

Error HttpServer::Core::Start(ElasticThreadPool* pool) {
  std::lock_guard<std::mutex> lock(state_mu_);
  if (state_ != State::kNew) return Error::New("http server: already started");
  pool_ = pool;
  io_ = std::make_unique<asio::io_context>(
      static_cast<int>(std::max<size_t>(1, options_.io_threads)));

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
    state_ = State::kStopped;
    state_cv_.notify_all();
    return err;
  }

  const size_t n = std::max<size_t>(1, options_.io_threads);
  for (size_t i = 0; i < n; ++i) {
    io_threads_.emplace_back([io = io_.get()] {
      for (;;) {
        try {
          io->run();
          return;
        } catch (...) {
          // RESTinio catches what its handlers throw; keep the thread serving regardless.
        }
      }
    });
  }
  state_ = State::kRunning;
  return Error();
}

Error HttpServer::Core::Shutdown(absl::Duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + ToSteady(timeout);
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

  // Stop accepting. The acceptor belongs to the network threads, so it is closed on one of them.
  auto closed = std::make_shared<std::promise<void>>();
  std::future<void> closed_future = closed->get_future();
  server_->close_async([closed] { closed->set_value(); },
                       [closed](std::exception_ptr) { closed->set_value(); });
  closed_future.wait_until(deadline);

  bool drained = false;
  {
    std::unique_lock<std::mutex> lock(mu_);
    drained = drained_cv_.wait_until(lock, deadline, [&] { return in_flight_ == 0; });
  }

  io_->stop();
  for (auto& t : io_threads_) t.join();
  io_threads_.clear();

  // Tear the network side down: every connection closes, idle kept-alive ones and (when time ran
  // out) busy ones alike. Requests still unanswered are cancelled; their answers will find no
  // slot.
  std::map<Key, Slot> left;
  {
    std::unique_lock<std::shared_mutex> io_lock(io_mu_);
    io_dead_ = true;
    {
      std::lock_guard<std::mutex> lock(mu_);
      left.swap(slots_);
    }
    for (auto& [key, slot] : left) slot.conn.reset();
    server_.reset();
    io_.reset();
  }
  for (auto& [key, slot] : left) slot.cancel();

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

restinio::request_handling_status_t HttpServer::Core::OnRequest(
    const restinio::request_handle_t& req) {
  const auto& h = req->header();
  HttpRequest r;
  r.method = h.method().c_str();
  r.target = h.request_target();
  r.path = PathOfTarget(FromRestinio(h.path()));
  r.raw_query = FromRestinio(h.query());
  r.proto = absl::StrCat("HTTP/", h.http_major(), ".", h.http_minor());
  h.for_each_field(
      [&](const restinio::http_header_field_t& f) { r.headers.Add(f.name(), f.value()); });
  r.body = req->body();
  r.remote_address = FormatEndpoint(req->remote_endpoint());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  r.context = ctx;

  auto ex = std::make_shared<ServerExchange>(std::move(r));
  ex->core = shared_from_this();
  ex->conn_id = req->connection_id();
  ex->request_id = req->request_id();
  ex->keep_alive = h.should_keep_alive();
  ex->http10 = h.http_major() == 1 && h.http_minor() == 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    slots_[Key(ex->conn_id, ex->request_id)] =
        Slot{restinio::impl::access_req_connection(*req), std::move(cancel)};
    ++in_flight_;
  }
  pool_->Submit([ex = std::move(ex)]() mutable {
    Core* core = ex->core.get();
    core->RunHandler(std::move(ex));
  });
  return restinio::request_accepted();
}

void HttpServer::Core::OnConnectionClosed(restinio::connection_id_t conn_id) {
  std::vector<Slot> gone;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = slots_.lower_bound(Key(conn_id, 0));
    while (it != slots_.end() && it->first.first == conn_id) {
      gone.push_back(std::move(it->second));
      it = slots_.erase(it);
      // No answer will be written for it.
      if (in_flight_ > 0 && --in_flight_ == 0) drained_cv_.notify_all();
    }
  }
  if (gone.empty()) return;
  std::vector<restinio::impl::connection_handle_t> handles;
  for (Slot& slot : gone) {
    slot.cancel();
    handles.push_back(std::move(slot.conn));
  }
  // RESTinio is inside this connection's close(); let go of the handles only after it returns.
  asio::post(*io_, [handles = std::move(handles)] {});
}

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

void HttpServer::Core::Write(const ServerExchange& ex, HttpAnswer answer) {
  std::shared_lock<std::shared_mutex> io_lock(io_mu_);
  if (io_dead_) return;
  restinio::impl::connection_handle_t conn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = slots_.find(Key(ex.conn_id, ex.request_id));
    if (it == slots_.end()) return;  // the client has gone: the answer is dropped
    conn = std::move(it->second.conn);
    slots_.erase(it);
  }

  std::string head;
  head.reserve(256);
  const std::string_view reason = HttpStatusText(answer.status);
  absl::StrAppend(
      &head, "HTTP/1.1 ", answer.status, " ",
      reason.empty() ? absl::StrCat("status code ", answer.status) : std::string(reason), "\r\n");
  bool has_date = false;
  for (const auto& f : answer.headers.fields()) {
    if (!ValidFieldName(f.name)) continue;
    // Framing is ours alone.
    if (AsciiEqualsIgnoreCase(f.name, "Content-Length") ||
        AsciiEqualsIgnoreCase(f.name, "Transfer-Encoding") ||
        AsciiEqualsIgnoreCase(f.name, "Connection")) {
      continue;
    }
    if (AsciiEqualsIgnoreCase(f.name, "Date")) has_date = true;
    head += f.name;
    head += ": ";
    AppendFieldValue(head, f.value);
    head += "\r\n";
  }
  if (!has_date) absl::StrAppend(&head, "Date: ", FormatHttpDate(absl::Now()), "\r\n");
  if (answer.content_length)
    absl::StrAppend(&head, "Content-Length: ", *answer.content_length, "\r\n");
  const bool keep_alive = ex.keep_alive && !closing_.load();
  if (!keep_alive) {
    head += "Connection: close\r\n";
  } else if (ex.http10) {
    head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";

  std::optional<restinio::write_group_t> group;
  try {
    group.emplace(BodyItems(std::move(head), std::move(answer)));
  } catch (...) {
    AnswerWritten();  // nothing will be written for it
    return;
  }
  Core* self = this;
  // Called once: when the answer is written, has failed to be (connection closed), or is
  // discarded with the io_context; always while the core is alive.
  group->after_write_notificator([self](const asio::error_code&) { self->AnswerWritten(); });
  const restinio::response_output_flags_t flags(
      restinio::response_parts_attr_t::final_parts,
      keep_alive ? restinio::response_connection_attr_t::connection_keepalive
                 : restinio::response_connection_attr_t::connection_close);
  try {
    conn->write_response_parts(ex.request_id, flags, std::move(*group));
  } catch (...) {
    // The group's notificator has accounted for it.
  }
}

restinio::writable_items_container_t HttpServer::Core::BodyItems(std::string head,
                                                                 HttpAnswer answer) {
  restinio::writable_items_container_t items;
  items.emplace_back(std::move(head));
  if (!answer.text.empty()) items.emplace_back(std::move(answer.text));
  if (answer.file.valid() && answer.file_length > 0) {
    restinio::file_meta_t meta(answer.file_size, std::chrono::system_clock::time_point{});
    restinio::sendfile_t sf =
        restinio::sendfile(restinio::file_descriptor_holder_t(answer.file.release()), meta);
    sf.offset_and_size(static_cast<restinio::file_offset_t>(answer.file_offset),
                       answer.file_length);
    items.emplace_back(std::move(sf));
  }
  return items;
}

void HttpServer::Core::AnswerWritten() {
  std::lock_guard<std::mutex> lock(mu_);
  if (in_flight_ > 0 && --in_flight_ == 0) drained_cv_.notify_all();
}

void HttpServer::Core::Report(std::string_view what) {
  if (!options_.on_handler_error) return;
  try {
    options_.on_handler_error(what);
  } catch (...) {
  }
}

HttpServer::HttpServer(HttpServerOptions options, HttpHandler handler)
    : core_(std::make_shared<Core>(options, std::move(handler))),
      pool_(std::make_unique<ElasticThreadPool>(options.handler_thread_idle_timeout)) {}

HttpServer::~HttpServer() {
  Error err = core_->Shutdown(absl::Seconds(5));
  (void)err;
  // Handlers still running finish before the pool (and the handler function) goes away.
  pool_.reset();
  core_.reset();
}

Error HttpServer::Start() { return core_->Start(pool_.get()); }

uint16_t HttpServer::port() const { return core_->port(); }

Error HttpServer::Shutdown(absl::Duration timeout) { return core_->Shutdown(timeout); }

void HttpServer::Wait() { core_->Wait(); }

}  // namespace sc
