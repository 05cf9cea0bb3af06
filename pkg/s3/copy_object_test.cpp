/*
 * Runs CopyObject between scripted HTTP servers that live in the test process, then checks the
 * error text and the requests those servers recorded. Most tests pair a source built on WriteReply
 * with the handler from Destination, and reach both through presigned clients made by Client. The
 * handlers run beside the copy and use the test's variables by reference, so these must outlive
 * the servers, and counters written there are atomic. The later tests cover silent peers,
 * cancelling, connection reuse and memory use; the last of these reads Linux's /proc.
 */
#include "pkg/s3/copy_object.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "pkg/errors/testing.h"
#include "pkg/s3/http_fixture_test_util.h"
#include "pkg/s3/sigv4.h"

namespace sc::s3 {
namespace {

using testing::FixtureConn;
using testing::FixtureRequest;
using testing::FixtureServer;

// Signs the URLs of these tests. It is a distinctive text so that an error message can be searched
// for it.
constexpr char kSecret[] = "fixture-secret-0123456789";

// The three ways an HTTP/1.1 answer marks the end of its body: a declared length, a final empty
// chunk, or the closing of the connection.
enum class Framing { kLength, kChunked, kClose };

// A scripted download answer.
struct SourceReply {
  // Everything after "HTTP/1.1 " on the status line. A bare "503" sends no reason phrase, which
  // one row below relies on.
  std::string status = "200 OK";
  Framing framing = Framing::kLength;
  std::string body;
  std::string extra_headers;  // full lines, each ending in \r\n
};

// Sends one scripted answer and gives up at the first failed write, since the copier may hang up
// early. It announces that the connection closes, so each request gets a connection of its own.
void WriteReply(FixtureConn& conn, const SourceReply& r) {
  std::string head = "HTTP/1.1 " + r.status + "\r\nConnection: close\r\n" + r.extra_headers;
  switch (r.framing) {
    case Framing::kLength:
      // Taken from the body itself, so an empty body declares length 0 rather than none.
      head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n";
      conn.Write(head) && conn.Write(r.body);
      return;
    case Framing::kChunked: {
      head += "Transfer-Encoding: chunked\r\n\r\n";
      if (!conn.Write(head)) return;
      // Two chunks when there is anything to split, so that the body arrives in pieces.
      const size_t half = r.body.size() / 2;
      // "hello" is split at 5 / 2 = 2 into "he" and "llo".
      for (std::string_view part :
           {std::string_view(r.body).substr(0, half), std::string_view(r.body).substr(half)}) {
        // An empty part must be skipped: written as a chunk it would be the end mark, and the rest
        // of the body would be lost. A one-byte body has an empty first half, an empty body two.
        if (part.empty()) continue;
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        if (!conn.Write(size) || !conn.Write(part) || !conn.Write("\r\n")) return;
      }
      conn.Write("0\r\n\r\n");
      return;
    }
    case Framing::kClose:
      // Declares no length at all; the body ends where the connection does, after this handler
      // returns.
      head += "\r\n";
      conn.Write(head) && conn.Write(r.body);
      return;
  }
}

// A destination that reads the whole upload, keeps it, and answers `status`.
FixtureServer::Handler Destination(std::string status) {
  // Holds its own copy of `status`, because the handler is used long after Destination has
  // returned.
  return [status](FixtureRequest& req, FixtureConn& conn) {
    // The pieces are gathered in the recorded request, where tests later find them through
    // requests().
    const bool ok = conn.ReadBody(req, [&req](std::string_view piece) { req.body.append(piece); });
    if (!ok) return;
    conn.Write("HTTP/1.1 " + status + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  };
}

// The handlers in these tests check no signature, so any key and secret will do.
PresignClient Client(const FixtureServer& server) {
  return PresignClient(server.endpoint(), "AKID", kSecret, "");
}

// Each row gives the source's answer, the object's record and the destination's status, and says
// what the copy must report and upload. In "declared length wins" the download declares 5 and the
// record says 99, so 5 is sent. In "declared 0 but size given" a declared 0 does not count as
// above 0, so the record's 4 is promised and the empty body then breaks that promise.
TEST(CopyObjectTest, StatusAndLengthRules) {
  struct Case {
    std::string name;
    SourceReply source;
    ObjectSpec obj;
    std::string dest_status;
    std::string want_error;   // empty: success
    int uploads;              // requests the destination sees; -1: not checked (a cut-off
                              // upload may or may not have reached it)
    std::string want_length;  // the upload's Content-Length; "chunked" for none
  };
  const std::string hello = "hello";
  // clang-format off
  const Case cases[] = {
      {"declared length wins", {"200 OK", Framing::kLength, hello, ""}, {"k", 99, ""}, "200 OK",
       "", 1, "5"},
      {"chunked uses size", {"200 OK", Framing::kChunked, hello, ""}, {"k", 5, "text/plain"},
       "200 OK", "", 1, "5"},
      {"chunked without size goes chunked", {"200 OK", Framing::kChunked, hello, ""}, {"k", 0, ""},
       "200 OK", "", 1, "chunked"},
      {"close-delimited without size", {"200 OK", Framing::kClose, hello, ""}, {"k", -1, ""},
       "200 OK", "", 1, "chunked"},
      {"empty chunked body is length 0", {"200 OK", Framing::kChunked, "", ""}, {"k", 0, ""},
       "200 OK", "", 1, "0"},
      {"empty declared body is length 0", {"200 OK", Framing::kLength, "", ""}, {"k", 0, ""},
       "200 OK", "", 1, "0"},
      {"size too small", {"200 OK", Framing::kChunked, hello, ""}, {"k", 3, ""}, "200 OK",
       "upload: request body is longer than the declared content length 3", -1, ""},
      {"size too large", {"200 OK", Framing::kChunked, hello, ""}, {"k", 9, ""}, "200 OK",
       "upload: request body length 5 differs from the declared content length 9", -1, ""},
      {"declared 0 but size given", {"200 OK", Framing::kLength, "", ""}, {"k", 4, ""}, "200 OK",
       "upload: request body length 0 differs from the declared content length 4", -1, ""},
      {"source 404", {"404 Not Found", Framing::kLength, "<Error/>", ""}, {"dir/a b.txt", 5, ""},
       "200 OK", "source object not found: dir/a b.txt", 0, ""},
      {"source 403", {"403 Forbidden", Framing::kLength, "<Error/>", ""}, {"k", 5, ""}, "200 OK",
       "download status: 403 Forbidden", 0, ""},
      {"source 206", {"206 Partial Content", Framing::kLength, hello, ""}, {"k", 5, ""}, "200 OK",
       "download status: 206 Partial Content", 0, ""},
      {"source reason kept", {"500 Kaboom", Framing::kLength, "", ""}, {"k", 5, ""}, "200 OK",
       "download status: 500 Kaboom", 0, ""},
      {"source reason filled in", {"503", Framing::kLength, "", ""}, {"k", 5, ""}, "200 OK",
       "download status: 503 Service Unavailable", 0, ""},
      {"dest 201", {"200 OK", Framing::kLength, hello, ""}, {"k", 5, ""}, "201 Created",
       "upload status: 201 Created", 1, "5"},
      {"dest 204", {"200 OK", Framing::kLength, hello, ""}, {"k", 5, ""}, "204 No Content",
       "upload status: 204 No Content", 1, "5"},
      {"dest 403", {"200 OK", Framing::kLength, hello, ""}, {"k", 5, ""}, "403 Forbidden",
       "upload status: 403 Forbidden", 1, "5"},
      {"blank content type is none", {"200 OK", Framing::kLength, hello, ""}, {"k", 5, " \t "},
       "200 OK", "", 1, "5"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New servers for every row, so the recorded requests belong to this row alone.
    FixtureServer src([&c](FixtureRequest&, FixtureConn& conn) { WriteReply(conn, c.source); });
    FixtureServer dst(Destination(c.dest_status));
    const Error err = CopyObject(Context::Background(), Client(src), "src-bucket", Client(dst),
                                 "dst-bucket", c.obj);
    if (c.want_error.empty()) {
      EXPECT_OK(err) << err.message();
    } else {
      EXPECT_EQ(err.message(), c.want_error);
    }
    if (c.uploads < 0) continue;
    std::vector<FixtureRequest> uploads = dst.requests();
    ASSERT_EQ(uploads.size(), static_cast<size_t>(c.uploads));
    if (c.uploads == 0) continue;
    const FixtureRequest& put = uploads[0];
    EXPECT_EQ(put.method, "PUT");
    if (c.want_length == "chunked") {
      EXPECT_FALSE(put.Header("content-length").has_value());
      EXPECT_EQ(put.Header("transfer-encoding").value_or(""), "chunked");
    } else {
      // "none" stands in for a missing header and equals no expected length, so an absent
      // Content-Length fails the check.
      EXPECT_EQ(put.Header("content-length").value_or("none"), c.want_length);
      EXPECT_FALSE(put.Header("transfer-encoding").has_value());
    }
    if (c.want_error.empty()) {
      EXPECT_EQ(put.body, c.source.body);
    }
    // Blank covers tabs as well as spaces here. A blank type must be neither sent nor signed: a
    // signed header that is not sent would make a real server refuse the upload.
    if (c.obj.content_type.find_first_not_of(" \t") == std::string::npos) {
      EXPECT_FALSE(put.Header("content-type").has_value());
      // The "&" closes the list, so this matches only when host is the single signed header.
      EXPECT_NE(put.target.find("X-Amz-SignedHeaders=host&"), std::string::npos);
    } else {
      EXPECT_EQ(put.Header("content-type").value_or(""), c.obj.content_type);
      // "%3B" is the escaped semicolon between the two signed names.
      EXPECT_NE(put.target.find("X-Amz-SignedHeaders=content-type%3Bhost&"), std::string::npos);
    }
    // libcurl by itself adds "Expect: 100-continue" to some uploads, those of unknown length among
    // them, and then holds the body back while it waits for a go-ahead. The chunked rows would
    // show it.
    EXPECT_FALSE(put.Header("expect").has_value());
  }
}

// Stored content encodings are copied as bytes: nothing is asked for and nothing decoded.
TEST(CopyObjectTest, CopiesEncodedObjectsVerbatim) {
  // The explicit length keeps the zero bytes, at the first of which a string made from the bare
  // literal would stop.
  const std::string gz(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\x48\xcd\xc9\xc9\x07\x00"
      "\x86\xa6\x10\x36\x05\x00\x00\x00",
      25);
  for (Framing framing : {Framing::kLength, Framing::kChunked}) {
    SCOPED_TRACE(static_cast<int>(framing));
    SourceReply reply{"200 OK", framing, gz, "Content-Encoding: gzip\r\n"};
    FixtureServer src([&reply](FixtureRequest&, FixtureConn& conn) { WriteReply(conn, reply); });
    FixtureServer dst(Destination("200 OK"));
    const Error err = CopyObject(Context::Background(), Client(src), "b", Client(dst), "b",
                                 {"hello.txt.gz", 25, "application/gzip"});
    ASSERT_OK(err) << err.message();
    ASSERT_EQ(src.requests().size(), 1u);
    // Asking for an encoding would allow a server to compress the answer on the way, and the bytes
    // would no longer be the stored ones.
    EXPECT_FALSE(src.requests()[0].Header("accept-encoding").has_value());
    EXPECT_FALSE(src.requests()[0].Header("te").has_value());
    ASSERT_EQ(dst.requests().size(), 1u);
    EXPECT_EQ(dst.requests()[0].body, gz);
    // With a declared length the 25 comes from the download, with chunks from the object's record.
    EXPECT_EQ(dst.requests()[0].Header("content-length").value_or(""), "25");
  }
}

TEST(CopyObjectTest, SameKeyEscapedInBothUrls) {
  SourceReply reply{"200 OK", Framing::kLength, "x", ""};
  FixtureServer src([&reply](FixtureRequest&, FixtureConn& conn) { WriteReply(conn, reply); });
  FixtureServer dst(Destination("200 OK"));
  // Mixes characters that need escaping with "~" and "/", which stay as they are, and a ".."
  // segment. HTTP clients, libcurl by default among them, fold such segments away, which would
  // change the key and no longer match the signed path.
  const std::string key = "a/b c/+~%/\xE2\x9C\x93/../x";
  ASSERT_OK(CopyObject(Context::Background(), Client(src), "sb", Client(dst), "db", {key, 1, ""}));
  const std::string path = "/" + UriEncode(key, true) + "?";
  // Pins the escaped form as plain text, so that the two checks below do not merely compare
  // UriEncode with itself.
  EXPECT_EQ(path, "/a/b%20c/%2B~%25/%E2%9C%93/../x?");
  // rfind with position 0 tests for a prefix. The "?" at the end of `path` makes sure that the
  // path stops there.
  EXPECT_EQ(src.requests()[0].target.rfind("/sb" + path, 0), 0u) << src.requests()[0].target;
  EXPECT_EQ(dst.requests()[0].target.rfind("/db" + path, 0), 0u) << dst.requests()[0].target;
}

TEST(CopyObjectTest, TransportErrorsNameStepNotUrl) {
  int closed_port = 0;
  {
    // Opened only to learn a free port. Leaving the block destroys the server, so connections to
    // that port are refused afterwards.
    FixtureServer gone([](FixtureRequest&, FixtureConn&) {});
    closed_port = gone.port();
  }
  const PresignClient closed("http://127.0.0.1:" + std::to_string(closed_port), "AKID", kSecret,
                             "");
  SourceReply reply{"200 OK", Framing::kLength, "data", ""};
  FixtureServer src([&reply](FixtureRequest&, FixtureConn& conn) { WriteReply(conn, reply); });
  FixtureServer dst(Destination("200 OK"));

  struct Case {
    std::string name;
    const PresignClient* from;
    const PresignClient* to;
    std::string want_prefix;
  };
  // Named variables, because the rows below keep pointers to them.
  const PresignClient src_client = Client(src);
  const PresignClient dst_client = Client(dst);
  const Case cases[] = {
      {"source down", &closed, &dst_client, "download: "},
      {"destination down", &src_client, &closed, "upload: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Error err =
        CopyObject(Context::Background(), *c.from, "b", *c.to, "b", {"secret/key.bin", 4, ""});
    ASSERT_FALSE(err.ok());
    const std::string& msg = err.message();
    EXPECT_EQ(msg.rfind(c.want_prefix, 0), 0u) << msg;
    // Longer than the prefix alone, so some cause must follow the name of the step.
    EXPECT_GT(msg.size(), c.want_prefix.size()) << msg;
    // The query of a presigned URL is full of "X-Amz-" names, so finding one would mean that the
    // URL had leaked into the message. The object's path and the secret are looked for as well.
    EXPECT_EQ(msg.find("X-Amz-"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("secret/key.bin"), std::string::npos) << msg;
    EXPECT_EQ(msg.find(kSecret), std::string::npos) << msg;
  }
}

TEST(CopyObjectTest, PresignFailuresNameTheirSide) {
  FixtureServer dst(Destination("200 OK"));
  // Without a scheme the endpoint is rejected while the URL is being made, so this host is never
  // contacted.
  const PresignClient bad("s3.example.com", "AKID", kSecret, "");
  const PresignClient good = Client(dst);
  const ObjectSpec obj{"k", 1, ""};
  const Error get_err = CopyObject(Context::Background(), bad, "b", good, "b", obj);
  EXPECT_EQ(get_err.message(), "presign get: invalid endpoint \"s3.example.com\": no scheme");
  const Error put_err = CopyObject(Context::Background(), good, "b", bad, "b", obj);
  EXPECT_EQ(put_err.message(), "presign put: invalid endpoint \"s3.example.com\": no scheme");
  // `good` points at the same server in both calls, first as the destination and then as the
  // source. An empty list therefore also shows that both URLs are made before the download is
  // sent.
  EXPECT_TRUE(dst.requests().empty());
}

// Sent as it stands, the line break would end the Content-Type header and turn the rest of the
// value into a header of its own. The copy must fail instead, and the destination must see no
// request.
TEST(CopyObjectTest, ContentTypeWithLineBreakIsNotSent) {
  SourceReply reply{"200 OK", Framing::kLength, "x", ""};
  FixtureServer src([&reply](FixtureRequest&, FixtureConn& conn) { WriteReply(conn, reply); });
  FixtureServer dst(Destination("200 OK"));
  const Error err = CopyObject(Context::Background(), Client(src), "b", Client(dst), "b",
                               {"k", 1, "text/plain\r\nX-Injected: 1"});
  EXPECT_EQ(err.message(), "upload: invalid header field value for Content-Type");
  EXPECT_TRUE(dst.requests().empty());
}

// A source that sends a little at a time and never ends, until its peer goes away.
FixtureServer::Handler EndlessSource(std::atomic<int64_t>* sent) {
  return [sent](FixtureRequest&, FixtureConn& conn) {
    if (!conn.Write("HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n")) {
      return;
    }
    // A complete chunk: "400" is hexadecimal for the 1024 bytes that follow.
    const std::string chunk = "400\r\n" + std::string(1024, 'z') + "\r\n";
    for (int i = 0; i < 6000; ++i) {  // bounded: at most about five minutes
      // Fails once the copier has closed the connection, which is how this source normally ends.
      if (!conn.Write(chunk)) return;
      *sent += 1024;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  };
}

TEST(CopyObjectTest, CancelledContextStopsTheUpload) {
  // Declared before the server that writes to it, so it is destroyed after that server.
  std::atomic<int64_t> sent{0};
  FixtureServer src(EndlessSource(&sent));
  FixtureServer dst(Destination("200 OK"));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  const PresignClient from = Client(src);
  const PresignClient to = Client(dst);
  // Runs on another thread so that this one can cancel it. `ctx = ctx` makes a copy because C++17
  // does not let a lambda capture a structured binding directly.
  auto copy = std::async(std::launch::async, [&, ctx = ctx] {
    return CopyObject(ctx, from, "b", to, "b", {"endless", 0, ""});
  });
  while (sent.load() < 4096) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // By now at least four chunks of 1024 bytes have been written, so the source has answered and
  // the copy is in its upload step. That is why the error names the upload.
  cancel();
  // Generous: the point is that the copy ends at all, long before the source would.
  ASSERT_EQ(copy.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const Error err = copy.get();
  EXPECT_EQ(err.message(), "upload: context canceled");
  // The cause must also be recognisable through the added prefix, not only by its text.
  EXPECT_TRUE(Is(err, kCanceled));
}

TEST(CopyObjectTest, DoneContextSendsNothing) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  SourceReply reply{"200 OK", Framing::kLength, "x", ""};
  FixtureServer src([&reply](FixtureRequest&, FixtureConn& conn) { WriteReply(conn, reply); });
  FixtureServer dst(Destination("200 OK"));
  const Error err = CopyObject(ctx, Client(src), "b", Client(dst), "b", {"k", 1, ""});
  // Both steps are still ahead, and the first of them gives the error its name.
  EXPECT_EQ(err.message(), "download: context canceled");
  EXPECT_TRUE(Is(err, kCanceled));
  EXPECT_TRUE(src.requests().empty());
  EXPECT_TRUE(dst.requests().empty());
}

// How long a silent fixture peer waits for the copier to hang up. Far beyond the limits under
// test; it only turns a copier that never gives up into a failed test instead of a hung one.
constexpr std::chrono::seconds kPeerPatience{20};

// A peer that stops answering: it keeps the connection open, reads what comes and says nothing.
// Counts the connections that the copier hung up.
void Silent(FixtureConn& conn, std::atomic<int>* hung_up) {
  // Counts only a hang-up that was really seen. When the patience runs out the counter stays as it
  // was, and the test's check for 1 fails.
  if (conn.WaitForHangUp(kPeerPatience)) ++*hung_up;
}

// The limit covers the whole copy, the answering peer's part too, so it is seconds: only the silent
// peer has to run into it.
TEST(CopyObjectTest, PeerThatStopsAnsweringFailsTheCopy) {
  CopyOptions quick;
  // Short enough to test, yet long enough for the peer that does answer to finish its part.
  quick.stall_timeout = absl::Seconds(3);
  const std::string stalled = "transfer stalled: no data moved for 3s";
  std::atomic<int> hung_up{0};
  const SourceReply hello{"200 OK", Framing::kLength, "hello", ""};
  struct Case {
    std::string name;
    FixtureServer::Handler source;
    FixtureServer::Handler dest;
    std::string want;
  };
  // Which step is blamed depends on how far the download got. With no answer at all it is the
  // download. Once the head has arrived it is the upload, even when the source is the one that
  // stops, as in the second row, which promises 10 bytes and sends 5.
  const Case cases[] = {
      {"source accepts and never answers",
       [&](FixtureRequest&, FixtureConn& conn) { Silent(conn, &hung_up); }, Destination("200 OK"),
       "download: " + stalled},
      {"source stops in the middle of the body",
       [&](FixtureRequest&, FixtureConn& conn) {
         if (conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello")) {
           Silent(conn, &hung_up);
         }
       },
       Destination("200 OK"), "upload: " + stalled},
      {"destination takes the body and never answers",
       [&](FixtureRequest&, FixtureConn& conn) { WriteReply(conn, hello); },
       [&](FixtureRequest& req, FixtureConn& conn) {
         if (conn.ReadBody(req, [](std::string_view) {})) Silent(conn, &hung_up);
       },
       "upload: " + stalled},
      {"destination never answers",
       [&](FixtureRequest&, FixtureConn& conn) { WriteReply(conn, hello); },
       [&](FixtureRequest&, FixtureConn& conn) { Silent(conn, &hung_up); }, "upload: " + stalled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter is shared by the rows, so it starts again from zero for each.
    hung_up = 0;
    FixtureServer src(c.source);
    FixtureServer dst(c.dest);
    const Error err =
        CopyObject(Context::Background(), Client(src), "b", Client(dst), "b", {"k", 10, ""}, quick);
    EXPECT_EQ(err.message(), c.want);
    // The copier let go of the silent peer's connection (waits until the peers are done).
    src.requests();
    dst.requests();
    // Each row has exactly one silent peer; the other one answers or is never contacted.
    EXPECT_EQ(hung_up.load(), 1);
  }
}

// A service whose connections are never made: the copy gives up after the connect time-out,
// whichever side it is.
TEST(CopyObjectTest, ConnectTimeOut) {
  CopyOptions options;
  options.connect_timeout = absl::Milliseconds(300);
  options.stall_timeout = absl::InfiniteDuration();  // the connect time-out alone must end it
  SourceReply reply{"200 OK", Framing::kLength, "x", ""};
  FixtureServer src([&reply](FixtureRequest&, FixtureConn& conn) { WriteReply(conn, reply); });
  FixtureServer dst(Destination("200 OK"));
  struct Case {
    std::string name;
    // Picks the side that cannot be reached; the other side gets a working server.
    bool source_unanswered;
    std::string want_prefix;
  };
  const Case cases[] = {
      {"source", true, "download: "},
      {"destination", false, "upload: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Held by pointer so that it can be dropped in the middle of the test, below.
    auto unanswered = std::make_unique<testing::UnansweredPort>();
    const PresignClient nowhere(unanswered->endpoint(), "AKID", kSecret, "");
    const PresignClient from = c.source_unanswered ? nowhere : Client(src);
    const PresignClient to = c.source_unanswered ? Client(dst) : nowhere;
    // Runs on its own thread so that the wait for it can be limited.
    auto copy = std::async(std::launch::async, [&] {
      return CopyObject(Context::Background(), from, "b", to, "b", {"k", 1, ""}, options);
    });
    if (copy.wait_for(kPeerPatience) != std::future_status::ready) {
      unanswered.reset();  // refuses the next attempt, so that the copy ends
      ADD_FAILURE() << "the copy was still connecting after " << kPeerPatience.count() << " s";
    }
    // get() blocks until the copy has ended, so a copy that is still connecting must first be made
    // to fail, as the branch above does.
    const std::string msg = copy.get().message();
    EXPECT_EQ(msg.rfind(c.want_prefix, 0), 0u) << msg;
    // libcurl words it "Connection timeout after 300 ms" or "Failed to connect to ... after
    // 300 ms: Timeout was reached", depending on where the time ran out.
    std::string lower = msg;
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_NE(lower.find("timeout"), std::string::npos) << msg;
  }
}

// A run whose client goes away while the source has not answered yet.
TEST(CopyObjectTest, CancelWhileAwaitingTheSource) {
  // Tells the test that the request has reached the source, so that the cancel falls into the wait
  // for an answer and not before it.
  std::promise<void> asked;
  std::atomic<int> hung_up{0};
  FixtureServer src([&](FixtureRequest&, FixtureConn& conn) {
    // A promise can be set only once; a second request would throw here, so this relies on the
    // copy sending a single GET.
    asked.set_value();
    Silent(conn, &hung_up);
  });
  FixtureServer dst(Destination("200 OK"));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  const PresignClient from = Client(src);
  const PresignClient to = Client(dst);
  auto copy = std::async(std::launch::async, [&, ctx = ctx] {
    return CopyObject(ctx, from, "b", to, "b", {"k", 1, ""});  // default limits: a minute
  });
  asked.get_future().wait();
  cancel();
  const Error err = copy.get();
  EXPECT_EQ(err.message(), "download: context canceled");
  EXPECT_TRUE(Is(err, kCanceled));
  // Called for its waiting alone: the handler must have finished before the counter is read.
  src.requests();
  EXPECT_EQ(hung_up.load(), 1);
  EXPECT_TRUE(dst.requests().empty());
}

// A keep-alive peer: reads the whole request and answers with a framed body.
FixtureServer::Handler KeepAlivePeer(std::string body) {
  return [body](FixtureRequest& req, FixtureConn& conn) {
    // The request has to be read to its end, or the unread bytes would be taken for the start of
    // the next request on the same connection.
    if (!conn.ReadBody(req, [](std::string_view) {})) return;
    // The same handler serves both sides: a GET gets the body, a PUT an empty answer.
    const std::string answer = req.method == "GET" ? body : "";
    // The exact length tells the copier where the answer ends without a close, which is what
    // allows the connection to be used again.
    conn.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(answer.size()) + "\r\n\r\n" +
               answer);
  };
}

// A session's connections serve the next copies of its own run and no other: a copy in another
// session (another run, on another thread) or without one connects afresh.
TEST(CopyObjectTest, SessionKeepsConnectionsForItsOwnCopies) {
  FixtureServer src(KeepAlivePeer("hello"), /*keep_alive=*/true);
  FixtureServer dst(KeepAlivePeer(""), /*keep_alive=*/true);
  const PresignClient from = Client(src);
  const PresignClient to = Client(dst);
  // The size 5 matches the "hello" that the source sends for every key.
  auto copy = [&](const std::string& key, CopySession* session) {
    const Error err =
        CopyObject(Context::Background(), from, "b", to, "b", {key, 5, ""}, {}, session);
    EXPECT_OK(err) << key << ": " << err.message();
  };
  {
    // Stays alive until the end of the block, so its idle connections are still open while the
    // other copies run. The rising counts then show that nobody borrowed them.
    CopySession run;
    // Three copies one after another need a single connection to each side.
    for (const char* key : {"a", "b", "c"}) copy(key, &run);
    EXPECT_EQ(src.connections(), 1);
    EXPECT_EQ(dst.connections(), 1);
    std::thread other([&] {
      CopySession other_run;
      copy("d", &other_run);
      copy("e", &other_run);
    });
    // Joined before the counts are read. The two copies of the other session add one connection to
    // each side, not two.
    other.join();
    EXPECT_EQ(src.connections(), 2);
    EXPECT_EQ(dst.connections(), 2);
    // Without a session the copy connects afresh, which takes the count from 2 to 3.
    copy("f", nullptr);
    EXPECT_EQ(src.connections(), 3);
    EXPECT_EQ(dst.connections(), 3);
  }
  // Asked only after `run` has closed its connections, since requests() waits for the peers to be
  // done. The six copies "a" to "f" made one request each on either side.
  EXPECT_EQ(src.requests().size(), 6u);
  EXPECT_EQ(dst.requests().size(), 6u);
}

// Peak resident memory of this process, in bytes, since the last ResetPeakRss.
int64_t PeakRss() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // VmHWM is the highest resident size, given in kB. substr(6) drops the label, and stoll skips
    // the blanks and stops before the unit: "VmHWM: 2048 kB" gives 2048 * 1024 = 2097152.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  // No such line, as on a system without /proc.
  return -1;
}

// Writing 5 to clear_refs makes Linux set the peak back to the present resident size. Without this
// an earlier, larger peak of the test process would hide what the copy itself uses.
bool ResetPeakRss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  // The text sits in the stream's buffer until here, so a refused write shows in good() only after
  // the flush.
  clear.flush();
  return clear.good();
}

// The present resident size in bytes, read in the same way as the peak, or -1 when the line is
// missing.
int64_t CurrentRss() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

// Deterministic bytes, generated on the fly by both ends; the same stream comes out whenever
// every piece asked for but the last is a multiple of 8 bytes long.
class ByteStream {
 public:
  // Each step of 8 bytes scrambles the state by shifts and xors and writes it out. For 10 bytes
  // the second step writes only 2 and the other 6 are lost, which is why only the last piece may
  // have such a length.
  void Fill(char* out, size_t n) {
    for (size_t i = 0; i < n; i += 8) {
      state_ ^= state_ << 13;
      state_ ^= state_ >> 7;
      state_ ^= state_ << 17;
      std::memcpy(out + i, &state_, std::min<size_t>(8, n - i));
    }
  }

 private:
  // Must not be zero: shifts and xors would keep a zero state at zero for ever.
  uint64_t state_ = 0x9E3779B97F4A7C15ull;
};

// A running SHA-256, so that both ends can compare 64 MiB without keeping them. Update may be
// called any number of times, Final once, after the last piece.
struct Digest {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  Digest() { EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr); }
  void Update(std::string_view s) { EVP_DigestUpdate(ctx.get(), s.data(), s.size()); }
  // Returns the 32 raw bytes, not hexadecimal text, which is enough for comparing two digests.
  std::string Final() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &n);
    return std::string(reinterpret_cast<char*>(md), n);
  }
};

// The whole object never sits in memory: 64 MiB pass through while the process's peak resident
// size grows by well under that. The margin is wide because the sanitizer build keeps freed
// blocks resident for a while (its quarantine); the benchmark measures the actual figure.
TEST(CopyObjectTest, LargeObjectStreamsInBoundedMemory) {
  constexpr int64_t kSize = 64ll << 20;
  // 32 MiB. A copy that held the whole object would add at least 64 MiB and go well past this.
  constexpr int64_t kAllowedGrowth = kSize / 2;
  for (Framing framing : {Framing::kLength, Framing::kChunked}) {
    SCOPED_TRACE(static_cast<int>(framing));
    std::string want_digest;
    {
      ByteStream bytes;
      Digest digest;
      // Pieces of 1 MiB here and of 64 KiB in the source are both multiples of 8, so the two
      // streams are the same. 64 MiB divides evenly by either, and no short piece occurs.
      std::string buf(1 << 20, '\0');
      for (int64_t left = kSize; left > 0; left -= static_cast<int64_t>(buf.size())) {
        bytes.Fill(buf.data(), buf.size());
        digest.Update(buf);
      }
      want_digest = digest.Final();
    }
    std::string received_digest;
    int64_t received = 0;
    FixtureServer src([&](FixtureRequest&, FixtureConn& conn) {
      std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
      head += framing == Framing::kLength ? "Content-Length: " + std::to_string(kSize) + "\r\n\r\n"
                                          : std::string("Transfer-Encoding: chunked\r\n\r\n");
      if (!conn.Write(head)) return;
      ByteStream bytes;
      // Static, so that the 64 KiB do not lie on the stack of the handler's thread.
      static char buf[64 * 1024];
      for (int64_t left = kSize; left > 0;) {
        const size_t n = static_cast<size_t>(std::min<int64_t>(left, sizeof buf));
        bytes.Fill(buf, n);
        if (framing == Framing::kChunked) {
          char size[32];
          std::snprintf(size, sizeof size, "%zx\r\n", n);
          if (!conn.Write(size)) return;
        }
        if (!conn.Write(std::string_view(buf, n))) return;
        if (framing == Framing::kChunked && !conn.Write("\r\n")) return;
        left -= static_cast<int64_t>(n);
      }
      if (framing == Framing::kChunked) conn.Write("0\r\n\r\n");
    });
    // Digests each piece and drops it. The handler from Destination would keep the whole upload in
    // this same process and spoil the measurement.
    FixtureServer dst([&](FixtureRequest& req, FixtureConn& conn) {
      Digest digest;
      if (!conn.ReadBody(req, [&digest](std::string_view piece) { digest.Update(piece); })) return;
      // Both results are stored before the answer is written. The copy cannot succeed without that
      // answer, so they are in place when the test reads them.
      received = static_cast<int64_t>(req.body_bytes);
      received_digest = digest.Final();
      conn.Write("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    });
    const PresignClient from = Client(src);
    const PresignClient to = Client(dst);
    {
      // One small copy first, so that one-time set-up (TLS library, shared caches) is not counted.
      SourceReply reply{"200 OK", Framing::kLength, "warm", ""};
      FixtureServer warm_src(
          [&reply](FixtureRequest&, FixtureConn& conn) { WriteReply(conn, reply); });
      FixtureServer warm_dst(Destination("200 OK"));
      ASSERT_OK(CopyObject(Context::Background(), Client(warm_src), "b", Client(warm_dst), "b",
                           {"w", 4, ""}));
    }
    // After the warm-up and right before the copy, so that the peak covers the copy and little
    // else.
    ASSERT_TRUE(ResetPeakRss()) << "cannot reset the peak RSS";
    const int64_t before = CurrentRss();
    const Error err = CopyObject(Context::Background(), from, "b", to, "b", {"big", kSize, ""});
    // Read before the checks, so that their own memory use does not count.
    const int64_t peak = PeakRss();
    ASSERT_OK(err) << err.message();
    EXPECT_EQ(received, kSize);
    EXPECT_EQ(received_digest, want_digest);
    EXPECT_LT(peak - before, kAllowedGrowth) << "peak " << peak << " before " << before;
  }
}

}  // namespace
}  // namespace sc::s3
