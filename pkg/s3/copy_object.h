// Streaming copy of one object between two S3-compatible services through presigned URLs.
//
// The download's body is handed to the upload as it arrives, through a small bounded buffer:
// the object is never held whole in memory, whatever its size. Safe to call from many threads
// at once; each call uses its own transfer handles, and its connections are kept only by the
// `CopySession` it is given, never by another thread's copies.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "absl/time/time.h"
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

// S3 takes at most 5 GiB in one PUT; a larger object must go up as a multipart upload, in at
// most 10,000 parts of 5 MiB to 5 GiB each (the last part may be smaller).
inline constexpr int64_t kMaxSinglePut = int64_t{5} * 1024 * 1024 * 1024;
inline constexpr int64_t kMinPartSize = int64_t{5} * 1024 * 1024;
inline constexpr int64_t kMaxPartSize = kMaxSinglePut;
inline constexpr int64_t kMaxParts = 10000;
// Just under the single PUT's limit, so that every object S3 would take whole goes up whole.
inline constexpr int64_t kDefaultMultipartThreshold = kMaxSinglePut - int64_t{1024} * 1024;

// The part size for an object of `size` bytes when none is asked for: 16 MiB, or the whole MiBs
// that keep it within kMaxParts parts.
int64_t PartSizeFor(int64_t size);

// Limits that keep a peer that stops answering from holding a copy (and its run) for ever, and
// when a copy goes up in parts.
struct CopyOptions {
  // Longest wait for a connection to either service, TCP and TLS handshakes included.
  absl::Duration connect_timeout = absl::Seconds(10);
  // A copy during which no byte moves for this long fails: nothing of either response (head or
  // body) arrives and nothing is handed to the upload. A peer that accepts the connection and
  // never answers ends here.
  absl::Duration stall_timeout = absl::Seconds(60);
  // Objects whose size (as the caller knows it) is at least this go up as a multipart upload.
  int64_t multipart_threshold = kDefaultMultipartThreshold;
  // Bytes per part, at least kMinPartSize; 0: PartSizeFor the object's size.
  int64_t part_size = 0;
};

// Connections kept open from one copy to the next, so that the objects of a run after the first
// skip the TCP (and TLS) handshakes. libcurl does not support a connection cache used by
// concurrent threads, so each run keeps a session of its own: one thread at a time. Without a
// session a copy's connections close when it returns. DNS answers and TLS sessions are shared by
// the whole process regardless.
class CopySession {
 public:
  CopySession();
  ~CopySession();
  CopySession(const CopySession&) = delete;
  CopySession& operator=(const CopySession&) = delete;

  struct Handles;  // the libcurl handle that holds the connections
  Handles* handles() const { return handles_.get(); }

 private:
  std::unique_ptr<Handles> handles_;
};

// Copies `obj.key` from `src_bucket` on `src` to `dst_bucket` on `dst`: one presigned GET, one
// presigned PUT, no retries, over the connections of `session` when one is given. An object whose
// `obj.size` is at least `options.multipart_threshold` goes up as a multipart upload instead (see
// multipart_copy.h: errors "create multipart upload: ...", "part N: <the texts below>",
// "complete multipart upload: ...", the upload aborted on failure).
//
// A `ctx` done before or while the source's answer is awaited ends the copy within a fraction
// of a second ("download: context canceled"); so does one done during the upload ("upload:
// context canceled"). A connection that cannot be made within `options.connect_timeout`, or a
// copy during which no byte moves for `options.stall_timeout`, fails like any transport failure
// of its step ("download: ...", "upload: transfer stalled: no data moved for 1m").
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
                               std::string_view dst_bucket, const ObjectSpec& obj,
                               const CopyOptions& options = {}, CopySession* session = nullptr);

}  // namespace sc::s3
