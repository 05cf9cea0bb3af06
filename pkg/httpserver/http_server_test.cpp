/*
 * Runs a real HttpServer on the loopback interface and checks what clients receive and what the
 * handler sees. Most tests start a server with a small handler, drive it through one of two
 * clients, and compare status, headers and body: Fetch goes through libcurl, one connection per
 * call, while RawClient writes exact bytes for pipelining, framing and broken requests. Handlers
 * run on the server's threads, so what they share with the test body goes through promises,
 * atomics or a mutex with a condition variable. Such state is declared before the server, so that
 * the server is destroyed first and waits for its handlers while that state still exists. Waits
 * carry limits, so that many failures show as a failed expectation instead of a hang.
 */
#include "pkg/httpserver/http_server.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pkg/errors/testing.h"
#include "pkg/httpserver/curl_test_util.h"
#include "pkg/httpserver/raw_client_test_util.h"

namespace sc {
namespace {

// libcurl's global setup has to be done once, before other threads use the library. As a
// googletest environment it runs before the first test starts a server or a client thread, and the
// cleanup runs after the last test.
class CurlEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { curl_global_init(CURL_GLOBAL_DEFAULT); }
  void TearDown() override { curl_global_cleanup(); }
};
// The registration happens while this variable is initialised, before the tests run; the variable
// has no other use. Googletest takes ownership of the environment and deletes it, so nothing here
// may do so.
[[maybe_unused]] ::testing::Environment* const kCurlEnv =
    ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

// What one Fetch brought back. Tests check `code` before the rest: when the transfer itself
// failed, `status` can still be 0 and the body empty or partial.
struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  HttpHeaders headers;
  std::string body;
};

using http_testing::CollectBody;
using http_testing::CollectHeader;

