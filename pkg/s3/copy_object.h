// Streaming copy of one object between two S3-compatible services through presigned URLs.
//
// The download's body is handed to the upload as it arrives, through a small bounded buffer:
// the object is never held whole in memory, whatever its size. Safe to call from many threads
// at once; each call uses its own transfer handles over the process's shared connection state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/s3/presign_client.h"

namespace sc::s3 {

// What a copy needs to know of an object.
struct ObjectSpec {
  std::string key;           // the same key in both buckets
  int64_t size = 0;          // the upload's length when the download declares none
  std::string content_type;  // sent with the upload (and signed) when not blank
};

// Copies `obj.key` from `src_bucket` on `src` to `dst_bucket` on `dst`: one presigned GET, one
// presigned PUT, no retries.
//
// The GET is sent without `ctx` and may block until the source answers; from the upload on,
// a done `ctx` aborts the transfer within a fraction of a second ("upload: context canceled").
// The upload declares the download's length when that is above 0, else `obj.size` when above
// 0, else no length (chunked) unless the body is empty (length 0). Error texts:
//   "presign get: %w", "presign put: %w"      the URL could not be made
//   "download: %w"                            the GET could not be sent or got no answer
//   "source object not found: %s"             the source answered 404 (the key)
//   "download status: %s"                     any other answer but 200 ("403 Forbidden")
//   "create upload request: %w"               the PUT could not be set up
//   "upload: %w"                              the PUT or the streamed body failed, the body's
//                                             length differs from the declared one, or `ctx`
//                                             is done
//   "upload status: %s"                       the destination answered anything but 200
// Transport errors name the step and the cause, never a presigned URL.
[[nodiscard]] Error CopyObject(const Context& ctx, const PresignClient& src,
                               std::string_view src_bucket, const PresignClient& dst,
                               std::string_view dst_bucket, const ObjectSpec& obj);

}  // namespace sc::s3
