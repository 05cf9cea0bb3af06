#include "internal/api/router/router.h"

#include <any>
#include <exception>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "internal/api/router/audit.h"
#include "internal/api/router/endpoints.h"
#include "internal/api/router/routes.h"

namespace sc::router {

namespace {

constexpr char kPlainText[] = "text/plain; charset=utf-8";
constexpr std::string_view kMetricsPath = "/metrics";

// The client's address without its port.
std::string_view ClientIP(std::string_view remote) {
  const size_t colon = remote.rfind(':');
  if (colon == std::string_view::npos) return remote;
  std::string_view host = remote.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

// Whether the pipeline checks the token of a request that reached `match`; else it answers the
// request before (OPTIONS, no route) or the route is open.
bool NeedsToken(std::string_view method, const std::optional<RouteMatch>& match) {
  return match.has_value() && method != "OPTIONS" && !match->route->open;
}

void Deliver(const Answer& a, HttpResponder& responder) {
  if (!a.file.empty()) {
    responder.headers().Set("Content-Disposition",
                            absl::StrCat("attachment; filename=\"", a.attachment_name, "\""));
    responder.SendFile(a.file);
    return;
  }
  responder.headers().Set("Content-Type", a.content_type);
  if (a.retry_after_seconds > 0) {
    responder.headers().Set("Retry-After", std::to_string(a.retry_after_seconds));
  }
  responder.Send(a.status, a.body);
}

// The address of "ip:port" or "[ip6]:port", without the port.
std::string ClientAddress(std::string_view remote) {
  if (remote.starts_with('[')) {
    const size_t end = remote.find(']');
    return std::string(remote.substr(1, end == std::string_view::npos ? end : end - 1));
  }
  return std::string(remote.substr(0, remote.rfind(':')));
}

// The CORS headers with `origin` allowed (none: no origin named), and "Vary: Origin" when the
// answer depends on the request's origin.
HttpHeaders::Block CORSBlock(std::optional<std::string_view> origin, bool vary) {
  std::vector<HttpHeaders::Field> fields;
  if (origin) fields.push_back({"Access-Control-Allow-Origin", std::string(*origin)});
  fields.push_back({"Access-Control-Allow-Headers", "Content-Type, Authorization"});
  fields.push_back({"Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS"});
  fields.push_back({"Access-Control-Expose-Headers", "Content-Length, Content-Type"});
  if (vary) fields.push_back({"Vary", "Origin"});
  return HttpHeaders::Block(std::move(fields));
}

// Text made safe inside an HTML attribute: the redirect's body repeats the target, whose query
// the client chose.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The deps with what the router works out once from them.
RouterDeps WithPrepared(RouterDeps deps) {
  if (deps.registry && !deps.handler_list_body) {
    deps.handler_list_body = std::make_shared<const std::string>(HandlerListBody(*deps.registry));
  }
  if (!deps.manual_run) {
    executor::RecordedRunOptions run;
    run.trigger = model::TriggerKind::kManual;
    run.runner_id = deps.runner_id;
    run.clock = deps.clock;
    run.log_dir = deps.log_dir;
    // The run happened, so its outcome is recorded even when the client has gone away (or a
    // proxy gave up on the request): the writes get deadlines of their own, which the request's
    // cancellation does not cut.
    run.detach_outcome = true;
    run.limits = deps.run_limits;
    run.runs = deps.runs;
    run.overlap.runner_gone = deps.runner_gone;
    run.before_outcome = deps.before_outcome;
    deps.manual_run = std::make_shared<const executor::RecordedRun>(
        deps.executor, deps.execution_store, deps.job_config_store, std::move(run));
  }
  if (!deps.login_throttle) deps.login_throttle = std::make_shared<auth::LoginThrottle>();
  if (!deps.detached_runs) deps.detached_runs = std::make_shared<const executor::DetachedRuns>();
  return deps;
}

}  // namespace

Router::Router(RouterDeps deps) : deps_(WithPrepared(std::move(deps))) {
  for (const std::string& origin : deps_.cors_origins) {
    cors_allowed_.emplace(origin, CORSBlock(origin, true));
  }
  if (!cors_allowed_.empty()) {
    cors_refused_ = std::make_unique<const HttpHeaders::Block>(CORSBlock(std::nullopt, true));
  }
}

void Router::SetCORS(const HttpRequest& request, HttpHeaders& headers) const {
  // Laid out once, and carried by every answer without a copy.
  static const HttpHeaders::Block kEveryOrigin = CORSBlock("*", false);
  if (cors_allowed_.empty()) {
    headers.SetBlock(&kEveryOrigin);
    return;
  }
  auto it = cors_allowed_.find(request.headers.Get("Origin"));
  headers.SetBlock(it != cors_allowed_.end() ? &it->second : cors_refused_.get());
}

std::shared_ptr<const Router> NewRouter(RouterDeps deps) {
  return std::make_shared<const Router>(std::move(deps));
}

HttpHandler Router::Handler() const {
  return [self = shared_from_this()](HttpRequest& request, HttpResponder responder) {
    self->Handle(request, std::move(responder));
  };
}

std::function<void(HttpRequest&, HttpResponder)> Router::HeadHook() const {
  return [self = shared_from_this()](HttpRequest& head, HttpResponder responder) {
    self->Screen(head, std::move(responder));
  };
}

void Router::Handle(HttpRequest& request, HttpResponder responder) const {
  const auto began = deps_.monotonic();
  std::string_view route = "none";
  const bool pipeline = Serve(request, responder, route, /*admitted=*/nullptr);
  Record(request, responder, route, began, pipeline);
}

std::function<bool(HttpRequest&, HttpResponder&)> Router::InlineHook() const {
  return [self = shared_from_this()](HttpRequest& request, HttpResponder& responder) {
    return self->ServeInline(request, responder);
  };
}

bool Router::ServeInline(HttpRequest& request, HttpResponder& responder) const {
  const auto began = deps_.monotonic();
  std::optional<auth::Claims> admitted;
  if (std::optional<std::string> path = UnescapePath(request.path)) {
    std::optional<RouteMatch> match = MatchRoute(request.method, *path);
    if (match.has_value() && request.method != "OPTIONS") {
      if (!match->route->from_memory) return false;
      if (NeedsToken(request.method, match)) {
        // Only a check that the kept account state decides needs no store; the head hook has
        // checked the token itself.
        auto* claims = std::any_cast<auth::Claims>(&request.screened);
        if (claims == nullptr || !deps_.access) return false;
        if (!deps_.access->AcceptsFromKept(*claims)) {
          return AwaitAccount(request, responder, *claims, match->route->path, began);
        }
        admitted = *claims;
      }
    }
  }
  std::string_view route = "none";
  const bool pipeline = Serve(request, responder, route, admitted ? &*admitted : nullptr);
  Record(request, responder, route, began, pipeline);
  return true;
}

bool Router::AwaitAccount(HttpRequest& request, const HttpResponder& responder,
                          const auth::Claims& claims, std::string_view route,
                          std::chrono::steady_clock::time_point began) const {
  // The responder holds the exchange, and the exchange the request.
  HttpRequest* waiting = &request;
  return deps_.access->AfterLoad(
      claims.subject, [self = shared_from_this(), waiting, responder = HttpResponder(responder),
                       route, began](const Error& failed) mutable {
        if (failed) {
          // What a check that waited for this load answers; trying again here would hold the
          // loading thread once for every waiting request.
          self->SetCORS(*waiting, responder.headers());
          Deliver(ErrorAnswer(500, failed.Wrap("check account")), responder);
          self->Record(*waiting, responder, route, began, true);
          return;
        }
        if (!self->ServeInline(*waiting, responder)) self->Handle(*waiting, std::move(responder));
      });
}

void Router::Screen(HttpRequest& head, HttpResponder responder) const {
  const auto began = deps_.monotonic();
  std::optional<std::string> path = UnescapePath(head.path);
  if (!path.has_value()) return;
  std::optional<RouteMatch> match = MatchRoute(head.method, *path);
  if (!NeedsToken(head.method, match)) return;
  Answer refused;
  if (Admit(head, refused, /*token_only=*/true, nullptr)) return;
  SetCORS(head, responder.headers());
  Deliver(refused, responder);
  Record(head, responder, match->route->path, began, true);
}

void Router::Record(const HttpRequest& request, const HttpResponder& responder,
                    std::string_view route, std::chrono::steady_clock::time_point began,
                    bool pipeline) const {
  if (!responder.answered()) return;
  const absl::Duration took = absl::FromChrono(deps_.monotonic() - began);
  if (deps_.metrics) deps_.metrics->Request(route, request.method, responder.status(), took);
  if (pipeline) AccessLog(request, responder, took);
}

bool Router::Serve(HttpRequest& request, HttpResponder& responder, std::string_view& route,
                   const auth::Claims* admitted) const {
  std::optional<std::string> path = UnescapePath(request.path);
  if (!path.has_value()) {
    responder.headers().Set("Content-Type", kPlainText);
    responder.Send(400, "400 Bad Request");
    return false;
  }

  std::optional<RouteMatch> match = MatchRoute(request.method, *path);
  if (!match.has_value()) {
    // A redirect is answered before the pipeline proper, without the CORS headers.
    if (std::optional<std::string> target = TrailingSlashTarget(request.method, *path)) {
      std::string location = EscapePath(*target);
      if (!request.raw_query.empty()) absl::StrAppend(&location, "?", request.raw_query);
      const bool get = request.method == "GET" || request.method == "HEAD";
      responder.headers().Set("Location", location);
      std::string body;
      if (get) {
        responder.headers().Set("Content-Type", "text/html; charset=utf-8");
        body = absl::StrCat("<a href=\"", HtmlEscape(location), "\">Moved Permanently</a>.\n\n");
      }
      responder.Send(get ? 301 : 307, std::move(body));
      return false;
    }
  }

  SetCORS(request, responder.headers());
  if (request.method == "OPTIONS") {
    responder.Send(204);
    return true;
  }
  if (!match.has_value()) {
    if (deps_.metrics && request.method == "GET" && *path == kMetricsPath) {
      // Counts and timings only, so it needs no token: a scraper has none.
      route = kMetricsPath;
      responder.headers().Set("Content-Type", std::string(metrics::kContentType));
      responder.Send(200, deps_.metrics->registry().Expose());
      return true;
    }
    responder.headers().Set("Content-Type", kPlainText);
    responder.Send(404, "404 page not found");
    return true;
  }
  route = match->route->path;

  try {
    Call call;
    if (NeedsToken(request.method, match)) {
      auth::Claims claims;
      if (admitted != nullptr) {
        claims = *admitted;
      } else if (Answer refused; !Admit(request, refused, /*token_only=*/false, &claims)) {
        Deliver(refused, responder);
        return true;
      }
      call.caller = Caller{claims.subject, claims.account, claims.role};
      if (!MayCall(*match->route, match->id, call.caller)) {
        Deliver(ErrorAnswer(403, absl::StrFormat("forbidden: role %s may not %s %s",
                                                 auth::RoleName(claims.role), request.method,
                                                 match->route->path)),
                responder);
        return true;
      }
    }
    call.ctx = request.context;
    call.id = match->id;
    call.body = request.body;
    call.query = request.Query();
    call.times.local = deps_.zone;
    call.times.request_mark = model::ObjectID::New();
    call.client = ClientAddress(request.remote_address);
    Deliver(CallAudited(deps_, *match->route, call), responder);
  } catch (const std::exception& e) {
    if (deps_.logger) deps_.logger->Error("panic recovered", {{"error", e.what()}});
    responder.headers().Del("Content-Type");
    responder.headers().Del("Content-Disposition");
    responder.Send(500);
  } catch (...) {
    if (deps_.logger) deps_.logger->Error("panic recovered", {{"error", "unknown exception"}});
    responder.headers().Del("Content-Type");
    responder.headers().Del("Content-Disposition");
    responder.Send(500);
  }
  return true;
}

bool Router::Admit(HttpRequest& request, Answer& refused, bool token_only,
                   auth::Claims* admitted) const {
  if (!deps_.access) {
    refused = ErrorAnswer(401, auth::kErrNoToken);
    return false;
  }
  Result<auth::Claims> claims = auth::kErrNoToken;
  if (const auto* screened = std::any_cast<auth::Claims>(&request.screened); screened != nullptr) {
    // The head hook checked this very request's token: only the account is left to check.
    claims = deps_.access->CheckAccount(request.context, *screened);
  } else {
    claims = deps_.access->CheckToken(request.headers.Get("Authorization"));
    if (claims.ok() && token_only) {
      // Kept for the check of the rest, which then needs no second look at the token.
      request.screened = *claims;
      return true;
    }
    if (claims.ok()) claims = deps_.access->CheckAccount(request.context, std::move(*claims));
  }
  if (claims.ok()) {
    if (admitted != nullptr) *admitted = std::move(*claims);
    return true;
  }
  // A refusal is the caller's fault; a failed account lookup is the server's.
  refused = ErrorAnswer(claims.error().Is(auth::kErrUnauthenticated) ? 401 : 500, claims.error());
  return false;
}

void Router::AccessLog(const HttpRequest& request, const HttpResponder& responder,
                       absl::Duration latency) const {
  if (!deps_.logger) return;
  // One line per request: held for the logger's next flush, so it costs no write of its own.
  deps_.logger->Buffered(log::Level::kInfo, "http request",
                         {{"status", responder.status()},
                          {"latency", absl::FormatDuration(latency)},
                          {"client", ClientIP(request.remote_address)},
                          {"method", request.method},
                          {"path", request.path}});
}

}  // namespace sc::router