// Sends one request and blocks until its answer is complete. Each call has its own curl handle and
// therefore its own connection, which closes on return, and all of its state is local, so several
// threads may call it at once.
Reply Fetch(uint16_t port, const std::string& method, const std::string& path,
            const std::vector<std::string>& headers = {}, const std::string& body = {}) {
  Reply reply;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  // HEAD needs curl's own no-body mode: CURLOPT_CUSTOMREQUEST replaces only the method word, and
  // curl would then wait for the bytes that Content-Length announces.
  if (method == "HEAD") {
    curl_easy_setopt(h.get(), CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(h.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  // curl keeps only the pointer to the body, which is enough because `body` outlives the transfer
  // below. The explicit size lets a body contain zero bytes. With an empty body neither option is
  // set, so the request carries none.
  if (!body.empty()) {
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  // curl's own "Expect: 100-continue" is left out unless a test asks for it.
  curl_slist* list = nullptr;
  bool expect = false;
  for (const std::string& line : headers) {
    list = curl_slist_append(list, line.c_str());
    if (line.starts_with("Expect:")) expect = true;
  }
  // A header line with nothing after its colon tells curl to drop its own header of that name.
  if (!expect) list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(h.get(), CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(h.get(), CURLOPT_HEADERDATA, &reply.headers);
  // Limits the whole transfer to 20 s, so a server that never answers gives a curl error in `code`
  // rather than a hanging test.
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, 20000L);
  reply.code = curl_easy_perform(h.get());
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &reply.status);
  // curl does not copy the header list, so it may be freed only once the transfer is over.
  curl_slist_free_all(list);
  return reply;
}

using http_testing::RawClient;

// Starts a server on the loopback address unless the test names another. The port stays 0 unless
// set, so the system picks a free one and tests do not collide; callers ask port() for it. The
// checks are EXPECT and not ASSERT because ASSERT returns without a value, which a function with a
// result cannot do; a failed start is thus recorded and the server still returned.
std::unique_ptr<HttpServer> StartServer(HttpHandler handler, HttpServerOptions options = {}) {
  if (options.address.empty()) options.address = "127.0.0.1";
  auto server = std::make_unique<HttpServer>(std::move(options), std::move(handler));
  Error err = server->Start();
  EXPECT_FALSE(err) << err.message();
  EXPECT_NE(server->port(), 0);
  return server;
}

// Waits up to a minute for a future: a guard against hanging, not a speed requirement.
template <typename T>
bool Ready(std::future<T>& f) {
  // Only waits and does not take the value, so the caller can still call get() once afterwards.
  return f.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
}

// The handler copies the request into the promise before it answers, so the test can examine it
// after the handler has returned.
TEST(HttpServerTest, HandsTheWholeRequestToTheHandler) {
  std::promise<HttpRequest> seen;
  auto server = StartServer([&](HttpRequest& req, HttpResponder r) {
    seen.set_value(req);
    r.headers().Set("X-Reply", "yes");
    r.Send(201, "created:" + req.body);
  });
  // The target mixes an escaped slash, a repeated key and a plus sign, to show which parts arrive
  // raw and which decoded.
  Reply reply = Fetch(server->port(), "POST", "/admin/x%2Fy/z?a=1&b=two+words&a=3",
                      {"X-Custom: Value One", "content-type: application/json"}, "{\"k\":1}");
  ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
  EXPECT_EQ(reply.status, 201);
  EXPECT_EQ(reply.body, "created:{\"k\":1}");
  EXPECT_EQ(reply.headers.Get("x-reply"), "yes");
  // "created:" is 8 bytes and the JSON body 7, which makes 15.
  EXPECT_EQ(reply.headers.Get("Content-Length"), "15");
  EXPECT_FALSE(reply.headers.Get("Date").empty());

  auto f = seen.get_future();
  ASSERT_TRUE(Ready(f));
  HttpRequest req = f.get();
  EXPECT_EQ(req.method, "POST");
  // The path keeps %2F as it was sent: decoded, it could not be told from a real separator.
  // Decoding happens only in the query accessors below, where "two+words" becomes "two words" and
  // both values of `a` are kept in order.
  EXPECT_EQ(req.path, "/admin/x%2Fy/z");
  EXPECT_EQ(req.raw_query, "a=1&b=two+words&a=3");
  EXPECT_EQ(req.target, "/admin/x%2Fy/z?a=1&b=two+words&a=3");
  EXPECT_EQ(req.Query()["a"], (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(req.QueryValue("b"), "two words");
  EXPECT_EQ(req.proto, "HTTP/1.1");
  EXPECT_EQ(req.headers.Get("X-CUSTOM"), "Value One");
  EXPECT_EQ(req.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(req.body, "{\"k\":1}");
  EXPECT_TRUE(req.remote_address.starts_with("127.0.0.1:")) << req.remote_address;
  // The copy is read after the answer has arrived and Fetch has closed its connection, so a
  // request that completed normally must not turn up as cancelled.
  EXPECT_OK(req.context.Err());
}

TEST(HttpServerTest, KeptAliveConnectionCarriesSeveralAnswers) {
  auto server = StartServer([](HttpRequest& req, HttpResponder r) {
    if (req.path == "/empty") {
      r.Send(204);
    } else {
      r.Send(200, req.path);
    }
  });
  RawClient c(server->port());
  ASSERT_TRUE(c.connected());
  // All four requests go out before any answer is read, so the answers come back as one stream and
  // only correct framing keeps them apart.
  c.Send("GET /one HTTP/1.1\r\nHost: t\r\n\r\n");
  c.Send("HEAD /two HTTP/1.1\r\nHost: t\r\n\r\n");
  c.Send("GET /empty HTTP/1.1\r\nHost: t\r\n\r\n");
  c.Send("GET /three HTTP/1.1\r\nHost: t\r\n\r\n");
  // HEAD announces 4 bytes but sends none, 204 announces nothing: if either were framed wrongly
  // the answers after it would not line up.
  const std::string got = c.ReadUntil("\r\n\r\n/three");
  const size_t one = got.find("HTTP/1.1 200 OK\r\n");
  // Searching from one past the first match finds the second status line. If the first is missing,
  // npos + 1 wraps to 0 and this search fails as well, so the assertions below catch both.
  const size_t two = got.find("HTTP/1.1 200 OK\r\n", one + 1);
  const size_t empty = got.find("HTTP/1.1 204 No Content\r\n");
  const size_t three = got.find("HTTP/1.1 200 OK\r\n", empty);
  ASSERT_NE(one, std::string::npos) << got;
  ASSERT_NE(two, std::string::npos) << got;
  ASSERT_NE(empty, std::string::npos) << got;
  ASSERT_NE(three, std::string::npos) << got;
  EXPECT_TRUE(one < two && two < empty && empty < three) << got;
  // Everything between the HEAD answer's status line and the next one. It must announce 4 bytes,
  // the length of "/two", and yet end at the blank line.
  const std::string head_answer = got.substr(two, empty - two);
  EXPECT_NE(head_answer.find("Content-Length: 4\r\n"), std::string::npos) << head_answer;
  EXPECT_TRUE(head_answer.ends_with("\r\n\r\n")) << "HEAD answer carries a body: " << head_answer;
  const std::string empty_answer = got.substr(empty, three - empty);
  EXPECT_EQ(empty_answer.find("Content-Length"), std::string::npos) << empty_answer;
  EXPECT_TRUE(got.ends_with("\r\n\r\n/three")) << got;
}

// `mu` guards the counters, the flag and the thread list. The four slow handlers meet, hand their
// responders to threads of their own and return; those threads hold the answers back until the
// test sets `release`, after the fast request has been through.
TEST(HttpServerTest, SlowAnswersOverlapAndOthersPassMeanwhile) {
  constexpr int kSlow = 4;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  int all_met = 0;  // handlers that saw all kSlow handlers running at once
  bool release = false;
  int slow_answered = 0;
  std::vector<std::thread> answerers;

  auto server = StartServer([&](HttpRequest& req, HttpResponder r) {
    if (req.path == "/fast") {
      r.Send(200, "fast");
      return;
    }
    std::unique_lock<std::mutex> lock(mu);
    ++arrived;
    cv.notify_all();
    // Each handler blocks its thread until every slow handler is running: this only completes
    // when they run side by side.
    if (cv.wait_for(lock, std::chrono::seconds(60), [&] { return arrived >= kSlow; })) ++all_met;
    // The answer comes later, from another thread.
    answerers.emplace_back([&, r]() mutable {
      {
        std::unique_lock<std::mutex> l(mu);
        cv.wait(l, [&] { return release; });
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      {
        // Counted before the answer is sent, so the count can never lag behind an answer a client
        // already has.
        std::lock_guard<std::mutex> l(mu);
        ++slow_answered;
      }
      r.Send(200, "slow");
    });
  });

  std::vector<std::future<Reply>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(
        std::async(std::launch::async, [&] { return Fetch(server->port(), "GET", "/slow"); }));
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return arrived == kSlow; }));
  }
  // At this point four answers are outstanding and cannot be sent while `release` is false, so
  // this call returns only if the server serves others meanwhile.
  Reply fast = Fetch(server->port(), "GET", "/fast");
  EXPECT_EQ(fast.status, 200);
  EXPECT_EQ(fast.body, "fast");
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(slow_answered, 0) << "the fast request should not wait for the slow ones";
    release = true;
  }
  cv.notify_all();
  for (auto& f : slow) {
    ASSERT_TRUE(Ready(f));
    Reply reply = f.get();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "slow");
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(all_met, kSlow);
  }
  // A thread still joinable when the vector is destroyed would end the program. The list is
  // complete by now: each handler added its thread while holding `mu`, which that thread needed
  // before it could answer.
  for (auto& t : answerers) t.join();
}

// Three promises mark the handler's progress: it was entered, its sleep ended, its late answer was
// sent. The client leaves only after the first, so the request is certainly being handled when the
// connection closes.
TEST(HttpServerTest, ClientDisconnectCancelsTheRequestContext) {
  std::promise<void> entered;
  std::promise<Error> outcome;
  std::promise<bool> late_send;
  auto server = StartServer([&](HttpRequest& req, HttpResponder r) {
    if (req.path != "/slow") {
      r.Send(200, "ok");
      return;
    }
    entered.set_value();
    // The sleep ends early when the context is cancelled. Its 30 s lie below the 60 s that Ready
    // allows, so without a cancellation the test fails on the wrong outcome and not on a timeout.
    Error err = req.context.SleepFor(absl::Seconds(30));
    outcome.set_value(err);
    // Answering a request whose client has gone must be harmless.
    late_send.set_value(r.Send(200, "too late"));
  });
  RawClient c(server->port());
  ASSERT_TRUE(c.connected());
  c.Send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  auto e = entered.get_future();
  ASSERT_TRUE(Ready(e));
  c.Close();

  auto o = outcome.get_future();
  ASSERT_TRUE(Ready(o));
  const Error err = o.get();
  EXPECT_TRUE(err.Is(kCanceled)) << err.message();
  auto l = late_send.get_future();
  ASSERT_TRUE(Ready(l));
  // Send reports true although nobody is left to read the answer.
  EXPECT_TRUE(l.get());

  Reply reply = Fetch(server->port(), "GET", "/after");
  EXPECT_EQ(reply.status, 200);
  // The dropped answer counts as finished, so nothing is left for a graceful shutdown.
  Error shut = server->Shutdown(absl::Seconds(5));
  // The handled request was answered into a closed connection; if it still counted as open, this
  // shutdown would run into its 5 s limit and return an error.
  EXPECT_FALSE(shut) << shut.message();
}

// One server goes through all cases in turn, so each case also shows that the failure before it
// did no lasting harm.
TEST(HttpServerTest, HandlerFailuresAnswer500AndServingGoesOn) {
  std::mutex mu;
  std::condition_variable reported;
  std::vector<std::string> reports;
  HttpServerOptions options;
  // This runs on whichever thread the failure happened, hence the lock, and the notification wakes
  // the test when a report comes later than the answer.
  options.on_handler_error = [&](std::string_view what) {
    std::lock_guard<std::mutex> lock(mu);
    reports.emplace_back(what);
    reported.notify_all();
  };
  auto server = StartServer(
      [](HttpRequest& req, HttpResponder r) {
        r.headers().Set("X-Before", "1");
        if (req.path == "/throw") throw std::runtime_error("boom");
        // An int is not a std::exception and has no message to pass on, so the report is expected
        // to say "unknown exception" instead.
        if (req.path == "/throw-int") throw 7;
        if (req.path == "/drop") return;  // neither answers nor keeps the responder
        if (req.path == "/answered-then-throw") {
          // The answer is already given when the exception escapes: the client keeps its 202, and
          // the exception is only reported.
          r.Send(202, "kept");
          throw std::runtime_error("after answer");
        }
        r.Send(200, "ok");
      },
      options);

  struct Case {
    std::string path;
    long status;
    std::string body;
    std::string report;  // expected substring of the report; "" for none
  };
  const Case cases[] = {
      {"/throw", 500, "", "boom"},
      {"/throw-int", 500, "", "unknown exception"},
      {"/drop", 500, "", "without answering"},
      {"/answered-then-throw", 202, "kept", "after answer"},
      {"/fine", 200, "ok", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    {
      std::lock_guard<std::mutex> lock(mu);
      // Reports of the previous case must go, since exactly one is expected for each failing case.
      reports.clear();
    }
    Reply reply = Fetch(server->port(), "GET", c.path);
    ASSERT_EQ(reply.code, CURLE_OK);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    // Headers set before the failure stay on the answer, on the 500s too.
    EXPECT_EQ(reply.headers.Get("X-Before"), "1");
    std::unique_lock<std::mutex> lock(mu);
    if (c.report.empty()) {
      EXPECT_TRUE(reports.empty());
    } else {
      // A handler that answered before throwing is reported after the client
      // already has its answer, so wait for the report rather than race it.
      reported.wait_for(lock, std::chrono::seconds(5), [&] { return !reports.empty(); });
      // The result of the wait is not looked at, because this size check fails just the same if no
      // report came within 5 s.
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_NE(reports[0].find(c.report), std::string::npos) << reports[0];
    }
  }
}

// Serves one temporary file of known content, size and modification time, so that ranges,
// validators and lengths can be compared exactly. A request for /missing is pointed at a file that
// does not exist.
class FileServing : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so it needs a writable array and not a
    // string literal.
    char dir_template[] = "/tmp/sc_httpserver_files_XXXXXX";
    dir_ = mkdtemp(dir_template);
    path_ = dir_ + "/run.log";
    // Each line is 10 bytes ("line ", a digit, three dots, a newline), so 100 of them make exactly
    // 1000 and bytes 10 to 19 are the whole second line.
    for (int i = 0; i < 100; ++i) content_ += "line " + std::to_string(i % 10) + "...\n";
    content_.resize(1000, '.');
    // The temporary stream is flushed and closed at the end of this statement. That has to come
    // before the time is set below, since a later write would move the modification time again.
    std::ofstream(path_, std::ios::binary) << content_;
    // 2024-01-02 03:04:05 UTC
    timespec times[2] = {{1704164645, 0}, {1704164645, 0}};
    // The second entry is the modification time, from which the Last-Modified header is expected;
    // kLastModified spells out the same instant and must change together with it.
    ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
    server_ = StartServer([this](HttpRequest& req, HttpResponder r) {
      r.headers().Set("Content-Disposition", "attachment; filename=\"run.log\"");
      // The ETag is set only on request, so that the date cases are decided by the modification
      // time alone.
      if (req.headers.Has("X-Use-Etag")) r.headers().Set("ETag", "\"v1\"");
      r.SendFile(req.path == "/missing" ? dir_ + "/nope.log" : path_);
    });
  }
  void TearDown() override {
    // The server goes first: its handler reads dir_ and path_ and may still be sending the file.
    server_.reset();
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }

  std::string dir_;
  std::string path_;
  std::string content_;
  std::unique_ptr<HttpServer> server_;
};

