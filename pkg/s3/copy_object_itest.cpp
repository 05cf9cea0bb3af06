// Against two live S3-compatible servers (a source and a destination) that check signatures:
// S3_SRC_ENDPOINT and S3_DST_ENDPOINT, with S3_ACCESS_KEY / S3_SECRET_KEY (S3RVER / S3RVER when
// unset). Each run works in buckets of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "absl/time/clock.h"
#include "internal/testutil/testutil.h"
#include "pkg/errors/testing.h"
#include "pkg/s3/copy_object.h"
#include "pkg/s3/http_fixture_test_util.h"
#include "pkg/s3/object_io.h"

namespace sc::s3 {
namespace {

using testing::FixtureConn;
using testing::FixtureRequest;
using testing::FixtureServer;

using testing::Bytes;
using testing::EnvOr;

// Copies objects between two live servers and checks what arrives: bytes, content type, or the
// exact error text. The suite set-up creates one source and one destination bucket, and the tests
// share both, so each test keeps to keys of its own. A typical test seeds the source with Put,
// runs Copy or CopyObject, and reads the result back through GetDst. Where a test needs answers
// that a real server would not give on demand, a scripted FixtureServer takes the place of one
// side.
class S3PeersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    src_endpoint_ = new std::string(testutil::RequireEnv("S3_SRC_ENDPOINT"));
    dst_endpoint_ = new std::string(testutil::RequireEnv("S3_DST_ENDPOINT"));
    access_ = new std::string(EnvOr("S3_ACCESS_KEY", "S3RVER"));
    secret_ = new std::string(EnvOr("S3_SECRET_KEY", "S3RVER"));
    // The process id keeps runs on one machine apart, and the last eight digits of the millisecond
    // clock keep apart runs that get the same id. Process 4321 at 1700000012345 ms gives
    // "4321-12345". Digits and hyphens only, so the result is valid in a bucket name.
    const std::string run = std::to_string(::getpid()) + "-" +
                            std::to_string(absl::ToUnixMillis(absl::Now()) % 100000000);
    src_bucket_ = new std::string("sc-itest-src-" + run);
    dst_bucket_ = new std::string("sc-itest-dst-" + run);
    // Src() and Dst() dereference the static strings, so the endpoints, keys and bucket names must
    // all be set before this point.
    Error err = CreateBucket(Context::Background(), Src(), *src_bucket_);
    ASSERT_OK(err) << err.message();
    err = CreateBucket(Context::Background(), Dst(), *dst_bucket_);
    ASSERT_OK(err) << err.message();
    // Reached only when both buckets exist. A failed assertion above leaves just this function and
    // would not by itself keep the tests from running, so SetUp checks the flag before each one.
    ready_ = true;
  }

  void SetUp() override { ASSERT_TRUE(ready_) << "the test buckets could not be created"; }

  // Builds a new client at each call from the suite's strings, so it must not be called before
  // SetUpTestSuite has filled them. Both sides use the same key pair.
  static PresignClient Src() { return PresignClient(*src_endpoint_, *access_, *secret_, ""); }
  static PresignClient Dst() { return PresignClient(*dst_endpoint_, *access_, *secret_, ""); }

  // Seeds the source bucket. A failure ends this helper and marks the test failed, but the calling
  // test body carries on, so later failures in the same test may only be consequences of this one.
  static void Put(const std::string& key, const std::string& data, const std::string& type) {
    const Error err = PutObject(Context::Background(), Src(), *src_bucket_, key, data, type);
    ASSERT_OK(err) << key << ": " << err.message();
  }

  // Returns a value, so it cannot use fatal assertions, which need a void function. An empty
  // result stands for a missing object and for a failed request alike, but the failed request has
  // already failed the test here. A caller that expects no object therefore cannot pass by way of
  // a broken connection.
  static std::optional<HttpResponse> GetDst(const std::string& key) {
    Result<std::optional<HttpResponse>> r =
        GetObject(Context::Background(), Dst(), *dst_bucket_, key);
    EXPECT_OK(r) << key << ": " << r.error().message();
    return r.ok() ? *r : std::nullopt;
  }

