// A small HTTP/1.1 server: one handler function for every request, handlers run off the network
// threads on a pool of reusable threads (elastic, or with a bound and a queue), answers may come
// from any thread. An optional inline hook answers what needs no waiting (answers from memory) on
// the network thread itself. A request announcing `Expect: 100-continue` gets its "100 Continue"
// before its body is read; a hook may refuse a request on its head alone, before any of its body
// is read.
//
// Requests of one connection are answered in their order. Requests that may change state
// (anything but GET, HEAD and OPTIONS) are handled one at a time on their connection: such a
// request reaches the handler once every earlier request of its connection has been answered,
// and later ones wait for its answer. Safe requests of a connection may be handled side by side.
//
// A client that half-closes its connection after its requests (shutdown(SHUT_WR)) still gets
// their answers; their contexts are cancelled at its FIN all the same, since that is also how
// a client that closes altogether looks.
//
// Thread-safety: Start, Shutdown and Wait may be called from any thread; the handler is called
// concurrently for concurrent requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "pkg/errors/errors.h"
#include "pkg/httpserver/http_message.h"
#include "pkg/httpserver/responder.h"

namespace sc {

class WorkPool;

struct HttpServerOptions {
  // Address to listen on, an IP literal ("127.0.0.1", "::1"). Empty listens on every interface,
  // IPv6 and IPv4 alike where the system allows it, IPv4 only otherwise.
  std::string address;
  // 0 lets the system choose; port() tells the chosen one after Start.
  uint16_t port = 0;
  // Threads doing network I/O, each with the connections dealt to it. Handlers never run on them
  // (only the inline hook does), so one or two are plenty.
  size_t io_threads = 1;
  // Time allowed to receive a request's header block (the header-read limit), counted from the
  // connection's start for its first request and from the first byte of each later one (for a
  // request sent while earlier ones on its connection are unanswered: from when they are). When
  // it passes, the connection is closed without an answer. Infinite means no limit.
  absl::Duration request_read_timeout = absl::Seconds(60);
  // How long the reading of a request's body may go without receiving a byte (not counting a
  // pipeline too full to read on, nor the wait for a due "100 Continue"). When it passes, the
  // connection is closed without an answer. Infinite means no limit.
  absl::Duration body_read_timeout = absl::Seconds(60);
  // How long the writing of an answer may go without the client taking a byte. When it passes,
  // the connection is closed. The time a handler takes is not counted, so a long manual run
  // still answers. Infinite means no limit.
  absl::Duration write_timeout = absl::Seconds(60);
  // How long a kept-alive connection may wait for its next request; then it is closed. Infinite
  // means no limit.
  absl::Duration idle_timeout = absl::Minutes(3);
  // Accepted connections use TCP keepalive, its first probe after this much silence (then
  // probes every 10 s, giving up after 6), so that a peer that vanished without a FIN or a reset
  // does not hold its connection forever. Infinite turns keepalive off.
  absl::Duration tcp_keepalive_idle = absl::Seconds(60);
  // Connections served at once. A connection beyond them is answered 503 at once and closed.
  size_t max_connections = 1024;
  // Connections served at once from one client address (IPv4-mapped IPv6 addresses count as
  // their IPv4 ones), so that one client cannot hold every place. A connection beyond them is
  // answered 429 at once and closed. 0: no cap but `max_connections`.
  size_t max_connections_per_client = 0;
  // Largest request body accepted; a larger one is answered 413 and its connection closed
  // (without reading the body when its length is announced).
  uint64_t max_body_bytes = uint64_t{16} << 20;
  // Largest request head: the request target and the header fields together. A larger head is
  // answered 431 (414 when the target alone is too long) and its connection closed. The HTTP
  // parser refuses heads over 80 KiB whatever this says.
  size_t max_header_bytes = size_t{64} << 10;
  // Most header fields in one request; more are answered 431 and the connection closed.
  size_t max_header_fields = 100;
  // Threads of the handler pool that stay idle this long end.
  absl::Duration handler_thread_idle_timeout = absl::Seconds(60);
  // Most handler threads at once; a request that finds them all busy waits for one, in the
  // order requests arrive. 0: no bound, every request gets a thread at once.
  size_t max_handler_threads = 0;
  // Called on a network thread with each request's head (everything but the body; its context
  // is never cancelled) as soon as the head is complete and has passed the server's own checks,
  // before its "100 Continue" and before any of its body is read. Answering through the
  // responder refuses the request: that answer is written in its turn, the request's body is
  // never read, nothing reaches the handler and the connection closes after the answer.
  // Leaving the responder unanswered lets the request go on. It must answer before it returns
  // if at all, and must be quick and never block: it holds up every connection of its network
  // thread. Exceptions from it are reported (on_handler_error) and let the request go on.
  std::function<void(HttpRequest& head, HttpResponder responder)> on_request_head;
  // Called on a network thread with each complete request before it goes to the handler pool.
  // Returning true takes the request: it is answered through the responder (before or after the
  // hook returns, from any thread) and never reaches the handler. Returning false sends it on
  // to the handler as usual. For what is answered from memory, so that such a request costs no
  // hand-over to a pool thread and back; like on_request_head it must be quick and never block,
  // since it holds up every connection of its network thread. An exception from it is reported
  // (on_handler_error) and answers 500.
  std::function<bool(HttpRequest& request, HttpResponder& responder)> on_request_inline;
  // Told when an exception escapes the handler (the request is then answered 500 with an empty
  // body if nothing was sent) or when a request's last responder is released unanswered (it is
  // then answered 500). Called on the thread where that happened; exceptions from it are
  // swallowed.
  std::function<void(std::string_view what)> on_handler_error;
};

// Called once per request on a pool thread. The handler may answer before returning or keep a
// copy of the responder and answer later from any thread.
using HttpHandler = std::function<void(HttpRequest& request, HttpResponder responder)>;

class HttpServer {
 public:
  HttpServer(const HttpServerOptions& options, HttpHandler handler);
  // Shuts down (allowing 5 s for answers in flight) if still running, then waits for handlers
  // that are still running to return; the contexts of requests still unanswered are cancelled
  // by then, so handlers that watch them return promptly.
  ~HttpServer();  // NOLINT(bugprone-exception-escape): see the definition

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds, listens and starts serving; returns at once. An address that cannot be bound (a port
  // in use) gives an error such as "listen tcp 127.0.0.1:8080: bind: Address already in use".
  // A server starts at most once.
  [[nodiscard]] Error Start();

  // The bound port once Start has succeeded, 0 before.
  uint16_t port() const;

  // Stops accepting connections, waits until every request received so far has been answered
  // and its answer written (or the timeout passes), then closes all connections and cancels the
  // contexts of requests still unanswered. Returns kDeadlineExceeded when the timeout cut the
  // wait short. Does nothing when the server is not running.
  [[nodiscard]] Error Shutdown(absl::Duration timeout);

  // Blocks until the server has been shut down (returns at once if it never started).
  void Wait();

  // Threads of the handler pool alive now, and requests waiting for one (always 0 without
  // max_handler_threads). For diagnostics, metrics and tests.
  size_t handler_threads() const;
  size_t handlers_waiting() const;

  class Core;  // the network side, private to the implementation

 private:
  std::shared_ptr<Core> core_;
  // Owned here rather than by the core: the last reference to the core may be dropped on a pool
  // thread, which must not be the one to wait for the pool.
  std::unique_ptr<WorkPool> pool_;
};

}  // namespace sc
