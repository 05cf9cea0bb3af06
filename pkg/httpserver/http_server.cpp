// The network side of HttpServer: HTTP/1.1 connections of our own over asio, framed by
// http_parser. This is the only file that includes either.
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
// before the connection closes.
//
// One timer per connection stands for whichever limit applies: the header-read, idle, body-read
// and write limits and the linger time. Progress does not reset it; when it fires it looks at
// the state again and sets itself anew if the deadline has moved on.
//
// A closing connection first stops sending (FIN) and reads what the client still sends for a
// moment, so that a client still writing its request does not turn our answer into a reset.

#include "pkg/httpserver/http_server.h"

#include <http_parser.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <asio/bind_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "pkg/workpool/work_pool.h"

namespace sc {

namespace {

using SteadyClock = std::chrono::steady_clock;
using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = asio::basic_stream_socket<asio::ip::tcp, Strand>;

// Requests of one connection that may be read ahead of their answers. Reading goes on while a
// request is handled, so that a client's disconnect is noticed; this bounds what it buffers.
constexpr size_t kMaxPipelined = 8;
constexpr size_t kReadBufferBytes = size_t{16} * 1024;
// Bytes written for one connection before the strand lets others run.
constexpr uint64_t kWriteTurnBytes = uint64_t{4} << 20;
// How long a closing connection keeps reading what the client still sends.
constexpr SteadyClock::duration kLingerTime = std::chrono::seconds(2);
// Pause before accepting again after the system refused a connection (out of descriptors).
constexpr SteadyClock::duration kAcceptRetryDelay = std::chrono::milliseconds(50);
// TCP keepalive probes after the first: their spacing and how many go unanswered before the
// system gives the connection up.
constexpr int kKeepaliveIntervalSeconds = 10;
constexpr int kKeepaliveProbes = 6;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The deadline `d` after `from`; none for an infinite `d`.
std::optional<SteadyClock::time_point> DeadlineAfter(SteadyClock::time_point from,
                                                     absl::Duration d) {
  if (d == absl::InfiniteDuration() || d > absl::Hours(24 * 365)) return std::nullopt;
  if (d < absl::ZeroDuration()) d = absl::ZeroDuration();
  return from + std::chrono::duration_cast<SteadyClock::duration>(absl::ToChronoNanoseconds(d));
}

std::string FormatEndpoint(const asio::ip::tcp::endpoint& ep) {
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

// Methods that only read (RFC 9110's safe methods that we serve); every other request may change
// state and is handled alone on its connection.
bool IsSafeMethod(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

std::string ListenText(const std::string& address, uint16_t port) {
  if (address.find(':') != std::string::npos) return absl::StrCat("[", address, "]:", port);
  return absl::StrCat(address, ":", port);
}

// The head of an answer: status line, the answer's own fields, then Date, Content-Length and
// Connection, which are ours alone.
std::string AnswerHead(const HttpAnswer& answer, bool keep_alive, bool http10) {
  size_t size = 128;  // the status line and our own fields
  for (const auto& f : answer.headers.fields()) size += f.name.size() + f.value.size() + 4;
  const HttpHeaders::Block* block = answer.headers.block();
  if (block != nullptr) size += block->text().size();
  std::string head;
  head.reserve(size);
  head.append(HttpStatusLine(answer.status));
  bool has_date = false;
  for (const auto& f : answer.headers.fields()) {
    if (!IsHttpFieldName(f.name)) continue;
    if (AsciiEqualsIgnoreCase(f.name, "Content-Length") ||
        AsciiEqualsIgnoreCase(f.name, "Transfer-Encoding") ||
        AsciiEqualsIgnoreCase(f.name, "Connection")) {
      continue;
    }
    if (AsciiEqualsIgnoreCase(f.name, "Date")) has_date = true;
    AppendHttpField(head, f.name, f.value);
    head += "\r\n";
  }
  // Checked when it was made, and holds none of the fields written below.
  if (block != nullptr) head += block->text();
  if (!has_date) absl::StrAppend(&head, "Date: ", HttpDateNow(), "\r\n");
  if (answer.content_length) {
    absl::StrAppend(&head, "Content-Length: ", *answer.content_length, "\r\n");
  }
  if (!keep_alive) {
    head += "Connection: close\r\n";
  } else if (http10) {
    head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";
  return head;
}

// The whole answer that the server itself gives a request it refuses (a limit, a malformed
// request, no room for another connection): plain text, and the connection closes after it.
std::string RefusalText(int status) {
  const std::string body = absl::StrCat(status, " ", std::string(HttpStatusText(status)));
  return absl::StrCat(std::string(HttpStatusLine(status)),
                      "Content-Type: text/plain; charset=utf-8\r\n",
                      "Date: ", FormatHttpDate(absl::Now()), "\r\nContent-Length: ", body.size(),
                      "\r\nConnection: close\r\n\r\n", body);
}

// A SIGPIPE raised by a write to a reset connection is blocked in the network threads (sendfile
// has no MSG_NOSIGNAL); take it off the thread so it never fires later.
void DiscardPendingSigpipe() {
  sigset_t pending;
  sigemptyset(&pending);
  if (sigpending(&pending) != 0 || sigismember(&pending, SIGPIPE) != 1) return;
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, SIGPIPE);
  const timespec zero{0, 0};
  while (sigtimedwait(&only, nullptr, &zero) < 0 && errno == EINTR) {
  }
}

class Connection;

}  // namespace

class ServerExchange;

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
  void Dispatch(const std::shared_ptr<Connection>& conn, uint64_t seq, HttpRequest request);
  // A dispatched request's answer was written, or will never be.
  void FinishedOne();
  // A connection has closed; `counted` tells whether it held one of the served places.
  void Closed(uint64_t id, bool counted);

  // Any thread: hands an answer to its connection.
  void Deliver(const std::weak_ptr<Connection>& weak, uint64_t seq, HttpAnswer answer);
  // Owns `ex`, so that the exchange ends (and answers 500 if the handler did not) as it returns.
  void RunHandler(std::shared_ptr<ServerExchange> ex);
  // Strand: offers the request to on_request_inline; true when that took it.
  bool RunInline(const std::shared_ptr<ServerExchange>& ex);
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
  std::unique_ptr<Strand> accept_strand_;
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
  size_t in_flight_ = 0;                                 // guarded by mu_
  std::map<uint64_t, std::weak_ptr<Connection>> conns_;  // guarded by mu_
};

// One request on its way through the handler. Members are set before the exchange is shared.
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
  std::weak_ptr<Connection> conn;
  uint64_t seq = 0;