  // Uses the default options and no session: objects below the default threshold go up in a single
  // PUT, and the connections close when the copy returns.
  static Error Copy(const ObjectSpec& obj) {
    return CopyObject(Context::Background(), Src(), *src_bucket_, Dst(), *dst_bucket_, obj);
  }

  static std::string* src_endpoint_;
  static std::string* dst_endpoint_;
  static std::string* access_;
  static std::string* secret_;
  static std::string* src_bucket_;
  static std::string* dst_bucket_;
  static bool ready_;
};

std::string* S3PeersTest::src_endpoint_ = nullptr;
std::string* S3PeersTest::dst_endpoint_ = nullptr;
std::string* S3PeersTest::access_ = nullptr;
std::string* S3PeersTest::secret_ = nullptr;
std::string* S3PeersTest::src_bucket_ = nullptr;
std::string* S3PeersTest::dst_bucket_ = nullptr;
bool S3PeersTest::ready_ = false;

TEST_F(S3PeersTest, PresignedPutThenGet) {
  const std::string data = "round trip \xF0\x9F\x93\xA6 bytes\n";
  Put("roundtrip/one.txt", data, "text/plain; charset=utf-8");
  Result<std::optional<HttpResponse>> got =
      GetObject(Context::Background(), Src(), *src_bucket_, "roundtrip/one.txt");
  ASSERT_OK(got) << got.error().message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->body, data);
  EXPECT_EQ((*got)->Header("content-type").value_or(""), "text/plain; charset=utf-8");

  // A missing key is not an error: the Result is OK and the optional inside it is empty. Both
  // layers need checking, since a failed request would show in the first.
  Result<std::optional<HttpResponse>> missing =
      GetObject(Context::Background(), Src(), *src_bucket_, "roundtrip/none.txt");
  ASSERT_OK(missing) << missing.error().message();
  EXPECT_FALSE(missing->has_value());
}

// The server checks what we sign: a Content-Type other than the signed one is refused, and so is
// a URL whose signature was made with another secret.
TEST_F(S3PeersTest, ServerEnforcesSignature) {
  Result<PresignedRequest> req =
      Src().PresignPutObject(*src_bucket_, "sig/check.txt", "text/plain", kPresignExpiry);
  ASSERT_OK(req);
  // Works on a copy, because the untouched request is sent at the end of the test.
  PresignedRequest other_type = *req;
  other_type.headers = {{"Content-Type", "text/html"}};
  Result<HttpResponse> r = SendPresigned(Context::Background(), other_type, "x");
  // A refusal is still an answer, so the Result is OK and only the status code tells that the
  // server said no.
  ASSERT_OK(r) << r.error().message();
  EXPECT_EQ(r->code, 403) << r->body;

  const PresignClient wrong(*src_endpoint_, *access_, "not-the-secret", "");
  Result<PresignedRequest> bad =
      wrong.PresignPutObject(*src_bucket_, "sig/check.txt", "", kPresignExpiry);
  ASSERT_OK(bad);
  r = SendPresigned(Context::Background(), *bad, "x");
  ASSERT_OK(r) << r.error().message();
  EXPECT_EQ(r->code, 403) << r->body;

  // The control: the unmodified request succeeds, which shows that the two refusals came from the
  // changed type and the wrong secret, not from the bucket, the key or the endpoint.
  r = SendPresigned(Context::Background(), *req, "x");
  ASSERT_OK(r) << r.error().message();
  EXPECT_EQ(r->code, 200) << r->body;
}

