/*
 * Answers console paths from an in-memory file table and leaves the rest of the traffic to the
 * wrapped handler. WithConsole chooses by path, and ServeConsole then settles the redirect, the
 * method, the file lookup and the cache check in that order, returning at the first that decides
 * the answer. Headers are set on the responder before Send, and no state is kept between requests.
 */
#include "internal/console/console.h"

#include <utility>

namespace sc::console {
namespace {

// The trailing slash keeps a path such as "/consoles" out of the console.
constexpr std::string_view kPrefix = "/console/";
constexpr char kPlainText[] = "text/plain; charset=utf-8";

void SetPolicy(HttpHeaders& headers) {
  headers.Set("Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'");
  headers.Set("X-Content-Type-Options", "nosniff");
  headers.Set("Referrer-Policy", "no-referrer");
}

// Whether an If-None-Match field value names `etag` (or is "*"), compared weakly as RFC 9110
// says for this field.
bool NoneMatch(std::string_view field, std::string_view etag) {
  while (!field.empty()) {
    const size_t comma = field.find(',');
    std::string_view tag = field.substr(0, comma);
    // The last tag needs its own case: npos + 1 wraps to 0, which would leave the field whole and
    // the loop endless.
    field = comma == std::string_view::npos ? std::string_view() : field.substr(comma + 1);
    while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.remove_prefix(1);
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
    // Dropping the weak mark lets W/"a" match "a".
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == "*" || tag == etag) return true;
  }
  return false;
}

}  // namespace

const EmbeddedFile* FindFile(std::string_view name) {
  if (name.empty()) name = "index.html";
  for (const EmbeddedFile& f : EmbeddedFiles()) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

bool IsConsolePath(std::string_view path) {
  return path == "/console" || path.starts_with(kPrefix);
}

void ServeConsole(const HttpRequest& request, HttpResponder& responder) {
  HttpHeaders& h = responder.headers();
  SetPolicy(h);
  if (request.path == "/console") {
    std::string location(kPrefix);
    if (!request.raw_query.empty()) location += "?" + request.raw_query;
    h.Set("Location", location);
    // 307 makes the client repeat its method, so a redirected POST still meets the 405 below.
    responder.Send(request.method == "GET" || request.method == "HEAD" ? 301 : 307);
    return;
  }
  if (request.method != "GET" && request.method != "HEAD") {
    h.Set("Allow", "GET, HEAD");
    h.Set("Content-Type", kPlainText);
    responder.Send(405, "405 method not allowed");
    return;
  }
  // Requires a path that passed IsConsolePath, since substr throws on one shorter than the prefix;
  // "/console/app.js" gives "app.js".
  const EmbeddedFile* file = FindFile(request.path.substr(kPrefix.size()));
  if (file == nullptr) {
    h.Set("Content-Type", kPlainText);
    responder.Send(404, "404 page not found");
    return;
  }
  // Set ahead of the tag check so that a 304 carries both caching headers too.
  h.Set("ETag", std::string(file->etag));
  h.Set("Cache-Control", "no-cache");
  if (std::string_view inm = request.headers.Get("If-None-Match");
      !inm.empty() && NoneMatch(inm, file->etag)) {
    responder.Send(304);
    return;
  }
  h.Set("Content-Type", std::string(file->content_type));
  responder.Send(200, std::string(file->body));
}

HttpHandler WithConsole(HttpHandler next) {
  return [next = std::move(next)](HttpRequest& request, HttpResponder responder) {
    if (IsConsolePath(request.path)) {
      ServeConsole(request, responder);
      return;
    }
    next(request, std::move(responder));
  };
}

}  // namespace sc::console