constexpr char kLastModified[] = "Tue, 02 Jan 2024 03:04:05 GMT";

TEST_F(FileServing, AnswersLikeAFileServer) {
  // One request and its expected answer. `has_length` is false for the 304 cases, which must carry
  // no Content-Length at all.
  struct Case {
    std::string name;
    std::string path;
    std::vector<std::string> headers;
    long status;
    std::string body;           // expected body, unless multipart
    std::string content_range;  // "" means absent
    bool has_length = true;
  };
  // The file is 1000 bytes, offsets 0 to 999. The suffix -7 therefore means 993 to 999, and a
  // range starting at 1000 overlaps nothing and gives 416 with the size in Content-Range. An
  // If-Range date older than the file means the client's part is stale, so the range is ignored
  // and the whole file is sent with 200.
  const std::vector<Case> cases = {
      {"whole", "/file", {}, 200, content_, ""},
      {"single range",
       "/file",
       {"Range: bytes=10-19"},
       206,
       content_.substr(10, 10),
       "bytes 10-19/1000"},
      {"suffix", "/file", {"Range: bytes=-7"}, 206, content_.substr(993), "bytes 993-999/1000"},
      {"unsatisfiable",
       "/file",
       {"Range: bytes=1000-"},
       416,
       "invalid range: failed to overlap\n",
       "bytes */1000"},
      {"not modified since",
       "/file",
       {std::string("If-Modified-Since: ") + kLastModified},
       304,
       "",
       "",
       false},
      {"modified since",
       "/file",
       {"If-Modified-Since: Mon, 01 Jan 2024 00:00:00 GMT"},
       200,
       content_,
       ""},
      {"etag match", "/file", {"X-Use-Etag: 1", "If-None-Match: \"v1\""}, 304, "", "", false},
      {"etag miss", "/file", {"X-Use-Etag: 1", "If-None-Match: \"v0\""}, 200, content_, ""},
      {"stale if-range",
       "/file",
       {"Range: bytes=0-9", "If-Range: Mon, 01 Jan 2024 00:00:00 GMT"},
       200,
       content_,
       ""},
      {"missing file", "/missing", {}, 404, "404 page not found\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = Fetch(server_->port(), "GET", c.path, c.headers);
    ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.headers.Get("Content-Range"), c.content_range);
    EXPECT_EQ(reply.headers.Has("Content-Length"), c.has_length);
    if (c.has_length) {
      // This is the length of what is sent and not of the file: 10 for the range 10-19, 7 for the
      // suffix.
      EXPECT_EQ(reply.headers.Get("Content-Length"), std::to_string(c.body.size()));
    }
    // The handler's own header is expected on every outcome, including 304, 404 and 416.
    EXPECT_EQ(reply.headers.Get("Content-Disposition"), "attachment; filename=\"run.log\"");
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(reply.headers.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(reply.headers.Get("Accept-Ranges"), "bytes");
      EXPECT_EQ(reply.headers.Get("Last-Modified"), kLastModified);
    }
  }
}