TEST_F(S3PeersTest, CopiesObjectsByteForByte) {
  struct Case {
    std::string key;
    size_t size;
    std::string content_type;
  };
  // The keys hold characters that URL escaping can get wrong. In "percent%20literal%.txt" the
  // percent signs belong to the name and must travel as %25, or the server would read a space. The
  // sizes include 0 and 1 byte, and 5 MiB + 3 = 5,242,883 bytes, which is over the minimum part
  // size but still a single PUT under the default threshold.
  const Case cases[] = {
      {"empty.bin", 0, ""},
      {"empty-typed.txt", 0, "text/plain"},
      {"blank-typed.txt", 10, "  "},
      {"small.txt", 11, "text/plain"},
      {"one-byte", 1, ""},
      {"dir/sub/deep/nested.json", 2048, "application/json"},
      {"with space/and more spaces.txt", 100, "text/plain"},
      {"plus+sign+key", 64, ""},
      {"tilde~name~", 64, "application/octet-stream"},
      {"percent%20literal%.txt", 64, "text/plain"},
      {"unicode/\xC3\xA9t\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt", 300, "text/plain"},
      {"mixed a+b~c%d/\xC3\xA9 x=y&z.png", 4096, "image/png"},
      {"several-mib.bin", (5u << 20) + 3, "application/octet-stream"},
      {"several-mib-untyped.bin", (3u << 20) + 1, ""},
  };
  uint32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string data = Bytes(c.size, seed++);
    Put(c.key, data, c.content_type);
    const Error err = Copy({c.key, static_cast<int64_t>(c.size), c.content_type});
    ASSERT_OK(err) << err.message();
    std::optional<HttpResponse> got = GetDst(c.key);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->body.size(), data.size());
    // Compared as a bool because EXPECT_EQ would print both bodies, megabytes of binary, on a
    // mismatch. The size check before it tells a truncated object from an altered one.
    EXPECT_TRUE(got->body == data) << "destination bytes differ";
    // True only when the type holds something other than spaces. For "" and "  " no type is sent
    // with the upload, so what the server reports then is its own choice and is not checked.
    if (c.content_type.find_first_not_of(' ') != std::string::npos) {
      EXPECT_EQ(got->Header("content-type").value_or(""), c.content_type);
    }
  }
}

// Above the threshold the object goes up in parts through presigned multipart calls, which the
// server checks like any other: the object arrives whole, with its type, keys escaped as in a
// single PUT. A record whose size is not the object's fails before anything is completed, and
// no object appears. (The server answers AbortMultipartUpload with 405 Method Not Allowed, so
// that the parts already sent stay in its upload folder; the abort itself is tested against a
// scripted peer in multipart_copy_test.cpp.)
TEST_F(S3PeersTest, MultipartUpload) {
  CopyOptions options;
  // The lowest part size S3 allows also serves as the threshold, which keeps the test objects
  // small. The threshold is inclusive, so an object of exactly 5 MiB already goes up in parts.
  options.multipart_threshold = kMinPartSize;
  options.part_size = kMinPartSize;
  struct Case {
    std::string key;
    int64_t size;
    std::string content_type;
  };
  // The first object is 10,486,537 bytes: two parts of 5,242,880 and a last one of 777, which may
  // be below the minimum because it is last. The second fills one part exactly and must not
  // produce an empty second part.
  const Case cases[] = {
      {"multipart/three parts+\xC3\xA9.bin", 2 * kMinPartSize + 777, "video/mp4"},
      {"multipart/exactly-one-part", kMinPartSize, ""},
  };
  uint32_t seed = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string data = Bytes(static_cast<size_t>(c.size), seed++);
    Put(c.key, data, c.content_type);
    const Error err = CopyObject(Context::Background(), Src(), *src_bucket_, Dst(), *dst_bucket_,
                                 {c.key, c.size, c.content_type}, options);
    ASSERT_OK(err) << err.message();
    std::optional<HttpResponse> got = GetDst(c.key);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->body.size(), data.size());
    EXPECT_TRUE(got->body == data) << "destination bytes differ";
    if (!c.content_type.empty()) {
      EXPECT_EQ(got->Header("content-type").value_or(""), c.content_type);
    }
  }

  // The object really has 5,242,890 bytes, while the copy below is told 10,485,770, which would
  // make parts of 5 MiB, 5 MiB and 10 bytes. The first part's bytes all exist, so it is the range
  // the source reports, not a short body, that gives the wrong size away.
  const std::string data = Bytes(static_cast<size_t>(kMinPartSize + 10), 50);
  Put("multipart/wrong-size.bin", data, "");
  const Error err = CopyObject(Context::Background(), Src(), *src_bucket_, Dst(), *dst_bucket_,
                               {"multipart/wrong-size.bin", 2 * kMinPartSize + 10, ""}, options);
  EXPECT_TRUE(err.message().starts_with("part 1: download: the source sent range"))
      << err.message();
  EXPECT_FALSE(GetDst("multipart/wrong-size.bin").has_value());
}

