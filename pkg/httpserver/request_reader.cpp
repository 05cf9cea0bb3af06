// Reading requests: the socket is waited on and read into the network thread's buffer, bytes go
// through http_parser one request at a time, and the limits of a request's head and body are
// checked as its pieces arrive. At the end of a head the request takes its slot among the
// answers (where its "100 Continue" or the head hook's refusal waits its turn); a request that
// breaks a limit is answered by the connection itself, which then closes.

#include <asio/bind_executor.hpp>
#include <climits>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "absl/strings/str_cat.h"
#include "pkg/httpserver/answer_head.h"
#include "pkg/httpserver/connection.h"
#include "pkg/httpserver/server_core.h"

namespace sc::httpserver::internal {

namespace {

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

}  // namespace

const http_parser_settings& Connection::Settings() {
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

int Connection::OnMessageBegin() {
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

int Connection::OnUrl(const char* at, size_t n) {
  target_.append(at, n);
  head_bytes_ += n;
  if (target_.size() > opts_.max_header_bytes) return Reject(414);
  return 0;
}

int Connection::OnHeaderField(const char* at, size_t n) {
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

int Connection::OnHeaderValue(const char* at, size_t n) {
  if (headers_done_) return 0;
  if (fields_.empty()) return Reject(400);
  last_was_value_ = true;
  fields_.back().second.append(at, n);
  head_bytes_ += n;
  if (head_bytes_ > opts_.max_header_bytes) return Reject(431);
  return 0;
}

int Connection::OnHeadersComplete() {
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

int Connection::OnBody(const char* at, size_t n) {
  if (body_.size() + n > opts_.max_body_bytes) return Reject(413);
  body_.append(at, n);
  return 0;
}

int Connection::OnMessageComplete() {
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

// The request being read as the handler sees it, without its body.
HttpRequest Connection::RequestHead() {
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
bool Connection::ScreenHead() {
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

// Stops the parser on a broken limit; Parse then answers `status`.
int Connection::Reject(int status) {
  reject_status_ = status;
  return -1;
}

void Connection::ReadMore() {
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
  auto on_read = [self = shared_from_this()](const asio::error_code& ec) { self->OnReadable(ec); };
  socket_.async_wait(Socket::wait_read, asio::bind_executor(strand_, on_read));
}

// The socket is readable (or the wait failed): reads what it holds into the thread's buffer.
void Connection::OnReadable(const asio::error_code& wait_ec) {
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

void Connection::OnRead(const asio::error_code& ec, size_t n) {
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

void Connection::Parse() {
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
void Connection::Refuse(int status) {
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

// The client has sent its last byte (a FIN). It may still read: the requests it sent are
// answered. Their contexts are cancelled all the same, since a client that closed altogether
// looks just the same from here.
void Connection::PeerFinished() {
  peer_finished_ = true;
  for (Slot& s : pending_) {
    if (s.cancel) s.cancel();
  }
  Parse();
  EndIfDone();
}

}  // namespace sc::httpserver::internal
