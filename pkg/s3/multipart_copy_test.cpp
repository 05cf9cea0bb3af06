/*
 * Runs CopyObject against a scripted S3 peer on the loopback interface and compares the error
 * text, the sequence of requests and the stored object with what each case expects. The same peer
 * plays source and destination, so its one call log shows how downloads and uploads interleave. A
 * test sets the peer's failure switches, runs the copy to its end and only then reads the results.
 * The last test checks the part size arithmetic and the XML helpers without a server.
 */
#include "pkg/s3/multipart_copy.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "pkg/errors/testing.h"
#include "pkg/s3/http_fixture_test_util.h"

namespace sc::s3 {
namespace {

using testing::FixtureConn;
using testing::FixtureRequest;
using testing::FixtureServer;

// Serve works out a part's number from its offset divided by kPart, so a test that lets ranged
// GETs happen must copy with this part size.
constexpr int64_t kPart = kMinPartSize;

// One scripted S3 service holding the source object "src/big" and taking multipart uploads into
// "dst/big", with a switch per step that makes it fail.
class MultipartPeer {
 public:
  explicit MultipartPeer(std::string data)
      : data_(std::move(data)),
        server_([this](FixtureRequest& req, FixtureConn& conn) { Serve(req, conn); }) {}

  // Serve does not check signatures, so the credentials only have to be good enough to sign with.
  PresignClient Client() const { return PresignClient(server_.endpoint(), "AKID", "secret", ""); }

  // Set the switches before the copy starts: Serve reads them on the server's threads, while the
  // tests write them without the lock.
  std::string fail_create;        // a status line for CreateMultipartUpload
  // Parts count from 1, so 0 matches none and leaves the switch off.
  int fail_source_part = 0;       // this part's ranged GET answers 500
  int refuse_part = 0;            // this part's UploadPart answers 403
  bool complete_in_body = false;  // CompleteMultipartUpload answers 200 with an <Error>