 protected:
  void Deliver(HttpAnswer answer) override { core->Deliver(conn, seq, std::move(answer)); }
};

namespace {

// Catches the answer, if any, that HttpServerOptions::on_request_head gives a request's head.
class HeadExchange final : public HttpExchange {
 public:
  using HttpExchange::HttpExchange;

  std::optional<HttpAnswer> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(answer_, std::nullopt);
  }

 protected:
  void Deliver(HttpAnswer answer) override {
    std::lock_guard<std::mutex> lock(mu_);
    answer_ = std::move(answer);
  }

 private:
  std::mutex mu_;
  std::optional<HttpAnswer> answer_;  // guarded by mu_
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `read_buf` (kReadBufferBytes) belongs to the network thread that runs the socket's
  // io_context, and outlives the connection's handlers.
  Connection(HttpServer::Core* core, Socket socket, uint64_t id, bool counted, char* read_buf)
      : core_(core),
        opts_(core->options()),
        socket_(std::move(socket)),
        strand_(socket_.get_executor()),
        timer_(strand_),
        id_(id),
        counted_(counted),
        read_buf_(read_buf) {
    http_parser_init(&parser_, HTTP_REQUEST);
    parser_.data = this;
  }

  ~Connection() { Release(); }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const Strand& strand() const { return strand_; }

