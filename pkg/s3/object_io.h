// Whole-object S3 requests through presigned URLs, with the body held in memory.
//
// For tests, tools and small objects only (the copy job streams through CopyObject instead).
// Stateless; safe for concurrent use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/s3/presign_client.h"

namespace sc::s3 {

struct HttpResponse {
  int code = 0;
  std::string status;                                        // "200 OK"
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  // The first header of that (lower-case) name.
  std::optional<std::string> Header(std::string_view name) const;
};

// Sends `req` with `body` (sent with Content-Length when the method is PUT or POST), bound to
// `ctx`. Errors are transport failures only; any status is a response.
[[nodiscard]] Result<HttpResponse> SendPresigned(const Context& ctx, const PresignedRequest& req,
                                                 std::string_view body = {});

// Creates `bucket`; one that this account already owns counts as created.
[[nodiscard]] Error CreateBucket(const Context& ctx, const PresignClient& client,
                                 std::string_view bucket);

// Whether the service takes the client's keys for `bucket`, by one ListObjectsV2 of at most one
// key (the cheapest request that needs the bucket's permission). Any 2xx answer grants it;
// another fails with its status and the service's error code ("403 Forbidden
// (SignatureDoesNotMatch)"), a transport failure with its text.
[[nodiscard]] Error CheckBucketAccess(const Context& ctx, const PresignClient& client,
                                      std::string_view bucket);

// Stores `data` as `key`, with `content_type` when not blank. Anything but 200 is an error.
[[nodiscard]] Error PutObject(const Context& ctx, const PresignClient& client,
                              std::string_view bucket, std::string_view key, std::string_view data,
                              std::string_view content_type = {});

// Reads `key` whole: none when the service answers 404, an error for any other status but 200.
[[nodiscard]] Result<std::optional<HttpResponse>> GetObject(const Context& ctx,
                                                            const PresignClient& client,
                                                            std::string_view bucket,
                                                            std::string_view key);

}  // namespace sc::s3
