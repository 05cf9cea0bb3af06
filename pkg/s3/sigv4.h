// AWS Signature Version 4 query-string authentication for S3 (presigned URLs), over OpenSSL.
//
// Pure functions: no I/O, no clock, safe for concurrent use. The secret key only enters the
// signing-key derivation; it never appears in an output or an error text.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/time/time.h"

namespace sc::s3 {

// Lower-case hexadecimal SHA-256 of `data`.
std::string Sha256Hex(std::string_view data);

// Raw 32-byte HMAC-SHA256 of `data` under `key`.
std::string HmacSha256(std::string_view key, std::string_view data);

// Percent-encodes every byte except the unreserved A-Z a-z 0-9 - _ . ~ with upper-case hex
// digits. With `keep_slash`, "/" stays as it is (object keys in a path).
std::string UriEncode(std::string_view in, bool keep_slash);

// One request to presign. `headers` are the headers the request will carry and the signature
// must cover, `host` among them (names in any case; values are trimmed). `canonical_uri` is the
// already-encoded path, as it goes on the wire.
struct PresignRequest {
  std::string method;         // "GET", "PUT", ...
  std::string canonical_uri;  // e.g. "/bucket/dir/a%20b.txt"
  std::vector<std::pair<std::string, std::string>> headers;
  // Parameters of the operation itself ("uploadId", "partNumber"; a value may be empty, as in
  // "uploads"), not encoded; they are signed and put in the query with the authentication.
  std::vector<std::pair<std::string, std::string>> query;
  std::string region;   // e.g. "us-east-1"
  std::string service;  // "s3"
  absl::Time time;      // signing time (whole seconds, UTC)
  absl::Duration expires;
};

// The signed query, without the leading "?": the request's own parameters and the X-Amz-*
// authentication parameters in canonical order, followed by X-Amz-Signature.
std::string PresignQuery(const PresignRequest& req, std::string_view access_key,
                         std::string_view secret_key);

}  // namespace sc::s3