TEST_F(FileServing, SeveralRangesComeAsMultipart) {
  // Two ranges in one request: 0-4 is 5 bytes, and the open 990- runs to the end, 10 bytes. The
  // space after the comma must be accepted.
  Reply reply = Fetch(server_->port(), "GET", "/file", {"Range: bytes=0-4, 990-"});
  ASSERT_EQ(reply.code, CURLE_OK);
  EXPECT_EQ(reply.status, 206);
  const std::string ctype(reply.headers.Get("Content-Type"));
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(ctype.starts_with(prefix)) << ctype;
  // The boundary is taken from the answer, so the test does not depend on how the server chooses
  // it.
  const std::string b = ctype.substr(prefix.size());
  // The exact body: the line break before each later delimiter belongs to the delimiter and not to
  // the data, and the last delimiter has two extra dashes. Content-Length must count all of this
  // framing, not just the 15 file bytes.
  const std::string want = "--" + b + "\r\nContent-Range: bytes 0-4/1000\r\n" +
                           "Content-Type: text/plain; charset=utf-8\r\n\r\n" +
                           content_.substr(0, 5) + "\r\n--" + b +
                           "\r\nContent-Range: bytes 990-999/1000\r\n" +
                           "Content-Type: text/plain; charset=utf-8\r\n\r\n" +
                           content_.substr(990) + "\r\n--" + b + "--\r\n";
  EXPECT_EQ(reply.body, want);
  EXPECT_EQ(reply.headers.Get("Content-Length"), std::to_string(want.size()));
}

