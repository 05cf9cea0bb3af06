// Presigning of S3 requests for one S3-compatible service, path-style addressing.
//
// A `PresignClient` holds static credentials, a signing region and a base endpoint; it makes
// URLs that carry their own authorisation (AWS Signature Version 4 query-string
// authentication, unsigned payload) and contacts nothing. Immutable after construction and safe
// for concurrent use. The secret key is used only to sign: it appears in no URL, error text or
// log line.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "pkg/errors/errors.h"

namespace sc::s3 {

// The region signed for when none is given.
inline constexpr std::string_view kDefaultRegion = "us-east-1";
// How long a presigned URL stays valid unless told otherwise.
inline constexpr absl::Duration kPresignExpiry = absl::Hours(1);

// A request that carries its own authorisation: send `method` to `url` with exactly `headers`
// (besides Host, which the URL implies); the signature covers them.
struct PresignedRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
};

class PresignClient {
 public:
  using Clock = std::function<absl::Time()>;

  // `endpoint` is the service's base URL ("http://127.0.0.1:9000", "https://s3.example.com",
  // optionally with a path prefix). An empty region means "us-east-1". A null clock means the
  // system clock. Never fails: an unusable endpoint is reported by each presign call.
  PresignClient(std::string endpoint, std::string access_key, std::string secret_key,
                std::string region, Clock clock = nullptr);

  // GetObject for `key` in `bucket`.
  [[nodiscard]] Result<PresignedRequest> PresignGetObject(std::string_view bucket,
                                                          std::string_view key,
                                                          absl::Duration expires) const;
  // PutObject for `key` in `bucket`; a `content_type` that is not blank (spaces and tabs only,
  // or empty) is signed, so the upload must carry exactly that Content-Type; a blank one is
  // left out.
  [[nodiscard]] Result<PresignedRequest> PresignPutObject(std::string_view bucket,
                                                          std::string_view key,
                                                          std::string_view content_type,
                                                          absl::Duration expires) const;
  // Any method on a bucket (empty `key`) or an object, signing `headers` too.
  [[nodiscard]] Result<PresignedRequest> Presign(
      std::string_view method, std::string_view bucket, std::string_view key,
      std::vector<std::pair<std::string, std::string>> headers, absl::Duration expires) const;

  // As Presign, with parameters of the operation in the query ("uploadId", "partNumber").
  [[nodiscard]] Result<PresignedRequest> PresignWithQuery(
      std::string_view method, std::string_view bucket, std::string_view key,
      std::vector<std::pair<std::string, std::string>> query,
      std::vector<std::pair<std::string, std::string>> headers, absl::Duration expires) const;

  const std::string& endpoint() const { return endpoint_; }
  const std::string& region() const { return region_; }

 private:
  struct Endpoint {
    std::string scheme;     // "http" or "https"
    std::string authority;  // host[:port] as sent in Host; default ports dropped
    std::string path;       // prefix without a trailing slash, may be empty
  };
  static Result<Endpoint> ParseEndpoint(std::string_view endpoint);

  std::string endpoint_;
  std::string access_key_;
  std::string secret_key_;
  std::string region_;
  Clock clock_;
  Result<Endpoint> parsed_;
};

// The client for one service; named as the copy job's callers know it.
inline PresignClient NewPresignClient(std::string endpoint, std::string access_key,
                                      std::string secret_key, std::string region) {
  return PresignClient(std::move(endpoint), std::move(access_key), std::move(secret_key),
                       std::move(region));
}

}  // namespace sc::s3
