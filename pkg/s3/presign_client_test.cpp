#include "pkg/s3/presign_client.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/errors/testing.h"

namespace sc::s3 {
namespace {

constexpr char kSecret[] = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

absl::Time At(int y, int mo, int d, int h, int mi, int s) {
  return absl::FromCivil(absl::CivilSecond(y, mo, d, h, mi, s), absl::UTCTimeZone());
}

PresignClient::Clock FixedClock(absl::Time t) {
  return [t] { return t; };
}

// Reference URLs made by another SigV4 implementation (botocore's path-style presigner) for the
// same credentials, time and objects.
TEST(PresignClientTest, MatchesIndependentImplementation) {
  const PresignClient client("http://127.0.0.1:9000", "AKIDEXAMPLE", kSecret, "eu-west-3",
                             FixedClock(At(2024, 3, 5, 7, 8, 9)));
  const std::string key = "dir/a b+c~d%e/\xC3\xA9.txt";
  const std::string prefix =
      "http://127.0.0.1:9000/my-bucket/dir/a%20b%2Bc~d%25e/%C3%A9.txt?"
      "X-Amz-Algorithm=AWS4-HMAC-SHA256"
      "&X-Amz-Credential=AKIDEXAMPLE%2F20240305%2Feu-west-3%2Fs3%2Faws4_request"
      "&X-Amz-Date=20240305T070809Z&X-Amz-Expires=3600";

  Result<PresignedRequest> get = client.PresignGetObject("my-bucket", key, kPresignExpiry);
  ASSERT_OK(get) << get.error().message();
  EXPECT_EQ(get->method, "GET");
  EXPECT_TRUE(get->headers.empty());
  EXPECT_EQ(get->url, prefix +
                          "&X-Amz-SignedHeaders=host&X-Amz-Signature="
                          "f0ca636d171a458e27cf365bd81ddfb40ab074a5925360de6a8d96e8bb1c02c9");

  Result<PresignedRequest> put =
      client.PresignPutObject("my-bucket", key, "image/png", kPresignExpiry);
  ASSERT_OK(put) << put.error().message();
  EXPECT_EQ(put->method, "PUT");
  ASSERT_EQ(put->headers.size(), 1u);
  EXPECT_EQ(put->headers[0].first, "Content-Type");
  EXPECT_EQ(put->headers[0].second, "image/png");
  EXPECT_EQ(put->url, prefix +
                          "&X-Amz-SignedHeaders=content-type%3Bhost&X-Amz-Signature="
                          "b095c2fd1e0ae322f6f52f0cb589da694d76629bfb67dac35f35e4f2c12390c7");

  Result<PresignedRequest> plain =
      client.PresignPutObject("my-bucket", "plain.bin", "", kPresignExpiry);
  ASSERT_OK(plain) << plain.error().message();
  EXPECT_TRUE(plain->headers.empty());
  EXPECT_EQ(plain->url,
            "http://127.0.0.1:9000/my-bucket/plain.bin?X-Amz-Algorithm=AWS4-HMAC-SHA256"
            "&X-Amz-Credential=AKIDEXAMPLE%2F20240305%2Feu-west-3%2Fs3%2Faws4_request"
            "&X-Amz-Date=20240305T070809Z&X-Amz-Expires=3600&X-Amz-SignedHeaders=host"
            "&X-Amz-Signature=6f351ed1a1ed92f8149fb079031f0952d3f2cf6636d209cb2f15ecf5abe3031b");
}

std::string BeforeQuery(const std::string& url) { return url.substr(0, url.find('?')); }

TEST(PresignClientTest, PathStyleUrls) {
  struct Case {
    std::string endpoint;
    std::string bucket;
    std::string key;
    std::string want;  // the URL up to its query
  };
  const Case cases[] = {
      {"http://127.0.0.1:4568", "b", "k", "http://127.0.0.1:4568/b/k"},
      {"http://127.0.0.1:4568/", "b", "a/b/c.txt", "http://127.0.0.1:4568/b/a/b/c.txt"},
      {"HTTPS://S3.Example.COM", "b", "k", "https://s3.example.com/b/k"},
      {"https://s3.example.com:443", "b", "k", "https://s3.example.com/b/k"},
      {"http://s3.example.com:80/", "b", "k", "http://s3.example.com/b/k"},
      {"http://s3.example.com:443", "b", "k", "http://s3.example.com:443/b/k"},
      {"https://minio.local:9000/storage/", "b", "k", "https://minio.local:9000/storage/b/k"},
      {"http://[::1]:9000", "b", "k", "http://[::1]:9000/b/k"},
      {"http://h", "b", "/lead//x/", "http://h/b//lead//x/"},
      {"http://h", "b", "a/../b/./c", "http://h/b/a/../b/./c"},
      {"http://h", "b", "sp ace+plus", "http://h/b/sp%20ace%2Bplus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint + " " + c.key);
    const PresignClient client(c.endpoint, "AK", "SK", "");
    Result<PresignedRequest> r = client.PresignGetObject(c.bucket, c.key, kPresignExpiry);
    ASSERT_OK(r) << r.error().message();
    EXPECT_EQ(BeforeQuery(r->url), c.want);
  }
}

TEST(PresignClientTest, EmptyRegionSignsForUsEast1) {
  const PresignClient unset("http://h", "AK", "SK", "", FixedClock(At(2024, 1, 2, 3, 4, 5)));
  const PresignClient explicit_default("http://h", "AK", "SK", "us-east-1",
                                       FixedClock(At(2024, 1, 2, 3, 4, 5)));
  EXPECT_EQ(unset.region(), "us-east-1");
  Result<PresignedRequest> a = unset.PresignGetObject("b", "k", kPresignExpiry);
  Result<PresignedRequest> b = explicit_default.PresignGetObject("b", "k", kPresignExpiry);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->url, b->url);
  EXPECT_NE(a->url.find("%2F20240102%2Fus-east-1%2Fs3%2Faws4_request"), std::string::npos);
}

TEST(PresignClientTest, ClockSetsDateAndExpiry) {
  absl::Time now = At(2025, 12, 31, 23, 59, 59);
  const PresignClient client("http://h", "AK", "SK", "", [&now] { return now; });
  Result<PresignedRequest> r = client.PresignGetObject("b", "k", kPresignExpiry);
  ASSERT_OK(r);
  EXPECT_NE(r->url.find("X-Amz-Date=20251231T235959Z&X-Amz-Expires=3600&"), std::string::npos);
  now += absl::Milliseconds(1500);  // sub-second parts are not signed
  Result<PresignedRequest> later = client.PresignGetObject("b", "k", absl::Seconds(60));
  ASSERT_OK(later);
  EXPECT_NE(later->url.find("%2F20260101%2Fus-east-1%2F"), std::string::npos) << later->url;
  EXPECT_NE(later->url.find("X-Amz-Date=20260101T000000Z&X-Amz-Expires=60&"), std::string::npos);
}

TEST(PresignClientTest, RejectsUnusableInput) {
  struct Case {
    std::string endpoint;
    std::string bucket;
    std::string key;
    absl::Duration expires;
    std::string want;
  };
  const absl::Duration hour = kPresignExpiry;
  const Case cases[] = {
      {"127.0.0.1:9000", "b", "k", hour, "invalid endpoint \"127.0.0.1:9000\": no scheme"},
      {"ftp://h", "b", "k", hour, "invalid endpoint \"ftp://h\": scheme is not http or https"},
      {"http://", "b", "k", hour, "invalid endpoint \"http://\": no host"},
      {"http://:9000", "b", "k", hour, "invalid endpoint \"http://:9000\": no host"},
      {"http://h:0", "b", "k", hour, "invalid endpoint \"http://h:0\": bad port"},
      {"http://h:70000", "b", "k", hour, "invalid endpoint \"http://h:70000\": bad port"},
      {"http://h:9x", "b", "k", hour, "invalid endpoint \"http://h:9x\": bad port"},
      {"http://h/?a=1", "b", "k", hour,
       "invalid endpoint \"http://h/?a=1\": has a query or fragment"},
      // User information is a credential: the texts leave it out, whatever else is wrong.
      {"http://u:p@h", "b", "k", hour, "invalid endpoint \"http://h\": has user information"},
      {"https://AKID:s3cr3t@s3.example.com:9000/prefix", "b", "k", hour,
       "invalid endpoint \"https://s3.example.com:9000/prefix\": has user information"},
      {"https://user:p@s/s?w#rd@h", "b", "k", hour,
       "invalid endpoint \"https://h\": has a query or fragment"},
      {"user:s3cr3t@h:9000", "b", "k", hour, "invalid endpoint \"h:9000\": no scheme"},
      {"ftp://user:s3cr3t@h", "b", "k", hour,
       "invalid endpoint \"ftp://h\": scheme is not http or https"},
      {"http://user:s3cr3t@h/?a=1", "b", "k", hour,
       "invalid endpoint \"http://h/?a=1\": has a query or fragment"},
      {"http://h o", "b", "k", hour, "invalid endpoint \"http://h o\": malformed host"},
      {"http://[::1", "b", "k", hour,
       "invalid endpoint \"http://[::1\": unterminated IPv6 address"},
      {"http://h", "", "k", hour, "bucket name is empty"},
      {"http://h", "b", "", hour, "object key is empty"},
      {"http://h", "b", "k", absl::ZeroDuration(), "expiry must be between 1 second and 7 days"},
      {"http://h", "b", "k", absl::Hours(24 * 7) + absl::Seconds(1),
       "expiry must be between 1 second and 7 days"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint + " " + c.bucket + " " + c.key);
    const PresignClient client(c.endpoint, "AKID", kSecret, "");
    Result<PresignedRequest> get = client.PresignGetObject(c.bucket, c.key, c.expires);
    ASSERT_FALSE(get.ok());
    EXPECT_EQ(get.error().message(), c.want);
    Result<PresignedRequest> put =
        client.PresignPutObject(c.bucket, c.key, "text/plain", c.expires);
    ASSERT_FALSE(put.ok());
    EXPECT_EQ(put.error().message(), c.want);
    EXPECT_EQ(put.error().message().find(kSecret), std::string::npos);
  }
}

TEST(PresignClientTest, SecretNeverInUrl) {
  const PresignClient client("http://h", "AKID", kSecret, "");
  Result<PresignedRequest> r = client.PresignPutObject("b", "k", "text/plain", kPresignExpiry);
  ASSERT_OK(r);
  EXPECT_EQ(r->url.find(kSecret), std::string::npos);
  EXPECT_EQ(r->url.find("wJalrXUtnFEMI"), std::string::npos);
}

TEST(PresignClientTest, BucketLevelRequest) {
  const PresignClient client("http://h:1", "AK", "SK", "");
  Result<PresignedRequest> r = client.Presign("PUT", "new-bucket", "", {}, kPresignExpiry);
  ASSERT_OK(r);
  EXPECT_EQ(BeforeQuery(r->url), "http://h:1/new-bucket");
}

}  // namespace
}  // namespace sc::s3