TEST_F(FileServing, HeadAnnouncesTheLengthWithoutABody) {
  RawClient c(server_->port());
  ASSERT_TRUE(c.connected());
  // Asking for the close lets the test read to the end of the connection and so see any stray byte
  // after the headers.
  c.Send("HEAD /file HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  bool closed = false;
  const std::string got = c.ReadToClose(&closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_NE(got.find("\r\nContent-Length: 1000\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\n")) << got;
}

TEST(HttpServerTest, DownloadsResetByTheClientLeaveTheServerServing) {
  char dir_template[] = "/tmp/sc_httpserver_big_XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  const std::string path = dir + "/big.log";
  {
    // Sparse: 64 MiB of zeros that take no disk.
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // 64 << 20 is 67,108,864 bytes, far more than the 8 KiB the client reads before it leaves.
    ASSERT_EQ(::ftruncate(fd, off_t{64} << 20), 0);
    ::close(fd);
  }
  auto server = StartServer([&](HttpRequest& req, HttpResponder r) {
    if (req.path == "/big") {
      r.SendFile(path);
    } else {
      r.Send(200, "alive");
    }
  });
  // A SIGPIPE raised by the server's writes would end this test program.
  for (const std::string range : {"", "Range: bytes=100-\r\n", "Range: bytes=100-50000000\r\n",
                                  "Range: bytes=0-9, 100-\r\n"}) {
    // The four passes ask for the whole file, an open range, a closed range of 49,999,901 bytes
    // and two ranges sent as multipart, so the disconnect hits each form of file answer.
    SCOPED_TRACE(range);
    RawClient c(server->port());
    ASSERT_TRUE(c.connected());
    c.Send("GET /big HTTP/1.1\r\nHost: t\r\n" + range + "\r\n");
    // Having 8192 bytes in hand proves the answer is being written when the connection is dropped.
    EXPECT_EQ(c.Read(8192).size(), 8192u);
    c.Reset();
    // A fresh request after each disconnect shows that the process and its server are still there.
    Reply after = Fetch(server->port(), "GET", "/alive");
    EXPECT_EQ(after.status, 200);
    EXPECT_EQ(after.body, "alive");
  }
  // The abandoned answers count as finished.
  Error err = server->Shutdown(absl::Seconds(5));
  EXPECT_FALSE(err) << err.message();
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
}

TEST(HttpServerTest, HeaderReadTimeoutClosesAStalledConnection) {
  std::atomic<int> handled{0};
  HttpServerOptions options;
  // Seconds, since the request that must pass is held to it too; no idle limit that could be
  // the one closing the stalled connection.
  options.request_read_timeout = absl::Seconds(2);
  options.idle_timeout = absl::InfiniteDuration();
  auto server = StartServer(
      [&](HttpRequest&, HttpResponder r) {
        ++handled;
        r.Send(200, "ok");
      },
      options);

  RawClient stalled(server->port());
  ASSERT_TRUE(stalled.connected());
  stalled.Send("GET / HTTP/1.1\r\nHost: t\r\n");  // the headers never end
  bool closed = false;
  const std::string got = stalled.ReadToClose(&closed);
  EXPECT_TRUE(closed) << "the server kept a connection whose headers never ended";
  // The connection just ends: no status line, no 408.
  EXPECT_EQ(got, "");
  EXPECT_EQ(handled.load(), 0);

  // A request that arrives in time is served as usual.
  RawClient prompt(server->port());
  // The same server and the same 2 s limit, now with a complete head, so the close above was due
  // to the missing end of the headers.
  prompt.Send("GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  const std::string answer = prompt.ReadToClose(&closed);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_EQ(handled.load(), 1);
}

// The limits are small so that a few KiB exceed them. Each raw request must be refused with the
// right status and the connection closed, and the shared counter shows that none of them reached
// the handler.
TEST(HttpServerTest, RequestsOverALimitAreAnsweredAndNotHandled) {
  std::atomic<int> handled{0};
  HttpServerOptions options;
  options.max_body_bytes = 1024;
  options.max_header_bytes = 2048;
  options.max_header_fields = 5;
  auto server = StartServer(
      [&](HttpRequest& req, HttpResponder r) {
        ++handled;
        r.Send(200, std::to_string(req.body.size()));
      },
      options);

  std::string many_fields;
  // Six fields and Host make seven, over the limit of five, while their total size stays far below
  // the 2048-byte limit, so only the count can be the cause.
  for (int i = 0; i < 6; ++i) many_fields += "X-F" + std::to_string(i) + ": v\r\n";
  struct Case {
    std::string name;
    std::string request;
    std::string status_line;
  };
  // The chunked case announces no length: its chunk size 800 is hexadecimal, 2048 bytes, so the
  // 1024-byte limit can only be noticed while the body is being read. The oversized target must
  // give 414 where an oversized field gives 431.
  const Case cases[] = {
      {"announced body over the limit",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 4096\r\n\r\n", "HTTP/1.1 413 "},
      {"chunked body over the limit",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" +
           std::string(2048, 'x') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 "},
      {"body over the limit behind 100-continue",
       "POST / HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 4096\r\n\r\n",
       "HTTP/1.1 413 "},
      {"too many header fields", "GET / HTTP/1.1\r\nHost: t\r\n" + many_fields + "\r\n",
       "HTTP/1.1 431 "},
      {"a header field too large",
       "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(4096, 'v') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"a target too long", "GET /" + std::string(4096, 'p') + " HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 414 "},
      {"an expectation the server cannot meet",
       "POST / HTTP/1.1\r\nHost: t\r\nExpect: 200-ok\r\nContent-Length: 1\r\n\r\nx",
       "HTTP/1.1 417 "},
      {"not HTTP", "HELLO THERE\r\n\r\n", "HTTP/1.1 400 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server->port());
    ASSERT_TRUE(client.connected());
    client.Send(c.request);
    bool closed = false;
    const std::string got = client.ReadToClose(&closed);
    EXPECT_TRUE(got.starts_with(c.status_line)) << got;
    EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
    // For the case that expects 100-continue, the 413 must come instead of the interim answer,
    // which would have invited the body.
    EXPECT_EQ(got.find("100 Continue"), std::string::npos) << got;
    EXPECT_TRUE(closed);
  }
  EXPECT_EQ(handled.load(), 0);

  // Through a client library, which sends the body at once.
  Reply big = Fetch(server->port(), "POST", "/", {}, std::string(64 * 1024, 'x'));
  // A curl success matters here: the refusal must arrive readable although the client was sending
  // 65,536 bytes the server does not want.
  ASSERT_EQ(big.code, CURLE_OK) << curl_easy_strerror(big.code);
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "413 Request Entity Too Large");
  EXPECT_EQ(handled.load(), 0);

  // Exactly 1024 bytes is still accepted: the limit is the largest size allowed, not the first one
  // refused.
  Reply small = Fetch(server->port(), "POST", "/", {}, std::string(1024, 'x'));
  EXPECT_EQ(small.status, 200);
  EXPECT_EQ(small.body, "1024");
}

TEST(HttpServerTest, ExpectContinueGetsItsInterimAnswerBeforeTheBody) {
  auto server = StartServer([](HttpRequest& req, HttpResponder r) { r.Send(200, req.body); });
  RawClient c(server->port());
  ASSERT_TRUE(c.connected());
  c.Send("POST / HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  // The body is sent only once the interim answer came (or the 10 s guard passed).
  EXPECT_EQ(c.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("hello");
  const std::string answer = c.ReadUntil("hello");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nhello")) << answer;

  // curl asks for it on bodies over 1 KiB; the answer is the same.
  const std::string body(64 * 1024, 'b');
  // Fetch sees the Expect line among the headers and so does not suppress it.
  Reply reply = Fetch(server->port(), "POST", "/", {"Expect: 100-continue"}, body);
  ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body.size(), body.size());
}

// Each limit closes the connections it is for, told apart by giving the other one no end, and
// neither touches a request being handled: its answer comes after the limit has visibly passed.
TEST(HttpServerTest, IdleAndHeaderLimitsSpareRequestsBeingHandled) {
  // One limit of 1 s with the other infinite, and the bytes that bring a connection under that
  // limit: a complete request leaves it idle after its answer, an unfinished head leaves it stuck
  // in the header read.
  struct Case {
    const char* name;
    absl::Duration idle;
    absl::Duration header_read;
    const char* left;  // what the connection that the limit closes sends
  };
  const Case cases[] = {
      {"idle limit", absl::Seconds(1), absl::InfiniteDuration(),
       "GET /once HTTP/1.1\r\nHost: t\r\n\r\n"},
      {"header-read limit", absl::InfiniteDuration(), absl::Seconds(1),
       "GET /never HTTP/1.1\r\nHost: t\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServerOptions options;
    options.idle_timeout = c.idle;
    options.request_read_timeout = c.header_read;
    std::promise<void> slow_entered;
    std::promise<void> release_slow;
    std::shared_future<void> released = release_slow.get_future().share();
    auto server = StartServer(
        [&](HttpRequest& req, HttpResponder r) {
          if (req.path == "/slow") {
            slow_entered.set_value();
            released.wait();
          }
          r.Send(200, req.path);
        },
        options);

    // This request starts before the other connection does, so once that one has been closed by
    // the 1 s limit, this one has been held for longer than the limit as well.
    RawClient slow(server->port(), 60);
    ASSERT_TRUE(slow.connected());
    slow.Send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
    auto entered = slow_entered.get_future();
    ASSERT_TRUE(Ready(entered));

    RawClient other(server->port(), 60);
    ASSERT_TRUE(other.connected());
    other.Send(c.left);
    std::string got;
    // Only the idle case sends a complete head, ending in a blank line, and gets an answer first.
    // The other text ends in a single line break and must get nothing.
    if (std::string_view(c.left).ends_with("\r\n\r\n")) {
      got = other.ReadUntil("/once");
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
    }
    bool closed = false;
    // After the answer, if there was one, the close comes without any further bytes.
    EXPECT_EQ(other.ReadToClose(&closed), "");
    EXPECT_TRUE(closed) << "the limit never closed the connection it is for";

    // The limit has passed; the request being handled still gets its answer.
    release_slow.set_value();
    EXPECT_TRUE(slow.ReadUntil("/slow").starts_with("HTTP/1.1 200 OK\r\n"));
  }
}

// Answers finished out of order on a pipelined connection go out in request order, also past
// the number of requests the server takes from one connection at once.
TEST(HttpServerTest, PipelinedAnswersKeepRequestOrder) {
  constexpr int kRequests = 20;  // more than the server handles at once per connection
  std::mutex mu;
  std::condition_variable cv;
  int in_flight = 0, most_in_flight = 0;
  bool second_answered = false;
  auto server = StartServer([&](HttpRequest& req, HttpResponder r) {
    {
      std::unique_lock<std::mutex> lock(mu);
      // A handler takes itself off the count before it answers, so the highest value seen cannot
      // exceed the number of requests the server really had open.
      most_in_flight = std::max(most_in_flight, ++in_flight);
      // The first answer waits until the second one is sent.
      if (req.path == "/0") {
        // Holding /0 until /1 has been sent forces the answers to finish in the wrong order. It
        // also needs two requests of one connection to be handled side by side; otherwise the wait
        // would run its full 60 s.
        cv.wait_for(lock, std::chrono::seconds(60), [&] { return second_answered; });
      }
      --in_flight;
    }
    // The semicolon ends the number, so that looking for "/1;" cannot match "/10;" or "/19;".
    r.Send(200, req.path + ";");
    if (req.path == "/1") {
      std::lock_guard<std::mutex> lock(mu);
      second_answered = true;
      cv.notify_all();
    }
  });
  RawClient c(server->port(), 60);
  ASSERT_TRUE(c.connected());
  std::string requests;
  for (int i = 0; i < kRequests; ++i) {
    requests += "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\n\r\n";
  }
  c.Send(requests);
  const std::string last = "/" + std::to_string(kRequests - 1) + ";";
  const std::string got = c.ReadUntil(last);
  size_t at = 0;
  for (int i = 0; i < kRequests; ++i) {
    // Each search starts where the previous answer ended, so an answer that came too early is not
    // found and fails the assertion.
    const std::string body = "\r\n\r\n/" + std::to_string(i) + ";";
    const size_t found = got.find(body, at);
    ASSERT_NE(found, std::string::npos) << "answer " << i << " missing or out of order: " << got;
    at = found + body.size();
  }
  // Nothing may follow the last answer, neither a duplicate nor a stray byte.
  EXPECT_EQ(at, got.size()) << got;
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_TRUE(second_answered);
  EXPECT_LE(most_in_flight, 8) << "one connection's requests were all taken at once";
}

// The inline hook takes what it answers on the network thread, and the rest goes to the handler:
// on one pipelined connection the answers still come in request order, an answer given after
// the hook returned arrives, and an exception from the hook answers 500 and is reported.
TEST(HttpServerTest, InlineHookAnswersInTurnAndLeavesTheRestToTheHandler) {
  std::mutex mu;
  std::condition_variable cv;
  bool inline_seen = false;
  std::vector<std::string> handled;   // guarded by mu
  std::vector<std::string> reported;  // guarded by mu
  std::vector<std::thread> later;     // guarded by mu
  HttpServerOptions options;
  options.on_handler_error = [&](std::string_view what) {
    std::lock_guard<std::mutex> lock(mu);
    reported.emplace_back(what);
  };
  options.on_request_inline = [&](HttpRequest& req, HttpResponder& r) {
    // The exception leaves the hook before it has answered or returned, so the server has to give
    // the 500 itself.
    if (req.path == "/throw") throw std::runtime_error("boom");
    if (req.path.starts_with("/inline/")) {
      r.Send(200, req.path + ";");
      std::lock_guard<std::mutex> lock(mu);
      inline_seen = true;
      cv.notify_all();
      return true;
    }
    if (req.path == "/later") {
      std::lock_guard<std::mutex> lock(mu);
      // The thread gets its own copies of the responder and the path, as it may run after the hook
      // has returned and its references are gone. The copied responder also keeps the request from
      // counting as released unanswered.
      later.emplace_back([r, path = req.path]() mutable { r.Send(200, path + ";"); });
      return true;
    }
    return false;
  };
  auto server = StartServer(
      [&](HttpRequest& req, HttpResponder r) {
        std::unique_lock<std::mutex> lock(mu);
        handled.push_back(req.path);
        // The first answer comes only after the hook has answered a later request.
        if (req.path == "/slow") {
          // /slow is first in the pipeline and waits until the hook has answered a later request,
          // so /inline/1 is finished early and must be held back until its turn.
          cv.wait_for(lock, std::chrono::seconds(60), [&] { return inline_seen; });
        }
        lock.unlock();
        r.Send(200, req.path + ";");
      },
      options);
  const std::vector<std::string> paths = {"/slow",  "/inline/1", "/pool",
                                          "/throw", "/later",    "/inline/2"};
  RawClient c(server->port(), 60);
  ASSERT_TRUE(c.connected());
  std::string requests;
  for (const std::string& p : paths) requests += "GET " + p + " HTTP/1.1\r\nHost: t\r\n\r\n";
  c.Send(requests);
  const std::string got = c.ReadUntil("/inline/2;");
  size_t at = 0;
  for (const std::string& p : paths) {
    // The 500 does not carry the path, so its place in the order is found by its status line; the
    // others are found by their body.
    const std::string want =
        p == "/throw" ? "HTTP/1.1 500 Internal Server Error\r\n" : "\r\n\r\n" + p + ";";
    const size_t found = got.find(want, at);
    ASSERT_NE(found, std::string::npos) << p << " missing or out of order: " << got;
    at = found + want.size();
  }
  std::unique_lock<std::mutex> lock(mu);
  // The /later answer has arrived, so its thread was started; taking the lock makes sure the hook
  // has finished adding it to the list before the list is moved.
  std::vector<std::thread> answering = std::move(later);
  lock.unlock();
  for (std::thread& t : answering) t.join();
  lock.lock();
  // Pipelined requests are handled side by side, so the handler may see them in either order.
  std::ranges::sort(handled);
  // Only the two requests for which the hook returned false may be here; the one that threw must
  // not be passed on.
  EXPECT_EQ(handled, (std::vector<std::string>{"/pool", "/slow"}));
  EXPECT_EQ(reported, (std::vector<std::string>{"http inline handler panic: boom"}));
}

// A line break in a header value the handler set cannot start a field of its own: it goes out
// as a space. A field whose name is not a token is left out, and the answer's status line is
// the one of its status whatever the status.
TEST(HttpServerTest, AnswerHeadsCannotBeSplit) {
  // The answer is given a pointer to this block, so it is static and outlives every answer that
  // refers to it.
  static const HttpHeaders::Block kFixed(std::vector<HttpHeaders::Field>{{"X-Fixed", "f"}});
  auto server = StartServer([](HttpRequest& req, HttpResponder r) {
    r.headers().Set("X-Note", "a\r\nInjected: yes\nb\r");
    r.headers().Set("Bad Name", "x");
    r.headers().SetBlock(&kFixed);
    r.Send(req.path == "/odd" ? 299 : 201, "ok");
  });
  RawClient c(server->port(), 60);
  ASSERT_TRUE(c.connected());
  c.Send("GET /a HTTP/1.1\r\nHost: t\r\n\r\n");
  const std::string got = c.ReadUntil("ok");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 201 Created\r\n")) << got;
  // Each CR and each LF becomes one space: the pair after "a" gives two, the LF before "b" one,
  // and the CR at the end leaves a trailing one.
  EXPECT_NE(got.find("\r\nX-Note: a  Injected: yes b \r\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("\r\nInjected"), std::string::npos) << got;
  EXPECT_EQ(got.find("Bad Name"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\nX-Note: a  Injected: yes b \r\nX-Fixed: f\r\nDate: "), std::string::npos)
      << "the block follows the answer's own fields: " << got;
  // The second request uses the same connection, so the first answer must also have been framed
  // correctly. 299 has no standard reason phrase, which is why a generic text is expected.
  c.Send("GET /odd HTTP/1.1\r\nHost: t\r\n\r\n");
  const std::string odd = c.ReadUntil("ok");
  EXPECT_TRUE(odd.starts_with("HTTP/1.1 299 status code 299\r\n")) << odd;
}

// With a bound on handler threads, requests beyond it wait for a thread instead of getting one of
// their own, and are handled as threads come free.
TEST(HttpServerTest, BoundedHandlerPoolQueuesTheRest) {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;        // guarded by mu
  int most = 0;          // guarded by mu
  bool release = false;  // guarded by mu
  HttpServerOptions options;
  options.max_handler_threads = 2;
  auto server = StartServer(
      [&](HttpRequest&, HttpResponder r) {
        // Every handler blocks here until the release, so `inside` grows to the number of threads
        // the pool really gives out.
        std::unique_lock<std::mutex> lock(mu);
        most = std::max(most, ++inside);
        cv.wait(lock, [&] { return release; });
        --inside;
        lock.unlock();
        r.Send(200, "ok");
      },
      options);
  // Handlers still waiting when an expectation fails must not hold up the server's end.
  auto let_go = [&] {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
    cv.notify_all();
  };
  // Runs let_go on every way out of the test, including a failed ASSERT. It is declared after the
  // server and so destroyed before it; in the other order the server would wait for handlers that
  // nobody releases. Releasing twice does nothing more.
  struct Finally {
    std::function<void()> f;
    ~Finally() { f(); }
  } finally{let_go};

  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<RawClient>(server->port(), 60));
    ASSERT_TRUE(clients.back()->connected());
    clients.back()->Send("GET /r" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  // Two are being handled and the third waits for a thread.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool settled = false;
  while (!settled && std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard<std::mutex> lock(mu);
      // Both numbers are needed: two handlers inside alone could mean that the third request has
      // not arrived yet.
      settled = inside == 2 && server->handlers_waiting() == 1;
    }
    if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(settled) << "two handlers running and one request waiting";
  EXPECT_EQ(server->handler_threads(), 2U);

  let_go();
  for (auto& c : clients) {
    const std::string got = c->ReadUntil("ok");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  }
  std::lock_guard<std::mutex> lock(mu);
  // All three were answered, yet never more than two handlers ran at once, so the third reused a
  // thread that came free.
  EXPECT_EQ(most, 2);
  EXPECT_EQ(server->handlers_waiting(), 0U);
}

// Framings other than a plain Content-Length: a chunked body reaches the handler decoded, and an
// HTTP/1.0 request is answered with its length and the connection closed after it, unless the
// client asks to keep it.
TEST(HttpServerTest, ChunkedBodiesAndHttp10Framing) {
  auto server = StartServer(
      [](HttpRequest& req, HttpResponder r) { r.Send(200, req.proto + " " + req.body); });
  {
    RawClient c(server->port(), 60);
    // Two chunks, 5 and 6 bytes, give "hello world"; the extension after the second size and the
    // trailer field must not leak into the body. The GET behind them is only understood if the
    // chunked body was consumed to its exact end.
    c.Send(
        "POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n"
        "GET /after HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    bool closed = false;
    const std::string got = c.ReadToClose(&closed);
    EXPECT_TRUE(closed);
    const size_t first = got.find("\r\n\r\nHTTP/1.1 hello world");
    ASSERT_NE(first, std::string::npos) << got;
    // "HTTP/1.1" and a space are 9 bytes and the decoded body is 11, which makes 20.
    EXPECT_NE(got.find("Content-Length: 20\r\n"), std::string::npos) << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\nHTTP/1.1 ")) << "the request after it lined up: " << got;
  }
  {
    RawClient c(server->port(), 60);
    c.Send("POST /old HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc");
    bool closed = false;
    const std::string got = c.ReadToClose(&closed);
    EXPECT_TRUE(closed) << "an HTTP/1.0 connection stays open by default: " << got;
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
    // "HTTP/1.0 abc" is 12 bytes. The body shows the version the client used, while the status
    // line above says HTTP/1.1.
    EXPECT_NE(got.find("Content-Length: 12\r\n"), std::string::npos) << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\nHTTP/1.0 abc")) << got;
  }
  {
    RawClient c(server->port(), 60);
    c.Send("GET /one HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    const std::string first = c.ReadUntil("HTTP/1.0 ");
    EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
    // This request no longer asks to be kept alive, so the connection must close after its answer:
    // the choice is made for each request.
    c.Send("GET /two HTTP/1.0\r\n\r\n");
    bool closed = false;
    const std::string second = c.ReadToClose(&closed);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(second.starts_with("HTTP/1.1 200 OK\r\n")) << "kept alive as asked: " << second;
  }
}

TEST(HttpServerTest, ConnectionsBeyondTheCapAreAnswered503) {
  HttpServerOptions options;
  options.max_connections = 2;
  auto server =
      StartServer([](HttpRequest& req, HttpResponder r) { r.Send(200, req.path); }, options);
  // Two kept-alive connections, each proven served by an answer.
  std::vector<std::unique_ptr<RawClient>> held;
  // Reading an answer on each connection proves that the server has counted it, so both places are
  // taken before the third client comes.
  for (const std::string path : {"/a", "/b"}) {
    held.push_back(std::make_unique<RawClient>(server->port()));
    ASSERT_TRUE(held.back()->connected());
    held.back()->Send("GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(held.back()->ReadUntil(path).starts_with("HTTP/1.1 200 OK\r\n"));
  }

  RawClient third(server->port());
  ASSERT_TRUE(third.connected());
  third.Send("GET /c HTTP/1.1\r\nHost: t\r\n\r\n");
  bool closed = false;
  const std::string refused = third.ReadToClose(&closed);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused;
  EXPECT_TRUE(refused.ends_with("\r\n\r\n503 Service Unavailable")) << refused;
  EXPECT_TRUE(closed);

  // The served ones go on, and a place freed is taken again once the server saw it go.
  held[1]->Send("GET /b2 HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_TRUE(held[1]->ReadUntil("/b2").starts_with("HTTP/1.1 200 OK\r\n"));
  held[0]->Close();
  std::string answer;
  // The server learns of the close a little later, so the request is repeated, up to 500 times 20
  // ms apart, about 10 s. Each attempt asks for a close and drops its client, so attempts do not
  // pile up on the cap.
  for (int attempt = 0; attempt < 500 && !answer.starts_with("HTTP/1.1 200"); ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    RawClient next(server->port());
    next.Send("GET /d HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    answer = next.ReadToClose(&closed);
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
}

// One client address holds at most its share of the connections; others are still served, and
// a place the client gives back is its own again.
TEST(HttpServerTest, ConnectionsOfOneClientBeyondItsCapAreAnswered429) {
  HttpServerOptions options;
  options.max_connections_per_client = 2;
  auto server =
      StartServer([](HttpRequest& req, HttpResponder r) { r.Send(200, req.path); }, options);
  // Two connections that never finish their heads, as a client hoarding places does; each
  // proven counted by the refusal of a third.
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<RawClient>(server->port()));
    ASSERT_TRUE(held.back()->connected());
    held.back()->Send("GET /held HTTP/1.1\r\nHost: t\r\n");
  }
  // Makes one request from the given source address and returns whatever comes, a refusal or a
  // normal answer. The connection ends with the call, so a probe that was let in gives its place
  // back.
  auto refused_answer = [&](const char* source) {
    RawClient c(server->port(), 10, source);
    c.Send("GET /x HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    bool closed = false;
    return c.ReadToClose(&closed);
  };
  // The server counts a connection once it has accepted it: the third may race the second's
  // accept, so it is asked until the count shows.
  std::string third;
  // If the probe arrives before both held connections are counted, it takes a place and gets 200;
  // the loop then asks again until the 429 shows that both are counted.
  for (int attempt = 0; attempt < 500 && !third.starts_with("HTTP/1.1 429"); ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    third = refused_answer("127.0.0.1");
  }
  EXPECT_TRUE(third.starts_with("HTTP/1.1 429 Too Many Requests\r\n")) << third;
  const std::string other = refused_answer("127.0.0.2");
  EXPECT_TRUE(other.starts_with("HTTP/1.1 200 OK\r\n")) << "another client is served: " << other;

  held[0]->Close();
  std::string answer;
  for (int attempt = 0; attempt < 500 && !answer.starts_with("HTTP/1.1 200"); ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    answer = refused_answer("127.0.0.1");
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
}

TEST(HttpServerTest, StartFailsOnABusyPort) {
  auto first = StartServer([](HttpRequest&, HttpResponder r) { r.Send(200, "first"); });
  HttpServerOptions options;
  options.address = "127.0.0.1";
  // The port the first server was given is certainly in use for as long as that server lives.
  options.port = first->port();
  HttpServer second(options, [](HttpRequest&, HttpResponder r) { r.Send(200, "second"); });
  Error err = second.Start();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("127.0.0.1:" + std::to_string(first->port())), std::string::npos)
      << err.message();
  EXPECT_NE(err.message().find("bind"), std::string::npos) << err.message();
  second.Wait();  // never started: returns at once
  EXPECT_FALSE(second.Shutdown(absl::Seconds(1)));

  // Every interface includes the loopback address already taken.
  HttpServerOptions everywhere;
  everywhere.port = first->port();
  HttpServer third(everywhere, [](HttpRequest&, HttpResponder r) { r.Send(200, "third"); });
  Error err3 = third.Start();
  ASSERT_TRUE(err3);
  // With an empty address the message has nothing before the colon, only the port.
  EXPECT_NE(err3.message().find("listen tcp :" + std::to_string(first->port()) + ": bind"),
            std::string::npos)
      << err3.message();

  HttpServerOptions bad;
  bad.address = "not-an-ip";
  HttpServer bad_address(bad, [](HttpRequest&, HttpResponder) {});
  // An Error is true when it holds an error, so this expects the start to fail for an address that
  // is not an IP literal.
  EXPECT_TRUE(bad_address.Start());

  // The failed starts must not have disturbed the server that owns the port.
  Reply reply = Fetch(first->port(), "GET", "/");
  EXPECT_EQ(reply.body, "first");
}

TEST(HttpServerTest, EmptyAddressListensOnEveryInterface) {
  // Default options: an empty address and a port chosen by the system.
  HttpServer server({}, [](HttpRequest& req, HttpResponder r) { r.Send(200, req.remote_address); });
  Error err = server.Start();
  ASSERT_FALSE(err) << err.message();
  Reply reply = Fetch(server.port(), "GET", "/");
  EXPECT_EQ(reply.status, 200);
  // Even if the listening socket is an IPv6 one that also takes IPv4, the client must show in
  // plain form and not as ::ffff:127.0.0.1.
  EXPECT_TRUE(reply.body.starts_with("127.0.0.1:")) << reply.body;
}

// Three threads meet here: one fetches, one blocks in Wait, one shuts down. The answer is held
// until the shutdown has visibly begun, so it can only arrive if the shutdown waits for it.
TEST(HttpServerTest, ShutdownLetsAnswersInFlightFinish) {
  std::promise<void> entered;
  std::promise<void> go;
  std::shared_future<void> going = go.get_future().share();
  std::thread answerer;
  auto server = StartServer([&](HttpRequest&, HttpResponder r) {
    // The answer is sent once the shutdown is under way.
    answerer = std::thread([r, going]() mutable {
      going.wait();
      r.Send(200, "done");
    });
    // Signalled after `answerer` has been assigned, so the test sees a complete thread object when
    // it joins it at the end.
    entered.set_value();
  });
  const uint16_t port = server->port();
  auto reply = std::async(std::launch::async, [&] { return Fetch(port, "GET", "/"); });
  auto e = entered.get_future();
  ASSERT_TRUE(Ready(e));
  auto waiter = std::async(std::launch::async, [&] { server->Wait(); });

  auto shutdown =
      std::async(std::launch::async, [&] { return server->Shutdown(absl::Minutes(1)); });
  // The shutdown has begun once new connections are refused.
  for (int i = 0; i < 6000; ++i) {
    // Probes connect but send no request, so they add nothing to wait for and never reach the
    // handler. At 10 ms a round, the loop gives up after about a minute.
    RawClient probe(port);
    if (!probe.connected()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  go.set_value();
  ASSERT_TRUE(Ready(shutdown));
  Error err = shutdown.get();
  EXPECT_FALSE(err) << err.message();
  ASSERT_TRUE(Ready(reply));
  Reply got = reply.get();
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "done");
  // The client is told not to reuse a connection that the shutdown is about to close.
  EXPECT_EQ(got.headers.Get("Connection"), "close");
  // Wait, called before the shutdown, must return once it is done.
  ASSERT_TRUE(Ready(waiter));

  RawClient late(port);
  EXPECT_FALSE(late.connected()) << "still accepting after shutdown";
  EXPECT_FALSE(server->Shutdown(absl::Seconds(1))) << "a second shutdown is a no-op";
  answerer.join();
}

TEST(HttpServerTest, ShutdownGivesUpOnHungRequestsAndCancelsThem) {
  std::promise<void> entered;
  std::promise<Error> outcome;
  auto server = StartServer([&](HttpRequest& req, HttpResponder r) {
    entered.set_value();
    // The handler sleeps far beyond the 200 ms the shutdown allows, so only a cancelled context
    // can end the sleep with kCanceled.
    outcome.set_value(req.context.SleepFor(absl::Seconds(60)));
    r.Send(200, "after shutdown");
  });
  RawClient c(server->port());
  c.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  auto e = entered.get_future();
  ASSERT_TRUE(Ready(e));

  Error err = server->Shutdown(absl::Milliseconds(200));
  // The shutdown must report that it was cut short, but still close the connection and cancel the
  // request, as the checks below show.
  EXPECT_TRUE(err.Is(kDeadlineExceeded)) << err.message();
  auto o = outcome.get_future();
  ASSERT_TRUE(Ready(o));
  EXPECT_TRUE(o.get().Is(kCanceled));
  bool closed = false;
  c.ReadToClose(&closed);
  EXPECT_TRUE(closed);
  server.reset();  // waits for the handler, which answered into the void
}

}  // namespace
}  // namespace sc
