#include "pkg/s3/sigv4.h"

#include <gtest/gtest.h>

#include <string>

namespace sc::s3 {
namespace {

TEST(Sha256HexTest, KnownDigests) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Sha256Hex(c.in), c.want);
  }
}

std::string Hex(const std::string& raw) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

TEST(HmacSha256Test, Rfc4231Vectors) {
  struct Case {
    std::string key;
    std::string data;
    std::string want;
  };
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // A key longer than the block size is hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(Hex(HmacSha256(c.key, c.data)), c.want);
  }
}

TEST(UriEncodeTest, EscapesAllButUnreserved) {
  struct Case {
    std::string in;
    bool keep_slash;
    std::string want;
  };
  const Case cases[] = {
      {"plain-File_name.~txt", true, "plain-File_name.~txt"},
      {"AZaz09", false, "AZaz09"},
      {"dir/sub/file.txt", true, "dir/sub/file.txt"},
      {"dir/sub/file.txt", false, "dir%2Fsub%2Ffile.txt"},
      {"/leading//double/", true, "/leading//double/"},
      {"a b", true, "a%20b"},
      {"a+b", true, "a%2Bb"},
      {"100%", true, "100%25"},
      {"%2F", true, "%252F"},
      {"é", true, "%C3%A9"},
      {"日本", true, "%E6%97%A5%E6%9C%AC"},
      {"!*'()", true, "%21%2A%27%28%29"},
      {"?#&=;:@,$[]", true, "%3F%23%26%3D%3B%3A%40%2C%24%5B%5D"},
      {"tab\there\n", true, "tab%09here%0A"},
      {std::string("nul\0byte", 8), true, "nul%00byte"},
      {"\x7f\xff", true, "%7F%FF"},
      {"", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(UriEncode(c.in, c.keep_slash), c.want);
  }
}

// The presigned-URL example published with the S3 Signature Version 4 documentation.
TEST(PresignQueryTest, MatchesPublishedExample) {
  PresignRequest req;
  req.method = "GET";
  req.canonical_uri = "/test.txt";
  req.headers = {{"Host", "examplebucket.s3.amazonaws.com"}};
  req.region = "us-east-1";
  req.service = "s3";
  req.time = absl::FromCivil(absl::CivilSecond(2013, 5, 24, 0, 0, 0), absl::UTCTimeZone());
  req.expires = absl::Seconds(86400);
  const std::string query =
      PresignQuery(req, "AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY");
  EXPECT_EQ(query,
            "X-Amz-Algorithm=AWS4-HMAC-SHA256"
            "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
            "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
            "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(PresignQueryTest, SignedHeadersAreCanonicalised) {
  PresignRequest base;
  base.method = "PUT";
  base.canonical_uri = "/b/k";
  base.region = "us-east-1";
  base.service = "s3";
  base.time = absl::FromUnixSeconds(1700000000);
  base.expires = absl::Seconds(3600);

  PresignRequest a = base;
  a.headers = {{"host", "h:1"}, {"content-type", "text/plain"}};
  PresignRequest b = base;
  b.headers = {{"Content-Type", "  text/plain "}, {"HOST", "h:1"}};
  const std::string qa = PresignQuery(a, "AK", "SK");
  EXPECT_EQ(qa, PresignQuery(b, "AK", "SK"));
  EXPECT_NE(qa.find("X-Amz-SignedHeaders=content-type%3Bhost&"), std::string::npos) << qa;

  PresignRequest c = base;
  c.headers = {{"host", "h:1"}, {"content-type", "text/html"}};
  EXPECT_NE(qa, PresignQuery(c, "AK", "SK"));
  EXPECT_NE(qa, PresignQuery(a, "AK", "SK2"));
  EXPECT_EQ(qa.find("SK"), std::string::npos);
}

}  // namespace
}  // namespace sc::s3
