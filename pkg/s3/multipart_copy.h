// The pieces of a copy that goes up in parts (S3 multipart upload through presigned URLs), for
// objects too large for one PUT, and the streamed transfer that both kinds of copy share.
// Package-internal; the entry point is CopyObject (copy_object.h). Thread-safety as there.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/s3/copy_object.h"
#include "pkg/s3/presign_client.h"

namespace sc::s3 {

// Bytes [first, first + length) of an object of `total` bytes.
struct ByteRange {
  int64_t first = 0;
  int64_t length = 0;
  int64_t total = 0;
};

// Streams the answer to the GET of `get_url` (only `range` of it, when given: the source must
// answer 206 with exactly that range) into the upload `put_req`; `obj` gives the key for error
// texts, the length to declare when the source declares none, and the content type. The
// upload's ETag goes to `etag` when asked for. Error texts as CopyObject's.
[[nodiscard]] Error StreamCopy(const Context& ctx, const std::string& get_url,
                               const ByteRange* range, const PresignedRequest& put_req,
                               const ObjectSpec& obj, const CopyOptions& options,
                               CopySession* session, std::string* etag);

// Copies `obj` as a multipart upload: CreateMultipartUpload, one ranged GET streamed into one
// UploadPart per part (one after the other, over `session`), CompleteMultipartUpload. `obj.size`
// must be the object's size; the source's answers are checked against it. When any step fails
// after the upload was created, the upload is aborted (AbortMultipartUpload) so that the
// destination keeps no parts, and the step's error is returned ("create multipart upload: %w",
// "part 3: download status: ...", "complete multipart upload: status ...").
[[nodiscard]] Error CopyMultipart(const Context& ctx, const PresignClient& src,
                                  std::string_view src_bucket, const PresignClient& dst,
                                  std::string_view dst_bucket, const ObjectSpec& obj,
                                  const CopyOptions& options, CopySession* session);

// The UploadId of a CreateMultipartUpload answer; empty when it holds none.
std::string UploadIdOf(std::string_view xml);

// The body of a CompleteMultipartUpload request naming the ETags of parts 1, 2, ...
std::string CompleteBody(const std::vector<std::string>& etags);

}  // namespace sc::s3
