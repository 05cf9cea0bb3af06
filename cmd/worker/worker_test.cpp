/*
 * Tests the health endpoint at two levels. The table test calls ServeHealth directly with requests
 * it builds and reads the answer from an HttpRecorder, so routing is checked without a network.
 * The server test starts a real HttpServer from HealthServerOptions and talks to it through
 * AskOnce, which sends raw request text and returns the raw reply, or a marker in angle brackets
 * when the connection or its close failed.
 */
#include "cmd/worker/worker.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace sc::worker {
namespace {

// The path is matched exactly after percent-decoding: /health%7a decodes to /healthz and answers
// 200, while /healthz%2F gains a trailing slash and is a 404, as is the broken escape /%zz.
TEST(ServeHealthTest, Table) {
  struct Case {
    const char* method;
    const char* path;
    const char* query;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/healthz", "", 200, "ok"},
      {"GET", "/readyz", "", 200, "ok"},
      {"GET", "/readyz", "x=1", 200, "ok"},
      {"POST", "/healthz", "", 200, "ok"},
      {"HEAD", "/readyz", "", 200, ""},
      {"GET", "/health%7a", "", 200, "ok"},
      {"GET", "/", "", 404, ""},
      {"GET", "/healthz/", "", 404, ""},
      {"GET", "/healthz%2F", "", 404, ""},
      {"GET", "/HEALTHZ", "", 404, ""},
      {"GET", "/readyz/x", "", 404, ""},
      {"GET", "/healthzz", "", 404, ""},
      {"GET", "/%zz", "", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + "?" + c.query);
    HttpRequest req;
    req.method = c.method;
    req.path = c.path;
    req.raw_query = c.query;
    // The question mark is added only for a non-empty query, giving "/readyz?x=1" but plain
    // "/readyz".
    req.target = std::string(c.path) + (*c.query ? std::string("?") + c.query : "");
    req.proto = "HTTP/1.1";
    HttpRecorder rec(req);
    ServeHealth(req, rec.responder());
    ASSERT_TRUE(rec.answered());
    EXPECT_EQ(rec.status(), c.status);
    EXPECT_EQ(rec.body(), c.body);
  }
}

// One request over IPv4 or IPv6 loopback; what came back before the server closed.
std::string AskOnce(int family, uint16_t port, const std::string& request) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Bounds each recv to 60 seconds, so a server that never closes fails the test instead of
  // hanging it.
  timeval guard{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(port);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(port);
    len = sizeof *a;
  }
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
    // recv gives 0 on an orderly close and a negative value on a timeout or reset, so an empty
    // result means closed without a byte.
    if (n < 0) out += "<no close>";
  } else {
    out = "<no connection>";
  }
  ::close(fd);
  return out;
}

// The health server answers on IPv4 and IPv6 alike, and a probe that never finishes its
// request head is let go of without an answer instead of being held for ever.
TEST(HealthServerOptionsTest, EveryInterfaceAndAHeaderReadLimit) {
  HttpServer server(HealthServerOptions(0), ServeHealth);
  ASSERT_FALSE(server.Start());
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    const std::string got = AskOnce(
        family, server.port(), "GET /healthz HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\nok")) << got;
  }
  // The blank line that ends a request head is left out here, so the server's own read limit must
  // end the connection before AskOnce's does.
  EXPECT_EQ(AskOnce(AF_INET, server.port(), "GET /healthz HTTP/1.1\r\nHost: h\r\n"), "");
  EXPECT_FALSE(server.Shutdown(absl::Seconds(5)));
}

}  // namespace
}  // namespace sc::worker
