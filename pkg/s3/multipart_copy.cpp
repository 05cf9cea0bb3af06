/*
 * Copies an object in parts by creating an upload at the destination, streaming ranged GETs of the
 * source into it and completing it with the collected ETags. CopyMultipart settles the part size
 * and rejects an unusable one before it sends a request, then takes from the create answer the id
 * that the later destination requests carry. UploadParts works strictly in order, because a part's
 * number follows from the ETags already held. An error from UploadParts leads to Abort, whose own
 * outcome is dropped so that the first error reaches the caller.
 */
#include "pkg/s3/multipart_copy.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "absl/strings/str_format.h"
#include "pkg/s3/object_io.h"
#include "pkg/s3/text.h"

namespace sc::s3 {
namespace {

constexpr int64_t kMiB = int64_t{1024} * 1024;
constexpr int64_t kDefaultPartSize = 16 * kMiB;
// How long the abort of a failed upload may take, also when the run itself was cancelled.
constexpr absl::Duration kAbortTimeout = absl::Seconds(30);

// Text with XML's special characters escaped.
std::string XmlEscape(std::string_view in) {
  // Quotes pass through unchanged: the result is used as element text, where XML allows them, and
  // an ETag keeps the quotes it was sent with.
  std::string out;
  for (char c : in) {
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// A service may answer 200 to CompleteMultipartUpload and still report an error in the body.
bool IsErrorAnswer(std::string_view xml) { return xml.find("<Error>") != std::string_view::npos; }

// Tells the destination to drop the upload's parts. Best effort: the copy has already failed,
// and its own error is the one worth reporting.
void Abort(const PresignClient& dst, std::string_view bucket, std::string_view key,
           const std::string& upload_id) {
  Result<PresignedRequest> req =
      dst.PresignWithQuery("DELETE", bucket, key, {{"uploadId", upload_id}}, {}, kPresignExpiry);
  if (!req.ok()) return;
  // Starts from a fresh context instead of the caller's, so that cancelling the copy does not
  // cancel its cleanup too.
  auto [ctx, cancel] = Context::WithTimeout(Context(), kAbortTimeout);
  (void)SendPresigned(ctx, *req);
  cancel();
}

// The parts after the upload was created; the error of the first step that failed.
Error UploadParts(const Context& ctx, const PresignClient& src, std::string_view src_bucket,
                  const PresignClient& dst, std::string_view dst_bucket, const ObjectSpec& obj,
                  const CopyOptions& options, CopySession* session, int64_t part_size,
                  const std::string& upload_id) {
  std::vector<std::string> etags;
  for (int64_t first = 0; first < obj.size; first += part_size) {
    // Each finished pass adds exactly one ETag, so the count plus one is the next part number,
    // starting at 1.
    const int64_t number = static_cast<int64_t>(etags.size()) + 1;
    // The last part takes what is left: 40 MiB in parts of 16 MiB gives lengths of 16, 16 and 8
    // MiB.
    const ByteRange range{first, std::min(part_size, obj.size - first), obj.size};
    // Both URLs are signed just before their part is sent, so the expiry runs per part and not
    // over the whole copy.
    Result<PresignedRequest> get_req = src.PresignGetObject(src_bucket, obj.key, kPresignExpiry);
    if (!get_req.ok()) return get_req.error().Wrap("presign get");
    Result<PresignedRequest> put_req = dst.PresignWithQuery(
        "PUT", dst_bucket, obj.key,
        {{"partNumber", std::to_string(number)}, {"uploadId", upload_id}}, {}, kPresignExpiry);
    if (!put_req.ok()) return put_req.error().Wrap("presign put");
    // The part's own length, and no content type: that belongs to the upload as a whole.
    const ObjectSpec part{obj.key, range.length, ""};
    std::string etag;
    if (Error err =
            StreamCopy(ctx, get_req->url, &range, *put_req, part, options, session, &etag)) {
      return err.Wrap(absl::StrFormat("part %d", number));
    }
    // The completion request has to name an ETag for each part, so a part without one fails here.
    if (etag.empty()) return Error::Format("part %d: upload: the answer has no ETag", number);
    etags.push_back(std::move(etag));
  }

  Result<PresignedRequest> complete = dst.PresignWithQuery(
      "POST", dst_bucket, obj.key, {{"uploadId", upload_id}}, {}, kPresignExpiry);
  if (!complete.ok()) return complete.error().Wrap("presign complete multipart upload");
  Result<HttpResponse> done = SendPresigned(ctx, *complete, CompleteBody(etags));
  if (!done.ok()) return done.error().Wrap("complete multipart upload");
  // When the error is only in the body, the message still shows the HTTP status, as in "status 200
  // OK".
  if (done->code != 200 || IsErrorAnswer(done->body)) {
    return Error::Format("complete multipart upload: status %s", done->status);
  }
  return Error();
}

}  // namespace

int64_t PartSizeFor(int64_t size) {
  // Both divisions round up: one byte more than kMaxParts parts of 16 MiB needs 16 MiB and a byte,
  // which becomes 17 MiB.
  const int64_t needed = (size + kMaxParts - 1) / kMaxParts;
  const int64_t whole_mib = (needed + kMiB - 1) / kMiB * kMiB;
  // The upper bound can leave more than kMaxParts parts for a huge object; CopyMultipart checks
  // the count afterwards.
  return std::clamp(whole_mib, kDefaultPartSize, kMaxPartSize);
}

std::string UploadIdOf(std::string_view xml) {
  constexpr std::string_view kOpen = "<UploadId>";
  const size_t start = xml.find(kOpen);
  if (start == std::string_view::npos) return "";
  // Searching from the opening tag keeps the length below from going negative, as the two tags
  // cannot overlap.
  const size_t end = xml.find("</UploadId>", start);
  if (end == std::string_view::npos) return "";
  return std::string(text::Trim(xml.substr(start + kOpen.size(), end - start - kOpen.size())));
}

std::string CompleteBody(const std::vector<std::string>& etags) {
  std::string body = "<CompleteMultipartUpload>";
  for (size_t i = 0; i < etags.size(); ++i) {
    body.append(absl::StrFormat("<Part><PartNumber>%d</PartNumber><ETag>%s</ETag></Part>", i + 1,
                                XmlEscape(etags[i])));
  }
  body.append("</CompleteMultipartUpload>");
  return body;
}

Error CopyMultipart(const Context& ctx, const PresignClient& src, std::string_view src_bucket,
                    const PresignClient& dst, std::string_view dst_bucket, const ObjectSpec& obj,
                    const CopyOptions& options, CopySession* session) {
  const int64_t part_size = options.part_size > 0 ? options.part_size : PartSizeFor(obj.size);
  if (part_size < kMinPartSize) {
    return Error::Format("part size %d is below the minimum of %d", part_size, kMinPartSize);
  }
  // Rounded up so that a short last part counts as well.
  if ((obj.size + part_size - 1) / part_size > kMaxParts) {
    return Error::Format("%d bytes in parts of %d make more than %d parts", obj.size, part_size,
                         kMaxParts);
  }
  // Checked before the create request, so a copy cancelled by now leaves no upload behind.
  if (Error err = ctx.Err()) return err.Wrap("create multipart upload");

  std::vector<std::pair<std::string, std::string>> headers;
  if (!text::IsBlank(obj.content_type)) headers.emplace_back("Content-Type", obj.content_type);
  Result<PresignedRequest> create =
      dst.PresignWithQuery("POST", dst_bucket, obj.key, {{"uploads", ""}}, headers, kPresignExpiry);
  if (!create.ok()) return create.error().Wrap("presign create multipart upload");
  Result<HttpResponse> created = SendPresigned(ctx, *create);
  if (!created.ok()) return created.error().Wrap("create multipart upload");
  if (created->code != 200) {
    return Error::Format("create multipart upload: status %s", created->status);
  }
  const std::string upload_id = UploadIdOf(created->body);
  if (upload_id.empty()) return Error::New("create multipart upload: the answer has no UploadId");

  Error err = UploadParts(ctx, src, src_bucket, dst, dst_bucket, obj, options, session, part_size,
                          upload_id);
  if (err) Abort(dst, dst_bucket, obj.key, upload_id);
  return err;
}

}  // namespace sc::s3
