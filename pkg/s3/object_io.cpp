#include "pkg/s3/object_io.h"

#include <algorithm>
#include <cstring>

#include "pkg/httpserver/http_head.h"
#include "pkg/s3/curl_handles.h"
#include "pkg/s3/http_util.h"
#include "pkg/s3/text.h"

namespace sc::s3 {
namespace {

struct Exchange {
  const Context* ctx = nullptr;
  std::string_view body;
  size_t body_off = 0;
  ResponseHead head;
  HttpResponse resp;
};

size_t OnHeader(char* data, size_t size, size_t nitems, void* userp) {
  auto* ex = static_cast<Exchange*>(userp);
  const size_t n = OnHeaderLine(data, size, nitems, &ex->head);
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    ex->resp.headers.clear();  // a new response (after 100 Continue)
    return n;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  ex->resp.headers.emplace_back(text::ToLower(text::Trim(line.substr(0, colon))),
                                std::string(text::Trim(line.substr(colon + 1))));
  return n;
}

size_t OnBody(char* data, size_t size, size_t nitems, void* userp) {
  auto* ex = static_cast<Exchange*>(userp);
  ex->resp.body.append(data, size * nitems);
  return size * nitems;
}

size_t OnRead(char* buffer, size_t size, size_t nitems, void* userp) {
  auto* ex = static_cast<Exchange*>(userp);
  const size_t n = std::min(size * nitems, ex->body.size() - ex->body_off);
  if (n == 0) return 0;
  std::memcpy(buffer, ex->body.data() + ex->body_off, n);
  ex->body_off += n;
  return n;
}

int OnProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(userp)->ctx->Done() ? 1 : 0;
}

}  // namespace

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

Result<HttpResponse> SendPresigned(const Context& ctx, const PresignedRequest& req,
                                   std::string_view body) {
  if (Error err = ctx.Err()) return err;
  if (Error err = EnsureCurlGlobalInit()) return err;
  CurlEasyPtr easy(curl_easy_init());
  if (!easy) return Error::New("cannot create transfer handle");
  Exchange ex;
  ex.ctx = &ctx;
  ex.body = body;
  char errbuf[CURL_ERROR_SIZE];
  CURL* h = easy.get();
  SetCommonOptions(h, req.url, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);

  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method == "PUT" || req.method == "POST") {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &ex);
    if (req.method == "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "POST");
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  CurlSlistPtr headers(curl_slist_append(nullptr, "Expect:"));
  if (!headers) return Error::New("out of memory");
  for (const auto& [name, value] : req.headers) {
    if (!ValidHeaderValue(value)) return Error::Format("invalid header field value for %s", name);
    if (curl_slist_append(headers.get(), HttpField(name, value).c_str()) == nullptr) {
      return Error::New("out of memory");
    }
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) return ctx.Err();
  if (rc != CURLE_OK) return Error::New(TransportErrorText(rc, errbuf, req.url));
  ex.resp.code = StatusCode(ex.head.status_line);
  ex.resp.status = StatusText(ex.head.status_line);
  return std::move(ex.resp);
}

Error CreateBucket(const Context& ctx, const PresignClient& client, std::string_view bucket) {
  Result<PresignedRequest> req = client.Presign("PUT", bucket, "", {}, kPresignExpiry);
  if (!req.ok()) return req.error().Wrap("presign create bucket");
  Result<HttpResponse> resp = SendPresigned(ctx, *req);
  if (!resp.ok()) return resp.error().Wrapf("create bucket %s", bucket);
  if (resp->code == 200) return Error();
  // s3rver answers BucketAlreadyExists for a bucket of its single account.
  if (resp->code == 409 && (resp->body.find("BucketAlreadyOwnedByYou") != std::string::npos ||
                            resp->body.find("BucketAlreadyExists") != std::string::npos)) {
    return Error();
  }
  return Error::Format("create bucket %s: status %s", bucket, resp->status);
}

Error CheckBucketAccess(const Context& ctx, const PresignClient& client, std::string_view bucket) {
  Result<PresignedRequest> req = client.PresignWithQuery(
      "GET", bucket, "", {{"list-type", "2"}, {"max-keys", "1"}}, {}, kPresignExpiry);
  if (!req.ok()) return req.error().Wrap("presign list");
  Result<HttpResponse> resp = SendPresigned(ctx, *req);
  if (!resp.ok()) return resp.error();
  if (resp->code >= 200 && resp->code < 300) return Error();
  // The error document names the reason: InvalidAccessKeyId, SignatureDoesNotMatch, NoSuchBucket.
  constexpr std::string_view kOpen = "<Code>", kClose = "</Code>";
  const size_t open = resp->body.find(kOpen);
  const size_t close = open == std::string::npos ? open : resp->body.find(kClose, open);
  if (close == std::string::npos) return Error::New(resp->status);
  return Error::Format("%s (%s)", resp->status,
                       resp->body.substr(open + kOpen.size(), close - open - kOpen.size()));
}

Error PutObject(const Context& ctx, const PresignClient& client, std::string_view bucket,
                std::string_view key, std::string_view data, std::string_view content_type) {
  Result<PresignedRequest> req = client.PresignPutObject(bucket, key, content_type, kPresignExpiry);
  if (!req.ok()) return req.error().Wrap("presign put");
  Result<HttpResponse> resp = SendPresigned(ctx, *req, data);
  if (!resp.ok()) return resp.error().Wrap("put object");
  if (resp->code != 200) return Error::Format("put object: status %s", resp->status);
  return Error();
}

Result<std::optional<HttpResponse>> GetObject(const Context& ctx, const PresignClient& client,
                                              std::string_view bucket, std::string_view key) {
  Result<PresignedRequest> req = client.PresignGetObject(bucket, key, kPresignExpiry);
  if (!req.ok()) return req.error().Wrap("presign get");
  Result<HttpResponse> resp = SendPresigned(ctx, *req);
  if (!resp.ok()) return resp.error().Wrap("get object");
  if (resp->code == 404) return std::optional<HttpResponse>();
  if (resp->code != 200) return Error::Format("get object: status %s", resp->status);
  return std::optional<HttpResponse>(std::move(*resp));
}

}  // namespace sc::s3
