// Answering one request: `HttpResponder` is the handle a handler completes, exactly once and
// from any thread, with a status and body or with a file.
//
// Thread-safety: `Send` and `SendFile` may race from several threads; the first call wins and
// the others return false. `headers()` is a plain list: fill it from one thread before the answer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/httpserver/http_message.h"

namespace sc {

// An open file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The answer as it goes to the wire: status, header fields (without Content-Length, Date and
// Connection, which the writer adds), the Content-Length to announce, then the body.
struct HttpAnswer {
  // One piece of the body: literal text, or (when `file_length` is not 0) that many bytes of
  // `file` from `file_offset`, which the writer sends straight from the file.
  struct Piece {
    std::string text;
    uint64_t file_offset = 0;
    uint64_t file_length = 0;
  };

  int status = 200;
  HttpHeaders headers;
  std::optional<uint64_t> content_length;  // absent for 1xx, 204 and 304
  // The body in order. A whole file or one range is one span; several ranges alternate part
  // headers and spans, so no range is ever held in memory.
  std::vector<Piece> body;
  UniqueFd file;  // the file that the spans of `body` refer to
};

// The shared state of one request's answer. The server and the test recorder derive from it and
// deliver the finished answer their own way.
class HttpExchange {
 public:
  explicit HttpExchange(HttpRequest request) : request_(std::move(request)) {}
  virtual ~HttpExchange() = default;
  HttpExchange(const HttpExchange&) = delete;
  HttpExchange& operator=(const HttpExchange&) = delete;

  HttpRequest& request() { return request_; }
  HttpHeaders& headers() { return headers_; }

  bool Send(int status, std::string body);
  bool SendFile(const std::string& path);

  bool answered() const { return answered_.load(std::memory_order_acquire); }
  int status() const { return status_.load(std::memory_order_acquire); }

 protected:
  // Receives the answer, once. For HEAD requests the body is already removed.
  virtual void Deliver(HttpAnswer answer) = 0;

 private:
  bool Claim() { return !answered_.exchange(true, std::memory_order_acq_rel); }
  void Finish(HttpAnswer answer);

  HttpRequest request_;
  HttpHeaders headers_;
  std::atomic<bool> answered_{false};
  std::atomic<int> status_{0};
};

// The handle through which a handler answers. Copies share one answer; the request stays valid
// while any copy lives. Completing it after the client went away is harmless: the answer is
// dropped.
class HttpResponder {
 public:
  explicit HttpResponder(std::shared_ptr<HttpExchange> exchange) : ex_(std::move(exchange)) {}

  const HttpRequest& request() const { return ex_->request(); }
  // Header fields of the answer, used by both Send and SendFile (CORS fields,
  // Content-Disposition, an ETag for conditional file requests, a Content-Type).
  HttpHeaders& headers() { return ex_->headers(); }

  // Answers with a status and a body. Content-Length, Date and Connection are set by the server
  // (fields of those names in headers() are ignored). A status below 200 or above 999 is
  // answered as 500. Returns false when the request was answered already.
  bool Send(int status, std::string body = {}) { return ex_->Send(status, std::move(body)); }

  // Answers with a file the way Go's http.ServeFile does: Last-Modified, Accept-Ranges,
  // Content-Type by extension unless headers() has one, Content-Length, byte ranges (206,
  // multipart/byteranges, 416) and the conditional request fields (304, 412); the file's bytes
  // go out with sendfile. A file that cannot be opened answers 404 "404 page not found",
  // 403 "403 Forbidden" or 500 "500 Internal Server Error" in plain text. Returns false when
  // the request was answered already.
  bool SendFile(const std::string& path) { return ex_->SendFile(path); }

  bool answered() const { return ex_->answered(); }
  // The status sent, or 0 while unanswered.
  int status() const { return ex_->status(); }

 private:
  std::shared_ptr<HttpExchange> ex_;
};

// Records the answer given to one request, for tests of handlers without a server. The file of a
// file answer is read into `body`.
class HttpRecorder {
 public:
  explicit HttpRecorder(HttpRequest request);

  HttpResponder responder() const;

  bool answered() const;
  int status() const;
  // The answer's header fields, including Content-Length when the answer has one.
  const HttpHeaders& headers() const;
  const std::string& body() const;

 private:
  class Exchange;
  std::shared_ptr<Exchange> ex_;
};

}  // namespace sc