  // What the destination holds once it completed the upload, or nothing.
  std::optional<std::string> object;
  std::string complete_body;
  std::string create_type;  // the Content-Type CreateMultipartUpload carried
  // The requests seen, as "METHOD path?operation" (signatures left out).
  std::vector<std::string> Calls() {
    // Serve holds the lock until its reply is written, so a caller that already has the answer to
    // a request finds that request in the log.
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  static std::string Param(const std::string& target, const std::string& name) {
    const size_t q = target.find('?');
    if (q == std::string::npos) return "";
    const std::vector<std::string> pairs = absl::StrSplit(target.substr(q + 1), '&');
    for (const std::string& kv : pairs) {
      // Without an equals sign the position is npos, and the whole piece is taken as the name.
      const size_t eq = kv.find('=');
      if (kv.substr(0, eq) == name) return eq == std::string::npos ? "" : kv.substr(eq + 1);
    }
    return "";
  }
  // Compares only the start of a parameter name; "uploads" and "uploadId" differ in their seventh
  // letter, so neither is taken for the other.
  static bool Has(const std::string& target, const std::string& name) {
    return absl::StrContains(target, "?" + name) || absl::StrContains(target, "&" + name);
  }
  static void Reply(FixtureConn& conn, const std::string& status, const std::string& headers,
                    const std::string& body) {
    // Each line in the extra headers must bring its own line ending, because Content-Length
    // follows directly.
    conn.Write(absl::StrCat("HTTP/1.1 ", status, "\r\nConnection: close\r\n", headers,
                            "Content-Length: ", body.size(), "\r\n\r\n", body));
  }

  void Serve(FixtureRequest& req, FixtureConn& conn) {
    std::string body;
    // Read before the lock is taken: the copy feeds this PUT from a GET that needs the same lock
    // to be answered, so holding it here could block both. It also means an upload is logged only
    // after its whole body has arrived, hence after the GET that supplies it.
    if (!conn.ReadBody(req, [&body](std::string_view p) { body.append(p); })) return;
    const std::string path = req.target.substr(0, req.target.find('?'));
    std::lock_guard<std::mutex> lock(mu_);
    if (req.method == "GET") {
      const std::string range = req.Header("range").value_or("");
      int64_t first = 0, last = 0;
      // A missing Range header gives an empty string, which yields no numbers, and the object is
      // sent whole.
      if (std::sscanf(range.c_str(), "bytes=%ld-%ld", &first, &last) != 2) {
        calls_.push_back("GET whole");
        Reply(conn, "200 OK", "", data_);
        return;
      }
      const int part = static_cast<int>(first / kPart) + 1;
      calls_.push_back(absl::StrCat("GET part ", part));
      if (part == fail_source_part) return Reply(conn, "500 Internal Server Error", "", "");
      // Range ends are inclusive. The end is cut to the real object and the header states the real
      // size, which is how a copy with a wrong recorded size finds out.
      last = std::min<int64_t>(last, static_cast<int64_t>(data_.size()) - 1);
      Reply(conn, "206 Partial Content",
            absl::StrCat("Content-Range: bytes ", first, "-", last, "/", data_.size(), "\r\n"),
            data_.substr(first, last - first + 1));
      return;
    }
    // Must come before the general POST branch below, which would treat a create request as a
    // completion.
    if (req.method == "POST" && Has(req.target, "uploads")) {
      calls_.push_back("create");
      create_type = req.Header("content-type").value_or("");
      if (!fail_create.empty()) return Reply(conn, fail_create, "", "");
      Reply(conn, "200 OK", "",
            "<InitiateMultipartUploadResult><Bucket>dst</Bucket><Key>big</Key>"
            "<UploadId>u-1</UploadId></InitiateMultipartUploadResult>");
      return;
    }
    if (req.method == "PUT" && !Has(req.target, "uploadId")) {
      calls_.push_back("PUT whole");
      object = body;
      Reply(conn, "200 OK", "", "");
      return;
    }
    // The remaining operations belong to the upload created above; a wrong id is recorded as a
    // test failure but the request is still served.
    EXPECT_EQ(Param(req.target, "uploadId"), "u-1") << req.target;
    if (req.method == "PUT") {
      const int part = std::stoi(Param(req.target, "partNumber"));
      calls_.push_back(absl::StrCat("put part ", part));
      if (part == refuse_part) return Reply(conn, "403 Forbidden", "", "");
      parts_[part] = body;
      Reply(conn, "200 OK", absl::StrCat("ETag: \"e", part, "\"\r\n"), "");
      return;
    }
    if (req.method == "POST") {
      calls_.push_back("complete");
      complete_body = body;
      if (complete_in_body)
        return Reply(conn, "200 OK", "", "<Error><Code>InternalError</Code></Error>");
      std::string whole;
      // The map iterates by part number, so the pieces join in object order.
      for (const auto& [n, p] : parts_) whole += p;
      object = whole;
      Reply(conn, "200 OK", "", "<CompleteMultipartUploadResult/>");
      return;
    }
    if (req.method == "DELETE") {
      calls_.push_back("abort");
      parts_.clear();
      Reply(conn, "204 No Content", "", "");
      return;
    }
    calls_.push_back("unexpected " + req.method + " " + path);
    Reply(conn, "400 Bad Request", "", "");
  }

  std::string data_;
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::map<int, std::string> parts_;
  // Declared last so that it starts once the other members exist and is destroyed first, joining
  // its threads while the data they use is still alive.
  FixtureServer server_;
};

TEST(MultipartCopyTest, PartsAndAbort) {
  // Two full parts and a tail of 12345 bytes, so the third part is a short one.
  const std::string data = testing::Bytes(2 * kPart + 12345, 7);
  const int64_t size = static_cast<int64_t>(data.size());
  struct Case {
    const char* what;
    std::function<void(MultipartPeer&)> script;
    int64_t size;  // the record's size
    std::string want_err;
    std::vector<std::string> want_calls;
  };
  const std::vector<std::string> all = {"create",     "GET part 1", "put part 1", "GET part 2",
                                        "put part 2", "GET part 3", "put part 3", "complete"};
  // No "abort" is expected when the create request is refused, since there is no upload id yet. In
  // the last case the first range itself matches and only the total differs, so the copy stops at
  // part 1.
  const Case cases[] = {
      {"three parts", [](MultipartPeer&) {}, size, "", all},
      {"create refused",
       [](MultipartPeer& p) { p.fail_create = "403 Forbidden"; },
       size,
       "create multipart upload: status 403 Forbidden",
       {"create"}},
      {"source fails part 2",
       [](MultipartPeer& p) { p.fail_source_part = 2; },
       size,
       "part 2: download status: 500 Internal Server Error",
       {"create", "GET part 1", "put part 1", "GET part 2", "abort"}},
      {"destination refuses part 3",
       [](MultipartPeer& p) { p.refuse_part = 3; },
       size,
       "part 3: upload status: 403 Forbidden",
       {"create", "GET part 1", "put part 1", "GET part 2", "put part 2", "GET part 3",
        "put part 3", "abort"}},
      {"complete fails in its body",
       [](MultipartPeer& p) { p.complete_in_body = true; },
       size,
       "complete multipart upload: status 200 OK",
       {"create", "GET part 1", "put part 1", "GET part 2", "put part 2", "GET part 3",
        "put part 3", "complete", "abort"}},
      {"record larger than the object",
       [](MultipartPeer&) {},
       size + kPart,
       absl::StrCat("part 1: download: the source sent range \"bytes 0-", kPart - 1, "/", size,
                    "\", not \"bytes 0-", kPart - 1, "/", size + kPart, "\""),
       {"create", "GET part 1", "abort"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MultipartPeer peer(data);
    c.script(peer);
    CopyOptions options;
    // Low enough to send every case down the multipart path.
    options.multipart_threshold = 1;
    options.part_size = kPart;
    CopySession session;
    const PresignClient client = peer.Client();
    Error err = CopyObject(Context(), client, "src", client, "dst",
                           ObjectSpec{"big", c.size, "video/mp4"}, options, &session);
    EXPECT_EQ(err.message(), c.want_err);
    EXPECT_EQ(peer.Calls(), c.want_calls);
    // Holds for the refused create too, because the peer notes the type before it refuses.
    EXPECT_EQ(peer.create_type, "video/mp4");
    if (c.want_err.empty()) {
      ASSERT_TRUE(peer.object.has_value());
      // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
      EXPECT_TRUE(*peer.object == data) << "the parts do not add up to the object";
      EXPECT_EQ(peer.complete_body, CompleteBody({"\"e1\"", "\"e2\"", "\"e3\""}));
    } else {
      EXPECT_FALSE(peer.object.has_value());
    }
  }
}

// Below the threshold an object goes up in one PUT; a cancelled copy aborts its upload.
TEST(MultipartCopyTest, ThresholdAndCancel) {
  const std::string data = testing::Bytes(kPart + 1, 3);
  const int64_t size = static_cast<int64_t>(data.size());
  {
    MultipartPeer peer(data);
    CopyOptions options;
    // One byte above the object's size, so a single PUT is used.
    options.multipart_threshold = size + 1;
    const PresignClient client = peer.Client();
    Error err =
        CopyObject(Context(), client, "src", client, "dst", ObjectSpec{"big", size, ""}, options);
    ASSERT_OK(err) << err.message();
    EXPECT_EQ(peer.Calls(), (std::vector<std::string>{"GET whole", "PUT whole"}));
    EXPECT_TRUE(peer.object == data);
  }
  {
    MultipartPeer peer(data);
    auto [ctx, cancel] = Context::WithCancel(Context());
    // Cancelled before the copy begins, so the peer must see no request at all.
    cancel();
    CopyOptions options;
    options.multipart_threshold = 1;
    const PresignClient client = peer.Client();
    Error err = CopyObject(ctx, client, "src", client, "dst", ObjectSpec{"big", size, ""}, options);
    EXPECT_EQ(err.message(), "create multipart upload: context canceled");
    EXPECT_TRUE(peer.Calls().empty());
  }
}

TEST(MultipartCopyTest, PartSizes) {
  constexpr int64_t kMiB = int64_t{1024} * 1024;
  struct Case {
    int64_t size, want;
  };
  // At 10000 parts, 16 MiB just suffices for the second size, and one more byte moves the third to
  // 17 MiB. The last, 5 TiB, needs about 524.3 MiB per part, rounded up to 525.
  for (const Case& c : {Case{1, 16 * kMiB}, Case{10000 * 16 * kMiB, 16 * kMiB},
                        Case{10000 * 16 * kMiB + 1, 17 * kMiB},
                        Case{int64_t{5} * 1024 * 1024 * kMiB, 525 * kMiB}}) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(PartSizeFor(c.size), c.want);
    EXPECT_LE((c.size + PartSizeFor(c.size) - 1) / PartSizeFor(c.size), kMaxParts);
  }
  EXPECT_EQ(UploadIdOf("<R><UploadId> abc-1 </UploadId></R>"), "abc-1");
  EXPECT_EQ(UploadIdOf("<R><Key>k</Key></R>"), "");
  EXPECT_EQ(CompleteBody({"\"a&b\""}),
            "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>\"a&amp;b\"</ETag>"
            "</Part></CompleteMultipartUpload>");
}

}  // namespace
}  // namespace sc::s3
