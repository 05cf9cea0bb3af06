// Deciding how a file is answered, from the request and the file's size and modification time
// alone, the way Go's http.ServeContent decides: conditional requests (If-Match,
// If-Unmodified-Since, If-None-Match, If-Modified-Since, If-Range), byte ranges (one range gives
// 206 with Content-Range, several give multipart/byteranges, none satisfiable gives 416) and the
// content type by file extension.
//
// Pure functions; safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "pkg/errors/errors.h"
#include "pkg/httpserver/http_message.h"

namespace sc {

// One satisfiable byte range of a representation.
struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
  // "bytes 0-99/1000"
  std::string ContentRange(uint64_t size) const;
  bool operator==(const ByteRange&) const = default;
};

// Errors of ParseByteRanges. Their texts are the plain-text bodies of the 416 answers.
extern const Error kInvalidRange;    // "invalid range"
extern const Error kRangeNoOverlap;  // "invalid range: failed to overlap"

// Parses a Range header value against a representation of `size` bytes. An empty header gives
// no ranges. Ranges that start past the end are dropped; when nothing is left the result is
// kRangeNoOverlap. Ends past the end are clipped; a suffix range ("-N") takes the last N bytes.
Result<std::vector<ByteRange>> ParseByteRanges(std::string_view header, uint64_t size);

// The content type for a file name's extension ("a.log" gives "text/plain; charset=utf-8"),
// or none when the extension is not known.
std::optional<std::string> ContentTypeByExtension(std::string_view file_name);
// Tells text from binary by looking at up to the first 512 bytes of the content:
// "text/plain; charset=utf-8" or "application/octet-stream".
std::string SniffContentType(std::string_view head);

// What is known about the file being answered.
struct FileFacts {
  std::string name;  // used only for its extension
  uint64_t size = 0;
  absl::Time modified;  // absl::UnixEpoch() or earlier when unknown
};

// The decided answer. The body is a sequence of pieces, each literal text or a span of the
// file: a whole-file or single-range answer is one span, a multipart answer alternates part
// headers and spans, an error answer is one text. The body is the same for GET and HEAD; the
// writer leaves it out for HEAD.
struct FileAnswerPlan {
  int status = 200;
  // Complete answer header fields except Content-Length, Date and Connection.
  HttpHeaders headers;
  // The Content-Length to send; absent for a status that carries no body (304).
  std::optional<uint64_t> content_length;

  struct Piece {
    std::string text;
    std::optional<ByteRange> span;
  };
  std::vector<Piece> body;
};

// Decides the answer for a request (method and header fields) for a file, starting from the
// header fields that the caller already set on the answer (`answer_headers`, e.g.
// Content-Disposition, or an ETag that the conditional headers are then compared with, or a
// Content-Type that overrides the one by extension). `detect_type` is called only when neither
// the caller nor the extension gives a content type. `boundary` separates multipart parts.
FileAnswerPlan PlanFileAnswer(std::string_view method, const HttpHeaders& request_headers,
                              HttpHeaders answer_headers, const FileFacts& file,
                              const std::function<std::string()>& detect_type,
                              std::string_view boundary);

// The plain-text answer that a file that cannot be opened gets: 404 for a missing file (or a
// directory, which is not listed), 403 for one that may not be read, 500 otherwise
// (`errno_value` from open or stat).
FileAnswerPlan PlanFileError(int errno_value, HttpHeaders answer_headers);

}  // namespace sc
