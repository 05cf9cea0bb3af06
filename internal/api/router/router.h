// The admin HTTP API: `NewRouter` turns the dependencies into the request handler that the HTTP
// server calls for every request.
//
// For every request, in this order: a path that misses a route only by a trailing slash is
// redirected (301 for GET, 307 otherwise); the CORS headers are set; OPTIONS is answered 204 on
// any path; a request that no route matches answers 404 "404 page not found" in plain text
// (there is no 405); every route but the login needs `Authorization: Bearer <token>` (else 401
// with the error envelope); the endpoint answers, and an exception escaping it answers 500 with
// an empty body. A caller whose role is below the route's least role (routes.h, `AccessOf`)
// answers 403 "forbidden: role <role> may not <method> <route>" before the endpoint is called.
// One access-log line per request answered by that pipeline: the redirects and
// the 400 for a path that cannot be decoded come before it and are not logged.
//
// With metrics (`RouterDeps::Metrics`), GET /metrics is answered like a route that needs no
// token, with the exposition in the Prometheus text format, and every answered request is
// counted by its route's pattern, method and status.
//
// The token check has a first half that reads no store (is there a well-formed token, signed
// by us and not expired?), which `Screen` applies to a request's head alone: the HTTP server
// calls it before reading the body, so a caller without a valid token never gets a body read.
// Both halves run through the same code as the pipeline's check, so a request that Screen
// refuses is one that Handle would refuse with the same answer.
//
// A Router is immutable after construction and safe for concurrent use; requests may block in
// their endpoint (a manual run lasts as long as its job) without delaying one another.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/api/router/deps.h"
#include "internal/api/router/endpoint.h"
#include "pkg/httpserver/http_server.h"

namespace sc::router {

class Router : public std::enable_shared_from_this<Router> {
 public:
  explicit Router(RouterDeps deps);

  // Serves one request and answers it before returning.
  void Handle(HttpRequest& request, HttpResponder responder) const;

  // Handle as the server's handler; the handler shares ownership of the router.
  HttpHandler Handler() const;

  // For a request's head, before its body is read: answers exactly as Handle would (status,
  // header fields, body, metrics and access log) a request that the pipeline refuses for want of
  // a valid token (none, malformed, badly signed, expired), and leaves every other request
  // unanswered for Handle. Reads no store and never blocks, so it may run on the HTTP server's
  // network threads.
  void Screen(HttpRequest& head, HttpResponder responder) const;

  // Screen as the server's head hook (HttpServerOptions::on_request_head); the hook shares
  // ownership of the router.
  std::function<void(HttpRequest&, HttpResponder)> HeadHook() const;

  // For a complete request on a network thread: serves it exactly as Handle would and returns
  // true when that needs no store (a route answered from memory whose account check the access
  // guard's kept state decides, a preflight, an unmatched request); else returns false and
  // leaves it unanswered for Handle.
  bool ServeInline(HttpRequest& request, HttpResponder& responder) const;

  // ServeInline as the server's inline hook (HttpServerOptions::on_request_inline); the hook
  // shares ownership of the router.
  std::function<bool(HttpRequest&, HttpResponder&)> InlineHook() const;

  const RouterDeps& deps() const { return deps_; }

 private:
  // Answers the request; false when that happened before the pipeline proper (a path that
  // cannot be decoded, a trailing-slash redirect).
  // `route` is set to the pattern of the route that took the request, if any. With `admitted`
  // the account check has passed already and gave these claims.
  bool Serve(HttpRequest& request, HttpResponder& responder, std::string_view& route,
             const auth::Claims* admitted) const;
  // For a request of ServeInline whose account the kept state does not decide: when a load of
  // that account is running, the request waits for it without a thread and is served on the
  // loading thread once it ends (true); else false, and the request goes to Handle.
  bool AwaitAccount(HttpRequest& request, const HttpResponder& responder,
                    const auth::Claims& claims, std::string_view route,
                    std::chrono::steady_clock::time_point began) const;
  // Whether the request carries a token that the access guard accepts (with `token_only`: one
  // that passes the guard's first half); else the answer.
  // A token that passes the first half is kept in `request.screened` for the second; the claims
  // of a token accepted in full go to `admitted` (when given), with the account's role.
  bool Admit(HttpRequest& request, Answer& refused, bool token_only, auth::Claims* admitted) const;
  // Metrics and the access log for an answered request.
  void Record(const HttpRequest& request, const HttpResponder& responder, std::string_view route,
              std::chrono::steady_clock::time_point began, bool pipeline) const;
  void AccessLog(const HttpRequest& request, const HttpResponder& responder,
                 absl::Duration latency) const;

  // The CORS headers of the answer to `request`: the four of the conventions, allowing every
  // origin; with `cors_origins`, the request's Origin when it is one of them and no
  // Access-Control-Allow-Origin otherwise, with "Vary: Origin" either way.
  void SetCORS(const HttpRequest& request, HttpHeaders& headers) const;

  const RouterDeps deps_;
  // With `cors_origins`: the headers of each allowed origin, and of every other request.
  std::map<std::string, HttpHeaders::Block, std::less<>> cors_allowed_;
  std::unique_ptr<const HttpHeaders::Block> cors_refused_;
};

std::shared_ptr<const Router> NewRouter(RouterDeps deps);

}  // namespace sc::router