  // Strand. A connection beyond the served ones is answered 503 and closed.
  void Start(bool over_capacity) {
    asio::error_code ec;
    socket_.non_blocking(true, ec);
    socket_.set_option(asio::ip::tcp::no_delay(true), ec);
    SetKeepalive();
    const auto remote = socket_.remote_endpoint(ec);
    if (!ec) remote_ = FormatEndpoint(remote);
    header_deadline_ = DeadlineAfter(SteadyClock::now(), opts_.request_read_timeout);
    if (over_capacity) {
      Refuse(503);
    } else {
      ReadMore();
    }
    Rearm();
  }

  // Strand: the answer to request `seq` has come.
  void OnAnswer(uint64_t seq, HttpAnswer answer) {
    if (closed_ || lingering_) return;  // its request was dropped with the connection
    auto it =
        std::find_if(pending_.begin(), pending_.end(), [&](const Slot& s) { return s.seq == seq; });
    if (it == pending_.end() || it->answered) return;
    const bool keep_alive = it->keep_alive && !core_->closing();
    it->answered = true;
    it->close_after = !keep_alive;
    it->head = AnswerHead(answer, keep_alive, it->http10);
    it->answer = std::move(answer);
    DispatchReady();
    Pump();
    Rearm();
  }

  // Only while no network thread runs (server teardown): closes the socket and gives back the
  // cancel functions of the requests still unanswered.
  std::vector<Context::CancelFunc> Teardown() {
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

  // http_parser callbacks, through parser->data.
  int OnMessageBegin() {
    in_message_ = true;
    headers_done_ = false;
    reject_status_ = 0;
    target_.clear();
    fields_.clear();
    head_bytes_ = 0;
    last_was_value_ = true;
    body_.clear();
    // A later request's header-read limit starts with its first byte (or, behind unanswered
    // requests, when they are answered): Rearm sets it.
    if (!first_message_) header_deadline_.reset();
    return 0;
  }

  int OnUrl(const char* at, size_t n) {
    target_.append(at, n);
    head_bytes_ += n;
    if (target_.size() > opts_.max_header_bytes) return Reject(414);
    return 0;
  }

  int OnHeaderField(const char* at, size_t n) {
    if (headers_done_) return 0;  // trailer fields are not kept
    if (last_was_value_) {
      if (fields_.size() >= opts_.max_header_fields) return Reject(431);
      fields_.emplace_back();
      last_was_value_ = false;
    }
    fields_.back().first.append(at, n);
    head_bytes_ += n;
    if (head_bytes_ > opts_.max_header_bytes) return Reject(431);
    return 0;
  }

  int OnHeaderValue(const char* at, size_t n) {
    if (headers_done_) return 0;
    if (fields_.empty()) return Reject(400);
    last_was_value_ = true;
    fields_.back().second.append(at, n);
    head_bytes_ += n;
    if (head_bytes_ > opts_.max_header_bytes) return Reject(431);
    return 0;
  }

  int OnHeadersComplete() {
    headers_done_ = true;
    for (auto& [name, value] : fields_) {
      // The parser takes "Content-Length : 3" for a Content-Length; RFC 9112 wants it refused,
      // like any name that is not a token.
      if (!IsHttpFieldName(name)) return Reject(400);
      headers_.Add(std::move(name), std::move(value));
    }
    fields_.clear();
    // A request names its host exactly once; HTTP/1.0 may leave it out.
    const size_t hosts = headers_.Values("Host").size();
    const bool http11 =
        parser_.http_major > 1 || (parser_.http_major == 1 && parser_.http_minor >= 1);
    if (hosts > 1 || (hosts == 0 && http11)) return Reject(400);
    const uint64_t length = parser_.content_length;
    const bool has_length = length != ULLONG_MAX && length > 0;
    if (has_length && length > opts_.max_body_bytes) return Reject(413);
    const bool has_body = has_length || (parser_.flags & F_CHUNKED) != 0;
    bool continue_due = false;
    if (headers_.Has("Expect")) {
      if (!AsciiEqualsIgnoreCase(headers_.Get("Expect"), "100-continue")) return Reject(417);
      continue_due = has_body && http11;
    }
    head_ = RequestHead();
    // The request takes its place among the answers now, so that its "100 Continue" (or its
    // refusal) waits for the answers before it.
    Slot slot;
    slot.seq = next_seq_++;
    slot.interim = continue_due;
    slot.safe = IsSafeMethod(head_.method);
    pending_.push_back(std::move(slot));
    if (opts_.on_request_head && ScreenHead()) {
      // Refused on its head: none of its body is read, and nothing after it.
      http_parser_pause(&parser_, 1);
      return 0;
    }
    if (has_length) body_.reserve(static_cast<size_t>(length));
    return 0;
  }

  int OnBody(const char* at, size_t n) {
    if (body_.size() + n > opts_.max_body_bytes) return Reject(413);
    body_.append(at, n);
    return 0;
  }

  int OnMessageComplete() {
    // One request at a time: the parser stops here and Parse picks up after this request.
    http_parser_pause(&parser_, 1);
    in_message_ = false;
    first_message_ = false;
    Slot& slot = pending_.back();
    slot.interim = false;  // the body is here already
    slot.keep_alive = http_should_keep_alive(&parser_) != 0 && parser_.upgrade == 0;
    slot.http10 = parser_.http_major == 1 && parser_.http_minor == 0;
    // Nothing after a request that ends the connection is read as a request.
    if (!slot.keep_alive) input_closed_ = true;

    HttpRequest r = std::move(head_);
    head_ = HttpRequest();
    r.body = std::move(body_);
    body_.clear();
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    r.context = ctx;
    slot.cancel = std::move(cancel);
    // The client finished sending before the server got to this request.
    if (peer_finished_) slot.cancel();
    slot.request = std::move(r);
    DispatchReady();
    return 0;
  }

 private:
  // One request in the order of answers.
  struct Slot {
    uint64_t seq = 0;
    bool interim = false;                // a "100 Continue" is due before anything else of it
    bool safe = true;                    // only reads: may be handled beside the other requests
    std::optional<HttpRequest> request;  // complete, waiting for its turn to be handled
    bool dispatched = false;             // handed to the handler: counts as in flight
    bool answered = false;
    bool keep_alive = false;
    bool http10 = false;
    bool close_after = false;  // the connection closes once this answer is written
    std::string head;
    HttpAnswer answer;
    Context::CancelFunc cancel;
  };

  // What goes out for the answer being written.
  struct Chunk {
    std::string text;
    uint64_t file_offset = 0;
    uint64_t file_length = 0;  // not 0: a span of out_file_ instead of text
    uint64_t done = 0;
  };

  static const http_parser_settings& Settings() {
    static const http_parser_settings kSettings = [] {
      http_parser_settings s;
      http_parser_settings_init(&s);
      s.on_message_begin = [](http_parser* p) { return Self(p)->OnMessageBegin(); };
      s.on_url = [](http_parser* p, const char* at, size_t n) { return Self(p)->OnUrl(at, n); };
      s.on_header_field = [](http_parser* p, const char* at, size_t n) {
        return Self(p)->OnHeaderField(at, n);
      };
      s.on_header_value = [](http_parser* p, const char* at, size_t n) {
        return Self(p)->OnHeaderValue(at, n);
      };
      s.on_headers_complete = [](http_parser* p) { return Self(p)->OnHeadersComplete(); };
      s.on_body = [](http_parser* p, const char* at, size_t n) { return Self(p)->OnBody(at, n); };
      s.on_message_complete = [](http_parser* p) { return Self(p)->OnMessageComplete(); };
      return s;
    }();
    return kSettings;
  }
  static Connection* Self(http_parser* p) { return static_cast<Connection*>(p->data); }

  // The request being read as the handler sees it, without its body.
  HttpRequest RequestHead() {
    HttpRequest r;
    r.method = http_method_str(static_cast<http_method>(parser_.method));
    r.target = std::move(target_);
    target_.clear();
    std::string_view target = r.target;
    const size_t fragment = target.find('#');
    if (fragment != std::string_view::npos) target = target.substr(0, fragment);
    const size_t query = target.find('?');
    r.path = PathOfTarget(std::string(target.substr(0, query)));
    if (query != std::string_view::npos) r.raw_query = std::string(target.substr(query + 1));
    r.proto = absl::StrCat("HTTP/", parser_.http_major, ".", parser_.http_minor);
    r.headers = std::move(headers_);
    headers_ = HttpHeaders();
    r.remote_address = remote_;
    return r;
  }

  // Offers the head of the request being read to on_request_head. True when that refused it:
  // its slot then holds the refusal, and nothing more is read as a request.
  bool ScreenHead() {
    auto ex = std::make_shared<HeadExchange>(std::move(head_));
    try {
      opts_.on_request_head(ex->request(), HttpResponder(ex));
    } catch (const std::exception& e) {
      core_->Report(absl::StrCat("http request head hook panic: ", e.what()));
    } catch (...) {
      core_->Report("http request head hook panic: unknown exception");
    }
    head_ = std::move(ex->request());
    std::optional<HttpAnswer> answer = ex->Take();
    if (!answer) return false;
    input_closed_ = true;
    in_message_ = false;
    Slot& slot = pending_.back();
    slot.interim = false;
    slot.answered = true;
    slot.close_after = true;
    slot.head = AnswerHead(*answer, false, parser_.http_major == 1 && parser_.http_minor == 0);
    slot.answer = std::move(*answer);
    return true;
  }

  // Hands the complete requests whose turn has come to the handler pool, in order. A request
  // that may change state waits until every request before it is answered, and holds back the
  // requests after it until it is answered itself.
  void DispatchReady() {
    bool earlier_answered = true;
    for (Slot& s : pending_) {
      // The connection closes after this answer: nothing later will be answered.
      if (s.answered && s.close_after) return;
      if (s.request) {
        if (!s.safe && !earlier_answered) return;
        s.dispatched = true;
        HttpRequest r = std::move(*s.request);
        s.request.reset();
        core_->Dispatch(shared_from_this(), s.seq, std::move(r));
      }
      if (!s.answered) {
        if (!s.safe) return;
        earlier_answered = false;
      }
    }
  }

  // The client has sent its last byte (a FIN). It may still read: the requests it sent are
  // answered. Their contexts are cancelled all the same, since a client that closed altogether
  // looks just the same from here.
  void PeerFinished() {
    peer_finished_ = true;
    for (Slot& s : pending_) {
      if (s.cancel) s.cancel();
    }
    Parse();
    EndIfDone();
  }

  // A client that has finished sending is let go once the last answer to it is written.
  void EndIfDone() {
    if (!peer_finished_ || closed_ || writing_ || !pending_.empty()) return;
    Abort();
  }

  void SetKeepalive() {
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

  // Stops the parser on a broken limit; Parse then answers `status`.
  int Reject(int status) {
    reject_status_ = status;
    return -1;
  }

  void ReadMore() {
    if (closed_ || reading_) return;
    // A full pipeline is read on only once an answer has made room (or to be discarded), and a
    // client that has finished sending is not read at all. Meanwhile no read, write or timer of
    // the connection may be outstanding and the handlers hold it only weakly: it holds itself,
    // or it would be gone before the first answer comes.
    if (peer_finished_ || (!input_closed_ && pending_.size() >= kMaxPipelined)) {
      self_while_unread_ = shared_from_this();
      return;
    }
    // The caller holds a reference of its own (every strand job captures one).
    self_while_unread_.reset();
    reading_ = true;
    auto on_read = [self = shared_from_this()](const asio::error_code& ec) {
      self->OnReadable(ec);
    };
    socket_.async_wait(Socket::wait_read, asio::bind_executor(strand_, on_read));
  }

  // The socket is readable (or the wait failed): reads what it holds into the thread's buffer.
  void OnReadable(const asio::error_code& wait_ec) {
    asio::error_code ec = wait_ec;
    size_t n = 0;
    if (!ec) n = socket_.read_some(asio::buffer(read_buf_, kReadBufferBytes), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      reading_ = false;  // woken for nothing: wait again
      ReadMore();
      return;
    }
    OnRead(ec, n);
  }

  void OnRead(const asio::error_code& ec, size_t n) {
    reading_ = false;
    if (closed_) return;
    if (ec == asio::error::eof && !lingering_) {
      PeerFinished();
      ReadMore();  // reads nothing more, but keeps the connection alive for its answers
      Rearm();
      return;
    }
    if (ec) {
      // The client has gone (or has finished, for a connection that is closing anyway).
      Abort();
      return;
    }
    body_since_.reset();  // a byte received is progress
    if (!input_closed_) {
      in_.append(read_buf_, n);
      Parse();
    }
    ReadMore();
    Rearm();
  }

  void Parse() {
    while (!closed_ && !input_closed_ && in_pos_ < in_.size() && pending_.size() < kMaxPipelined) {
      const size_t n =
          http_parser_execute(&parser_, &Settings(), in_.data() + in_pos_, in_.size() - in_pos_);
      in_pos_ += n;
      const auto err = HTTP_PARSER_ERRNO(&parser_);
      if (err == HPE_PAUSED) {
        http_parser_pause(&parser_, 0);
        continue;
      }
      if (err != HPE_OK) {
        int status = reject_status_;
        if (status == 0) status = err == HPE_HEADER_OVERFLOW ? 431 : 400;
        Refuse(status);
        break;
      }
      if (n == 0) break;
    }
    if (in_pos_ >= in_.size() || input_closed_) {
      in_.clear();
      in_pos_ = 0;
      // A request cut short by the client's FIN can never be complete.
      if (peer_finished_ && in_message_ && !input_closed_) Refuse(400);
    }
    Pump();
  }

  // Answers the request being read (or the connection) with `status` and closes after it.
  void Refuse(int status) {
    input_closed_ = true;
    in_message_ = false;
    in_.clear();
    in_pos_ = 0;
    // The last slot is this request's only when that request is not complete yet.
    if (pending_.empty() || pending_.back().dispatched || pending_.back().answered ||
        pending_.back().request) {
      Slot slot;
      slot.seq = next_seq_++;
      pending_.push_back(std::move(slot));
    }
    Slot& slot = pending_.back();
    slot.interim = false;
    slot.answered = true;
    slot.close_after = true;
    slot.head = RefusalText(status);
    Pump();
  }

  // Starts writing what is due at the front of the answers, unless a write is running.
  void Pump() {
    if (closed_ || lingering_ || writing_ || pending_.empty()) return;
    Slot& front = pending_.front();
    out_.clear();
    out_i_ = 0;
    if (front.interim) {
      front.interim = false;
      writing_interim_ = true;
      out_.push_back(Chunk{.text = std::string(kContinue)});
    } else if (front.answered) {
      writing_interim_ = false;
      out_.push_back(Chunk{.text = std::move(front.head)});
      for (HttpAnswer::Piece& piece : front.answer.body) {
        if (piece.file_length > 0) {
          out_.push_back(Chunk{
              .text = {}, .file_offset = piece.file_offset, .file_length = piece.file_length});
        } else if (out_.back().file_length == 0) {
          out_.back().text += piece.text;  // one send for the head and a short body
        } else {
          out_.push_back(Chunk{.text = std::move(piece.text)});
        }
      }
      out_file_ = std::move(front.answer.file);
    } else {
      return;
    }
    writing_ = true;
    write_since_ = SteadyClock::now();
    asio::post(strand_, [self = shared_from_this()] { self->WriteSome(); });
  }

  void WriteSome() {
    if (closed_) return;
    const int fd = socket_.native_handle();
    uint64_t budget = kWriteTurnBytes;
    while (out_i_ < out_.size()) {
      Chunk& c = out_[out_i_];
      const uint64_t size = c.file_length > 0 ? c.file_length : c.text.size();
      if (c.done >= size) {
        ++out_i_;
        continue;
      }
      if (budget == 0) {
        asio::post(strand_, [self = shared_from_this()] { self->WriteSome(); });
        return;
      }
      const uint64_t want = std::min(size - c.done, budget);
      ssize_t n = 0;
      if (c.file_length > 0) {
        auto offset = static_cast<off_t>(c.file_offset + c.done);
        n = ::sendfile(fd, out_file_.get(), &offset, static_cast<size_t>(want));
        if (n == 0) {
          // The file ended before the length announced: the answer cannot be completed.
          Abort();
          return;
        }
      } else {
        n = ::send(fd, c.text.data() + c.done, static_cast<size_t>(want), MSG_NOSIGNAL);
      }
      if (n > 0) {
        write_since_ = SteadyClock::now();
        c.done += static_cast<uint64_t>(n);
        budget -= std::min(budget, static_cast<uint64_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        socket_.async_wait(
            Socket::wait_write,
            asio::bind_executor(strand_, [self = shared_from_this()](const asio::error_code& ec) {
              if (ec) {
                self->Abort();
              } else {
                self->WriteSome();
              }
            }));
        return;
      }
      if (errno == EPIPE) DiscardPendingSigpipe();
      Abort();
      return;
    }
    writing_ = false;
    out_.clear();
    out_file_ = UniqueFd();
    Written();
  }

  // The front slot's interim or final answer is out.
  void Written() {
    if (writing_interim_) {
      writing_interim_ = false;
    } else {
      Slot slot = std::move(pending_.front());
      pending_.pop_front();
      if (slot.dispatched) core_->FinishedOne();
      if (slot.close_after) {
        DropPending();
        Linger();
        return;
      }
      Parse();  // requests held back while the pipeline was full
      EndIfDone();
    }
    Pump();
    ReadMore();
    Rearm();
  }

  // Requests whose answers will never be written: their handlers are told, and the server
  // stops waiting for them.
  void DropPending() {
    std::vector<Context::CancelFunc> cancels;
    for (Slot& s : pending_) {
      if (!s.dispatched) continue;
      if (s.cancel) cancels.push_back(std::move(s.cancel));
      core_->FinishedOne();
    }
    pending_.clear();
    for (auto& cancel : cancels) cancel();
  }

  // The client has gone, or the connection is no use any more: close at once.
  void Abort() {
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

  // Stops sending and reads on for a moment before closing, so that the client reads our last
  // answer rather than a reset caused by the request bytes it was still sending.
  void Linger() {
    if (closed_ || lingering_) return;
    if (peer_finished_) {
      // Everything the client sent has been read: nothing can turn the answer into a reset.
      Abort();
      return;
    }
    lingering_ = true;
    input_closed_ = true;
    asio::error_code ec;
    socket_.shutdown(Socket::shutdown_send, ec);
    linger_deadline_ = SteadyClock::now() + kLingerTime;
    ReadMore();
    Rearm();
  }

  // The time at which the connection is given up unless something happens first: the linger
  // time of a closing connection; the header-read limit while a request's head is awaited and
  // the idle limit on a kept-alive connection without requests (neither while requests are
  // handled or answers written); the body-read limit while a body is read; the write limit
  // while an answer is written.
  std::optional<SteadyClock::time_point> Deadline(SteadyClock::time_point now) {
    if (lingering_) return linger_deadline_;
    std::optional<SteadyClock::time_point> want;
    auto earliest = [&want](std::optional<SteadyClock::time_point> t) {
      if (t && (!want || *t < *want)) want = t;
    };
    if (writing_) earliest(DeadlineAfter(write_since_, opts_.write_timeout));

    // A body is awaited unless the pipeline is too full to read on or the client waits for its
    // "100 Continue".
    const bool body_awaited = in_message_ && headers_done_ && !input_closed_ && !peer_finished_ &&
                              !pending_.empty() && pending_.size() < kMaxPipelined &&
                              !pending_.back().interim;
    if (body_awaited) {
      if (!body_since_) body_since_ = now;
      earliest(DeadlineAfter(*body_since_, opts_.body_read_timeout));
    } else {
      body_since_.reset();
    }

    const bool quiet = pending_.empty() && !writing_;
    bool idle = false;
    if (input_closed_ || peer_finished_ || !quiet) {
      // An answer is coming, or the connection ends after it.
    } else if (in_message_ && !headers_done_) {
      if (!header_deadline_) header_deadline_ = DeadlineAfter(now, opts_.request_read_timeout);
      earliest(header_deadline_);
    } else if (!in_message_) {
      if (first_message_) {
        earliest(header_deadline_);
      } else {
        idle = true;
        if (!idle_since_) idle_since_ = now;
        earliest(DeadlineAfter(*idle_since_, opts_.idle_timeout));
      }
    }
    if (!idle) idle_since_.reset();
    return want;
  }

  // Sets the timer to the deadline that applies now. A timer already set to fire earlier is
  // left alone: it looks again when it fires, so progress need not reset it.
  void Rearm() {
    if (closed_) return;
    const std::optional<SteadyClock::time_point> want = Deadline(SteadyClock::now());
    if (!want) {
      if (armed_) {
        armed_.reset();
        ++timer_gen_;
        timer_.cancel();
      }
      return;
    }
    if (armed_ && *armed_ <= *want) return;
    Arm(*want);
  }

  void Arm(SteadyClock::time_point at) {
    armed_ = at;
    const uint64_t gen = ++timer_gen_;
    timer_.expires_at(at);
    timer_.async_wait(
        asio::bind_executor(strand_, [self = shared_from_this(), gen](const asio::error_code& ec) {
          if (ec || gen != self->timer_gen_) return;
          self->OnTimer();
        }));
  }

  void OnTimer() {
    armed_.reset();
    if (closed_) return;
    const auto now = SteadyClock::now();
    const std::optional<SteadyClock::time_point> want = Deadline(now);
    if (!want) return;
    if (*want > now) {
      Arm(*want);  // there was progress since the timer was set
      return;
    }
    // A limit passed: close without an answer.
    Abort();
  }

  // Gives back the connection's place, once.
  void Release() {
    if (released_) return;
    released_ = true;
    core_->Closed(id_, counted_);
  }

  HttpServer::Core* const core_;  // outlives every connection
  const HttpServerOptions& opts_;
  Socket socket_;
  Strand strand_;
  asio::steady_timer timer_;
  const uint64_t id_;
  const bool counted_;
  std::string remote_;

  http_parser parser_{};
  char* const read_buf_;  // the network thread's; its bytes are taken out as soon as read
  std::string in_;        // received, not yet parsed (held back while the pipeline is full)
  size_t in_pos_ = 0;     // parsed up to here

  // The request being read.
  bool first_message_ = true;
  bool in_message_ = false;
  bool headers_done_ = false;
  int reject_status_ = 0;
  std::string target_;
  std::vector<std::pair<std::string, std::string>> fields_;
  bool last_was_value_ = true;
  size_t head_bytes_ = 0;
  HttpHeaders headers_;
  HttpRequest head_;  // once the head is complete: the request without its body
  std::string body_;

  std::deque<Slot> pending_;  // in request order
  uint64_t next_seq_ = 1;

  std::vector<Chunk> out_;
  size_t out_i_ = 0;
  UniqueFd out_file_;
  bool writing_ = false;
  bool writing_interim_ = false;

  bool reading_ = false;
  // Set while nothing is read: a full pipeline, or a client that has finished sending.
  std::shared_ptr<Connection> self_while_unread_;
  bool input_closed_ = false;   // what still arrives is read only to be discarded
  bool peer_finished_ = false;  // the client's FIN has come: nothing more arrives
  bool lingering_ = false;
  bool closed_ = false;
  bool released_ = false;

  std::optional<SteadyClock::time_point> header_deadline_;
  std::optional<SteadyClock::time_point> idle_since_;
  std::optional<SteadyClock::time_point> body_since_;  // last progress of the body being read
  SteadyClock::time_point write_since_;                // last progress of the answer being written
  SteadyClock::time_point linger_deadline_;
  std::optional<SteadyClock::time_point> armed_;
  uint64_t timer_gen_ = 0;
};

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
        const uint64_t id = next_conn_id_.fetch_add(1);
        auto conn = std::make_shared<Connection>(this, std::move(socket), id, counted,
                                                 read_bufs_[lane].get());
        {
          std::lock_guard<std::mutex> lock(mu_);
          conns_[id] = conn;
        }
        asio::post(conn->strand(), [conn, counted] { conn->Start(!counted); });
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

void HttpServer::Core::Closed(uint64_t id, bool counted) {
  if (counted) served_.fetch_sub(1);
  std::lock_guard<std::mutex> lock(mu_);
  conns_.erase(id);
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
