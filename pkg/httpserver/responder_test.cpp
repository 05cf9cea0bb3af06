/*
 * Each test builds a request, completes it through an `HttpResponder` and then checks what came
 * out. Most use `HttpRecorder`, which flattens a file answer into one body string, so they compare
 * status, header fields and bytes. How a file answer is cut into pieces is lost there, so the span
 * test derives its own exchange and looks at the `HttpAnswer` itself. File tests serve from a
 * temporary directory that lives as long as its `TempFile` object.
 */
#include "pkg/httpserver/responder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

namespace sc {
namespace {

// The path is the same for every request because `SendFile` takes the file from its own argument,
// not from the request.
HttpRequest MakeRequest(std::string method,
                        std::vector<std::pair<std::string, std::string>> h = {}) {
  HttpRequest r;
  r.method = std::move(method);
  r.path = "/x";
  for (auto& [k, v] : h) r.headers.Add(k, v);
  return r;
}

TEST(HttpResponderTest, SendFramingByStatusAndMethod) {
  struct Case {
    std::string method;
    int status;
    std::string body;
    int want_status;
    std::string want_length;  // "" means no Content-Length
    std::string want_body;
  };
  // HEAD drops the body but still announces its 5 bytes. 204 and 304 carry neither body nor
  // length, while an empty 404 does announce "0". 42 and 1000 lie outside 200 to 999, so they
  // become 500 and their text is dropped too.
  const Case cases[] = {
      {"GET", 200, "hello", 200, "5", "hello"},
      {"HEAD", 200, "hello", 200, "5", ""},
      {"GET", 204, "ignored", 204, "", ""},
      {"GET", 304, "ignored", 304, "", ""},
      {"GET", 404, "", 404, "0", ""},
      {"GET", 42, "bad status", 500, "0", ""},
      {"GET", 1000, "bad status", 500, "0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.status));
    HttpRecorder rec(MakeRequest(c.method));
    HttpResponder r = rec.responder();
    r.headers().Set("X-Kept", "1");
    EXPECT_TRUE(r.Send(c.status, c.body));
    EXPECT_EQ(rec.status(), c.want_status);
    EXPECT_EQ(r.status(), c.want_status);
    EXPECT_EQ(rec.headers().Get("Content-Length"), c.want_length);
    // `Get` gives "" for an absent field, so only `Has` can tell an absent Content-Length from an
    // empty one.
    EXPECT_EQ(rec.headers().Has("Content-Length"), !c.want_length.empty());
    EXPECT_EQ(rec.headers().Get("X-Kept"), "1");
    EXPECT_EQ(rec.body(), c.want_body);
  }
}

TEST(HttpResponderTest, ExactlyOnceAcrossThreads) {
  HttpRecorder rec(MakeRequest("GET"));
  HttpResponder r = rec.responder();
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Each thread owns a copy of the handle, and all copies share one exchange. The lambda is
    // `mutable` because `Send` and `SendFile` are not const. Odd threads name a missing file: its
    // error answer still counts as the answer, so such a call can win as well.
    threads.emplace_back([r, i, &wins]() mutable {
      const bool won = (i % 2 == 0) ? r.Send(200 + i, "x") : r.SendFile("/nonexistent/file");
      if (won) ++wins;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
  EXPECT_TRUE(rec.answered());
  EXPECT_FALSE(r.Send(500));
}

class TempFile {
 public:
  explicit TempFile(const std::string& content, const std::string& suffix = ".log") {
    // `mkdtemp` overwrites the X's in place, so this must be a writable array and not a pointer to
    // a literal.
    char dir_template[] = "/tmp/sc_httpserver_XXXXXX";
    dir_ = mkdtemp(dir_template);
    path_ = dir_ + "/f" + suffix;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes it,
    // so the content is in the file before a test serves it.
    std::ofstream(path_, std::ios::binary) << content;
  }
  // `rmdir` removes only an empty directory, so a test that puts anything else in `dir()` must
  // delete it before this runs.
  ~TempFile() {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::string path_;
};

// What is served is the file of that name, never what a link of that name points at.
TEST(HttpResponderTest, SendFileDoesNotFollowALink) {
  // The target is an ordinary file that could be served, so the 404 below can only come from the
  // link.
  TempFile target("not for download\n");
  const std::string link = target.dir() + "/link.log";
  ASSERT_EQ(::symlink(target.path().c_str(), link.c_str()), 0);
  HttpRecorder rec(MakeRequest("GET", {}));
  EXPECT_TRUE(rec.responder().SendFile(link));
  ::unlink(link.c_str());
  EXPECT_EQ(rec.status(), 404);
  EXPECT_EQ(rec.body(), "404 page not found\n");
}

TEST(HttpResponderTest, SendFileReadsTheRightBytes) {
  const std::string content = "0123456789abcdefghij";
  TempFile file(content);
  struct Case {
    std::string method;
    std::string range;
    int want_status;
    std::string want_body;  // for multipart: the parts' payloads must appear in order
  };
  // Both ends of a range are inclusive: 5-9 is five bytes. "-3" counts from the end, so of 20
  // bytes it takes offsets 17 to 19, "hij".
  const Case cases[] = {
      {"GET", "", 200, content},       {"GET", "bytes=5-9", 206, "56789"},
      {"GET", "bytes=-3", 206, "hij"}, {"HEAD", "bytes=5-9", 206, ""},
      {"HEAD", "", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.range);
    HttpRecorder rec(MakeRequest(
        c.method, c.range.empty()
                      ? std::vector<std::pair<std::string, std::string>>{}
                      : std::vector<std::pair<std::string, std::string>>{{"Range", c.range}}));
    HttpResponder r = rec.responder();
    r.headers().Set("Content-Disposition", "attachment; filename=\"f.log\"");
    EXPECT_TRUE(r.SendFile(file.path()));
    EXPECT_EQ(rec.status(), c.want_status);
    EXPECT_EQ(rec.body(), c.want_body);
    EXPECT_EQ(rec.headers().Get("Content-Disposition"), "attachment; filename=\"f.log\"");
    EXPECT_EQ(rec.headers().Get("Content-Type"), "text/plain; charset=utf-8");
  }

  HttpRecorder multi(MakeRequest("GET", {{"Range", "bytes=0-1,18-"}}));
  multi.responder().SendFile(file.path());
  EXPECT_EQ(multi.status(), 206);
  const std::string ctype(multi.headers().Get("Content-Type"));
  const std::string prefix = "multipart/byteranges; boundary=";
  // `rfind` with position 0 matches only at the start. This has to be an ASSERT, since `substr`
  // below throws when the text is shorter than the prefix.
  ASSERT_EQ(ctype.rfind(prefix, 0), 0u) << ctype;
  const std::string boundary = ctype.substr(prefix.size());
  EXPECT_EQ(boundary.size(), 60u);
  // The expected body can be built only with the boundary the answer chose. "18-" runs to the last
  // byte, 19. Content-Length must cover the part headers and delimiters, not just the four payload
  // bytes.
  const std::string want = "--" + boundary +
                           "\r\nContent-Range: bytes 0-1/20\r\nContent-Type: text/plain; "
                           "charset=utf-8\r\n\r\n01\r\n--" +
                           boundary +
                           "\r\nContent-Range: bytes 18-19/20\r\nContent-Type: text/plain; "
                           "charset=utf-8\r\n\r\nij\r\n--" +
                           boundary + "--\r\n";
  EXPECT_EQ(multi.body(), want);
  EXPECT_EQ(multi.headers().Get("Content-Length"), std::to_string(want.size()));
}

// Keeps the answer as the server's writer would get it.
class CapturingExchange final : public HttpExchange {
 public:
  using HttpExchange::HttpExchange;
  // Owns the open file as well, so the descriptor stays valid for as long as the exchange lives.
  HttpAnswer answer;

 protected:
  void Deliver(HttpAnswer a) override { answer = std::move(a); }
};

TEST(HttpResponderTest, RangesGoOutAsSpansOfTheFileNotItsBytes) {
  // The filler letter must not occur in part headers or boundaries, so that finding it in a text
  // piece proves file bytes were copied.
  const std::string content(100000, 'z');
  TempFile file(content);
  struct Span {
    uint64_t offset;
    uint64_t length;
    bool operator==(const Span&) const = default;
  };
  struct Case {
    std::string range;
    std::vector<Span> want;
  };
  // Open and suffix ranges resolve against the 100000 bytes: "10-" leaves 99990, "99000-" leaves
  // 1000, and "-10" starts at 99990.
  const Case cases[] = {
      {"", {{0, 100000}}},
      {"bytes=10-", {{10, 99990}}},
      {"bytes=0-9,99000-", {{0, 10}, {99000, 1000}}},
      {"bytes=1-2,5-6,-10", {{1, 2}, {5, 2}, {99990, 10}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    auto ex = std::make_shared<CapturingExchange>(MakeRequest(
        "GET", c.range.empty()
                   ? std::vector<std::pair<std::string, std::string>>{}
                   : std::vector<std::pair<std::string, std::string>>{{"Range", c.range}}));
    ASSERT_TRUE(HttpResponder(ex).SendFile(file.path()));
    std::vector<Span> spans;
    uint64_t text_bytes = 0;
    for (const HttpAnswer::Piece& p : ex->answer.body) {
      if (p.file_length > 0) {
        spans.push_back({p.file_offset, p.file_length});
      } else {
        // Part headers and boundaries only: never the file's own bytes.
        EXPECT_EQ(p.text.find('z'), std::string::npos) << p.text;
        text_bytes += p.text.size();
      }
    }
    EXPECT_EQ(spans, c.want);
    EXPECT_TRUE(ex->answer.file.valid());
    uint64_t span_bytes = 0;
    for (const Span& s : spans) span_bytes += s.length;
    // An absent length compares unequal to any number, so this also checks that one was set.
    EXPECT_EQ(ex->answer.content_length, text_bytes + span_bytes);
  }
}

TEST(HttpResponderTest, SendFileRefusesWhatIsNotARegularFile) {
  TempFile file("x");
  struct Case {
    std::string path;
    int want_status;
  };
  // A name that does not exist, a directory, and a path that treats a regular file as a directory
  // all give the same answer.
  const Case cases[] = {
      {file.dir() + "/missing.log", 404},
      {file.dir(), 404},
      {file.path() + "/below", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HttpRecorder rec(MakeRequest("GET"));
    rec.responder().SendFile(c.path);
    EXPECT_EQ(rec.status(), c.want_status);
    EXPECT_EQ(rec.body(), "404 page not found\n");
    EXPECT_EQ(rec.headers().Get("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST(HttpResponderTest, SniffsUnknownExtensions) {
  TempFile text("just words", ".zzz");
  HttpRecorder rec(MakeRequest("GET"));
  rec.responder().SendFile(text.path());
  EXPECT_EQ(rec.headers().Get("Content-Type"), "text/plain; charset=utf-8");

  // The extension says nothing here either, but control bytes such as these do not occur in text,
  // so the content is classed as binary.
  TempFile binary(std::string("\x01\x02\x03", 3), ".zzz");
  HttpRecorder rec2(MakeRequest("GET"));
  rec2.responder().SendFile(binary.path());
  EXPECT_EQ(rec2.headers().Get("Content-Type"), "application/octet-stream");
}

}  // namespace
}  // namespace sc
