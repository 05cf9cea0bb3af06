// The server against clients that break the rules or stall: what RFC 9112 says to refuse, the
// time limits on a body and an answer, refusals on the head alone, requests that change state
// on one connection, and clients that half-close. Raw sockets only, so every byte is ours.
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "pkg/httpserver/http_server.h"
#include "pkg/httpserver/raw_client_test_util.h"

namespace sc {
namespace {

using http_testing::RawClient;

// A guard against hanging, not a speed requirement.
constexpr auto kPatience = std::chrono::seconds(60);

std::unique_ptr<HttpServer> StartStrictServer(HttpHandler handler, HttpServerOptions options = {}) {
  options.address = "127.0.0.1";
  auto server = std::make_unique<HttpServer>(std::move(options), std::move(handler));
  Error err = server->Start();
  EXPECT_FALSE(err) << err.message();
  return server;
}

TEST(HttpStrictTest, MalformedHeadsAreRefused400) {
  std::atomic<int> handled{0};
  auto server = StartStrictServer([&](HttpRequest& req, HttpResponder r) {
    ++handled;
    r.Send(200, req.body);
  });
  struct Case {
    std::string name;
    std::string request;
    std::string status_line;
  };
  const Case cases[] = {
      {"Content-Length beside Transfer-Encoding",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 400 "},
      {"Transfer-Encoding beside Content-Length",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 400 "},
      {"two differing Content-Lengths",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       "HTTP/1.1 400 "},
      {"blank between field name and colon",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length : 3\r\n\r\nabc", "HTTP/1.1 400 "},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", "HTTP/1.1 400 "},
      {"two Host lines", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 "},
      {"two Host lines in HTTP/1.0", "GET / HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n",
       "HTTP/1.1 400 "},
      // What stays accepted beside them.
      {"HTTP/1.0 without Host", "POST / HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.1 200 "},
      {"host in any letter case",
       "POST / HTTP/1.1\r\nhOST: t\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc",
       "HTTP/1.1 200 "},
  };
  int want_handled = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server->port());
    ASSERT_TRUE(client.connected());
    client.Send(c.request);
    bool closed = false;
    const std::string got = client.ReadToClose(&closed);
    EXPECT_TRUE(got.starts_with(c.status_line)) << got;
    EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
    EXPECT_TRUE(closed);
    if (c.status_line == "HTTP/1.1 200 ") {
      ++want_handled;
      EXPECT_TRUE(got.ends_with("\r\n\r\nabc")) << got;
    }
    EXPECT_EQ(handled.load(), want_handled);
  }
}

// A client that stops sending its body, or stops reading its answer, loses its connection once
// the limit for that side has passed; only that limit is short.
TEST(HttpStrictTest, StalledBodiesEndTheirConnection) {
  std::atomic<int> handled{0};
  HttpServerOptions options;
  options.body_read_timeout = absl::Milliseconds(300);
  auto server = StartStrictServer(
      [&](HttpRequest&, HttpResponder r) {
        ++handled;
        r.Send(200, "ok");
      },
      options);
  const std::string cases[] = {
      "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc",
      "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
      "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n",
  };
  for (const std::string& request : cases) {
    SCOPED_TRACE(request);
    RawClient client(server->port(), 60);
    ASSERT_TRUE(client.connected());
    client.Send(request);
    bool closed = false;
    EXPECT_EQ(client.ReadToClose(&closed), "");
    EXPECT_TRUE(closed) << "the server waits for the rest of the body for ever";
  }
  EXPECT_EQ(handled.load(), 0);
}

TEST(HttpStrictTest, StalledReaderEndsItsConnection) {
  constexpr size_t kAnswerBytes = size_t{64} << 20;  // more than the sockets on both sides hold
  std::promise<Context> handled;
  HttpServerOptions options;
  options.write_timeout = absl::Milliseconds(300);
  auto server = StartStrictServer(
      [&](HttpRequest& req, HttpResponder r) {
        handled.set_value(req.context);
        r.Send(200, std::string(kAnswerBytes, 'x'));
      },
      options);
  RawClient client(server->port(), 60);
  ASSERT_TRUE(client.connected());
  client.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  auto f = handled.get_future();
  ASSERT_EQ(f.wait_for(kPatience), std::future_status::ready);
  // Giving up the connection cancels the request that it still held.
  const Error waited = f.get().SleepFor(absl::Seconds(60));
  EXPECT_TRUE(waited.Is(kCanceled)) << "the server still writes to a client that reads nothing";
  bool closed = false;
  const std::string got = client.ReadToClose(&closed);
  EXPECT_TRUE(closed);
  EXPECT_LT(got.size(), kAnswerBytes);
}

// A hook that refuses requests without the right token, as the api's does: the refusal comes on
// the head alone, whatever body was announced, and the connection closes after it.
TEST(HttpStrictTest, HeadHookRefusesBeforeTheBody) {
  std::atomic<int> handled{0};
  std::mutex mu;
  std::vector<std::string> reports;
  HttpServerOptions options;
  options.on_request_head = [](HttpRequest& head, HttpResponder r) {
    if (head.headers.Has("X-Throw")) throw std::runtime_error("hook failed");
    if (head.headers.Get("Authorization") == "Bearer good") return;
    r.headers().Set("X-Refused", "yes");
    r.Send(401, "no token");
  };
  options.on_handler_error = [&](std::string_view what) {
    std::lock_guard<std::mutex> lock(mu);
    reports.emplace_back(what);
  };
  auto server = StartStrictServer(
      [&](HttpRequest& req, HttpResponder r) {
        ++handled;
        r.Send(200, req.path + ":" + std::to_string(req.body.size()));
      },
      options);

  struct Case {
    std::string name;
    std::string request;
    std::string answers;  // the answers, Date lines cut out
    int handled;
  };
  const std::string announce_10m = "Content-Length: 10485760\r\n\r\n";
  const Case cases[] = {
      {"large body announced, none sent", "POST /p HTTP/1.1\r\nHost: t\r\n" + announce_10m,
       "HTTP/1.1 401 Unauthorized\r\nX-Refused: yes\r\nContent-Length: 8\r\n"
       "Connection: close\r\n\r\nno token",
       0},
      {"no 100 Continue for a refused request",
       "POST /p HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
       "HTTP/1.1 401 Unauthorized\r\nX-Refused: yes\r\nContent-Length: 8\r\n"
       "Connection: close\r\n\r\nno token",
       0},
      {"chunked body partly sent",
       "POST /p HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
       "HTTP/1.1 401 Unauthorized\r\nX-Refused: yes\r\nContent-Length: 8\r\n"
       "Connection: close\r\n\r\nno token",
       0},
      {"behind an admitted request, and nothing after it",
       "GET /ok HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer good\r\n\r\n"
       "POST /p HTTP/1.1\r\nHost: t\r\n" +
           announce_10m,
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n/ok:0"
       "HTTP/1.1 401 Unauthorized\r\nX-Refused: yes\r\nContent-Length: 8\r\n"
       "Connection: close\r\n\r\nno token",
       1},
      {"admitted, body read",
       "POST /in HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer good\r\nContent-Length: 5\r\n"
       "Connection: close\r\n\r\nhello",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n/in:5", 1},
      {"a hook that throws lets the request go on",
       "POST /t HTTP/1.1\r\nHost: t\r\nX-Throw: 1\r\nContent-Length: 2\r\n"
       "Connection: close\r\n\r\nhi",
       "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\n/t:2", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handled = 0;
    RawClient client(server->port());
    ASSERT_TRUE(client.connected());
    client.Send(c.request);
    bool closed = false;
    std::string got = client.ReadToClose(&closed);
    EXPECT_TRUE(closed);
    // The Date lines are the only bytes that change from run to run.
    for (size_t at = got.find("Date: "); at != std::string::npos; at = got.find("Date: ")) {
      got.erase(at, got.find("\r\n", at) + 2 - at);
    }
    EXPECT_EQ(got, c.answers);
    EXPECT_EQ(handled.load(), c.handled);
  }
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("hook failed"), std::string::npos) << reports[0];
}

bool Has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Pipelined on one connection: two safe requests that run side by side, then requests that
// change state between safe ones. A request that changes state must find none of its
// connection's requests running, and none may start while it runs.
TEST(HttpStrictTest, StateChangingRequestsTakeTurns) {
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> running;
  std::vector<std::string> entered;
  std::vector<std::string> overlaps;
  std::set<std::string> heads;
  bool release = false;
  HttpServerOptions options;
  options.on_request_head = [&](HttpRequest& head, HttpResponder) {
    std::lock_guard<std::mutex> lock(mu);
    heads.insert(head.path);
    cv.notify_all();
  };
  auto server = StartStrictServer(
      [&](HttpRequest& req, HttpResponder r) {
        if (req.path == "/probe") {
          r.Send(200, "probe");
          return;
        }
        const bool safe = req.method == "GET";
        {
          std::unique_lock<std::mutex> lock(mu);
          for (const std::string& other : running) {
            const bool other_safe = other.starts_with("/s") || other.starts_with("/g");
            if (!safe || !other_safe) overlaps.push_back(req.path + " began beside " + other);
          }
          running.insert(req.path);
          entered.push_back(req.path);
          cv.notify_all();
          // The two safe ones wait for each other: they only finish side by side.
          if (req.path == "/s1") {
            cv.wait_for(lock, kPatience, [&] { return Has(entered, "/s2"); });
          } else if (req.path == "/s2") {
            cv.wait_for(lock, kPatience, [&] { return Has(entered, "/s1"); });
          } else if (req.path == "/a") {
            cv.wait_for(lock, kPatience, [&] { return release; });
          }
          running.erase(req.path);
        }
        r.Send(200, req.path + ";");
      },
      options);

  RawClient client(server->port(), 60);
  ASSERT_TRUE(client.connected());
  client.Send(
      "GET /s1 HTTP/1.1\r\nHost: t\r\n\r\n"
      "GET /s2 HTTP/1.1\r\nHost: t\r\n\r\n"
      "POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\n\r\nx"
      "GET /g1 HTTP/1.1\r\nHost: t\r\n\r\n"
      "DELETE /c HTTP/1.1\r\nHost: t\r\n\r\n"
      "GET /g2 HTTP/1.1\r\nHost: t\r\n\r\n");
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(
        cv.wait_for(lock, kPatience, [&] { return Has(entered, "/a") && heads.contains("/g2"); }));
  }
  // Every request of the pipeline has been read while /a runs. A job handed to the handler pool
  // starts at once, so a request wrongly started beside /a would be running by the time a
  // request on another connection has gone through the pool.
  {
    RawClient probe(server->port());
    probe.Send("GET /probe HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    bool closed = false;
    EXPECT_TRUE(probe.ReadToClose(&closed).ends_with("probe"));
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  const std::string got = client.ReadUntil("/g2;");
  size_t at = 0;
  for (const std::string path : {"/s1", "/s2", "/a", "/g1", "/c", "/g2"}) {
    const size_t found = got.find("\r\n\r\n" + path + ";", at);
    ASSERT_NE(found, std::string::npos) << path << " missing or out of order: " << got;
    at = found;
  }
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_TRUE(overlaps.empty()) << overlaps.front();
  const std::vector<std::string> after_s = {"/a", "/g1", "/c", "/g2"};
  ASSERT_EQ(entered.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(entered.begin() + 2, entered.end()), after_s);
}

// A client that sends its requests and then its FIN (`nc -N`) still reads their answers, even
// ones that come after the FIN; a request the FIN cut short is answered 400.
TEST(HttpStrictTest, HalfClosedClientsGetTheirAnswers) {
  auto server = StartStrictServer([](HttpRequest& req, HttpResponder r) {
    if (req.path == "/wait") {
      // The FIN cancels the request's context: the answer comes after it.
      const Error err = req.context.SleepFor(absl::Seconds(60));
      r.Send(200, err.Is(kCanceled) ? "after the FIN" : "never cancelled");
      return;
    }
    r.Send(200, "echo:" + req.body);
  });
  struct Case {
    std::string name;
    std::string request;
    std::vector<std::string> bodies;  // in order; "" for an answer without one
    std::string status_line;
  };
  const Case cases[] = {
      {"one request", "GET /wait HTTP/1.1\r\nHost: t\r\n\r\n", {"after the FIN"}, "HTTP/1.1 200 "},
      {"one request that closes",
       "GET /wait HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
       {"after the FIN"},
       "HTTP/1.1 200 "},
      {"a pipeline",
       "GET /wait HTTP/1.1\r\nHost: t\r\n\r\n"
       "POST /e HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc",
       {"after the FIN", "echo:abc"},
       "HTTP/1.1 200 "},
      {"a request cut short",
       "POST /e HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc",
       {"400 Bad Request"},
       "HTTP/1.1 400 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server->port(), 60);
    ASSERT_TRUE(client.connected());
    client.Send(c.request);
    client.FinishSending();
    bool closed = false;
    const std::string got = client.ReadToClose(&closed);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(got.starts_with(c.status_line)) << got;
    size_t at = 0;
    for (const std::string& body : c.bodies) {
      const size_t found = got.find("\r\n\r\n" + body, at);
      ASSERT_NE(found, std::string::npos) << body << " missing: " << got;
      at = found + 4 + body.size();
    }
    EXPECT_EQ(at, got.size()) << got;
  }
  EXPECT_FALSE(server->Shutdown(absl::Seconds(5)));
}

// The server's own end of the connection from `client`, found among this process's descriptors.
int ServerSideOf(const RawClient& client, uint16_t server_port) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* e = ::readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t local_len = sizeof(local);
    socklen_t peer_len = sizeof(peer);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
        local.sin_family != AF_INET) {
      continue;
    }
    if (ntohs(local.sin_port) == server_port && ntohs(peer.sin_port) == client.LocalPort()) {
      found = fd;
    }
  }
  ::closedir(dir);
  return found;
}

TEST(HttpStrictTest, AcceptedConnectionsUseTcpKeepalive) {
  struct Case {
    std::string name;
    absl::Duration idle;
    int keepalive;
    int probe_after;  // seconds; not looked at without keepalive
  };
  const Case cases[] = {
      {"default", HttpServerOptions().tcp_keepalive_idle, 1, 60},
      {"set", absl::Seconds(25), 1, 25},
      {"off", absl::InfiniteDuration(), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServerOptions options;
    options.tcp_keepalive_idle = c.idle;
    auto server =
        StartStrictServer([](HttpRequest&, HttpResponder r) { r.Send(200, "ok"); }, options);
    RawClient client(server->port());
    ASSERT_TRUE(client.connected());
    // Answered: the server has set its socket up.
    client.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(client.ReadUntil("\r\n\r\nok").starts_with("HTTP/1.1 200 OK\r\n"));
    const int fd = ServerSideOf(client, server->port());
    ASSERT_GE(fd, 0);
    int on = -1;
    socklen_t len = sizeof(on);
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len), 0);
    EXPECT_EQ(on, c.keepalive);
    if (c.keepalive == 0) continue;
    int idle = -1;
    len = sizeof(idle);
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len), 0);
    EXPECT_EQ(idle, c.probe_after);
  }
}

}  // namespace
}  // namespace sc