TEST_F(S3PeersTest, RepeatedCopyOverwrites) {
  Put("again.txt", "first", "text/plain");
  ASSERT_OK(Copy({"again.txt", 5, "text/plain"}));
  // The new content differs in length as well as in bytes, so neither a kept first object nor a
  // mix of the two could pass.
  Put("again.txt", "second!", "text/plain");
  ASSERT_OK(Copy({"again.txt", 7, "text/plain"}));
  std::optional<HttpResponse> got = GetDst("again.txt");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->body, "second!");
}

TEST_F(S3PeersTest, MissingSourceObject) {
  const Error err = Copy({"no/such key.txt", 10, "text/plain"});
  // The message carries the key as the caller wrote it, with its space, not in URL-escaped form.
  EXPECT_EQ(err.message(), "source object not found: no/such key.txt");
  EXPECT_FALSE(GetDst("no/such key.txt").has_value());
}

TEST_F(S3PeersTest, RejectedCredentials) {
  Put("creds.txt", "secret stuff", "text/plain");
  const std::string wrong_secret = "wrong-secret-value";
  const PresignClient bad_src(*src_endpoint_, *access_, wrong_secret, "");
  const PresignClient bad_dst(*dst_endpoint_, *access_, wrong_secret, "");
  const PresignClient unknown_key(*src_endpoint_, "NO-SUCH-KEY", *secret_, "");
  struct Case {
    std::string name;
    const PresignClient* from;
    const PresignClient* to;
    std::string want;
  };
  // The cases hold pointers to clients, so these need names: a pointer to the temporary that Src()
  // returns would dangle once the array is built.
  const PresignClient src = Src();
  const PresignClient dst = Dst();
  const Case cases[] = {
      {"source secret", &bad_src, &dst, "download status: 403 Forbidden"},
      {"source access key", &unknown_key, &dst, "download status: 403 Forbidden"},
      {"destination secret", &src, &bad_dst, "upload status: 403 Forbidden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Error err = CopyObject(Context::Background(), *c.from, *src_bucket_, *c.to, *dst_bucket_,
                                 {"creds.txt", 12, "text/plain"});
    // The step named in the text shows which side refused: "download" for the two bad source
    // clients, "upload" for the bad destination.
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(err.message().find(wrong_secret), std::string::npos);
  }
  // All three cases aim at the same key, so one look after the loop covers them all.
  EXPECT_FALSE(GetDst("creds.txt").has_value());
}

// An object stored with a content encoding travels as its stored bytes.
TEST_F(S3PeersTest, EncodedObjectCopiedAsStored) {
  // The explicit length is needed because the data contains zero bytes: built from the pointer
  // alone, the string would stop after the first 3 of its 25 bytes.
  const std::string gz(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\x48\xcd\xc9\xc9\x07\x00"
      "\x86\xa6\x10\x36\x05\x00\x00\x00",
      25);
  Result<PresignedRequest> req =
      Src().PresignPutObject(*src_bucket_, "hello.txt", "text/plain", kPresignExpiry);
  ASSERT_OK(req);
  req->headers.emplace_back("Content-Encoding", "gzip");  // unsigned; this server accepts it
  Result<HttpResponse> put = SendPresigned(Context::Background(), *req, gz);
  ASSERT_OK(put) << put.error().message();
  ASSERT_EQ(put->code, 200) << put->body;

  // The size given is that of the stored, compressed bytes. If the transfer unpacked the body on
  // the way, the comparison below would fail.
  ASSERT_OK(Copy({"hello.txt", 25, "text/plain"}));
  std::optional<HttpResponse> got = GetDst("hello.txt");
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->body == gz);
}

// A source that declares no length (chunked), uploaded to the real destination with the
// record's size, without any length (chunked) when the size is unknown, or refused when the
// size is wrong.
TEST_F(S3PeersTest, DownloadWithoutDeclaredLength) {
  const std::string data = Bytes(300000, 77);
  // The handler captures `data` by reference, so `data` must be declared before the server and
  // outlive it.
  FixtureServer src([&data](FixtureRequest&, FixtureConn& conn) {
    if (!conn.Write("HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n")) {
      return;
    }
    // Sends 300,000 bytes as four chunks of 70,000 and one of 20,000. Each chunk starts with its
    // length in hex, so the size lines read 11170 and 4e20.
    for (size_t off = 0; off < data.size(); off += 70000) {
      const std::string part = data.substr(off, 70000);
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", part.size());
      if (!conn.Write(size) || !conn.Write(part) || !conn.Write("\r\n")) return;
    }
    // The zero-length chunk marks the end of the body. Without it the client would take the closed
    // connection for a transfer cut short.
    conn.Write("0\r\n\r\n");
  });
  // The handler answers without looking at the request, so made-up credentials and any bucket name
  // will do.
  const PresignClient from(src.endpoint(), "AKID", "fixture", "");
  struct Case {
    std::string key;
    int64_t size;
    std::string want_error;
  };
  const Case cases[] = {
      {"chunked/with-size.bin", static_cast<int64_t>(data.size()), ""},
      {"chunked/without-size.bin", 0, ""},
      {"chunked/wrong-size.bin", static_cast<int64_t>(data.size()) + 10,
       "upload: request body length 300000 differs from the declared content length 300010"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const Error err = CopyObject(Context::Background(), from, "fixture-bucket", Dst(), *dst_bucket_,
                                 {c.key, c.size, "application/octet-stream"});
    if (c.want_error.empty()) {
      ASSERT_OK(err) << err.message();
      std::optional<HttpResponse> got = GetDst(c.key);
      ASSERT_TRUE(got.has_value());
      EXPECT_TRUE(got->body == data) << "destination bytes differ, size " << got->body.size();
    } else {
      EXPECT_EQ(err.message(), c.want_error);
    }
  }
}

TEST_F(S3PeersTest, DestinationAnswering201) {
  Put("created.txt", "abc", "text/plain");
  // Reads the whole body before answering, so that the upload is complete and the status alone
  // decides the outcome.
  FixtureServer dst([](FixtureRequest& req, FixtureConn& conn) {
    if (!conn.ReadBody(req, [](std::string_view) {})) return;
    conn.Write("HTTP/1.1 201 Created\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  });
  const PresignClient to(dst.endpoint(), "AKID", "fixture", "");
  const Error err = CopyObject(Context::Background(), Src(), *src_bucket_, to, "any",
                               {"created.txt", 3, "text/plain"});
  EXPECT_EQ(err.message(), "upload status: 201 Created");
  // One request means that the unexpected status did not lead to a retry, and 3 bytes means that
  // all of "abc" had been sent.
  ASSERT_EQ(dst.requests().size(), 1u);
  EXPECT_EQ(dst.requests()[0].body_bytes, 3u);
}

}  // namespace
}  // namespace sc::s3
