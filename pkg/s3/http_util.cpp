#include "pkg/s3/http_util.h"

#include "pkg/httpserver/http_head.h"
#include "pkg/s3/curl_handles.h"
#include "pkg/s3/text.h"

namespace sc::s3 {
namespace {

// "HTTP/1.1 403 Forbidden\r\n" -> "403 Forbidden\r\n" (the part after the protocol).
std::string_view AfterProtocol(std::string_view line) {
  if (!line.starts_with("HTTP/")) return {};
  const size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return {};
  return line.substr(sp + 1);
}

}  // namespace

int StatusCode(std::string_view status_line) {
  std::string_view rest = AfterProtocol(status_line);
  uint64_t code = 0;
  if (rest.size() < 3 || !text::ParseUint(rest.substr(0, 3), &code)) return 0;
  if (rest.size() > 3 && rest[3] != ' ' && rest[3] != '\r' && rest[3] != '\n') return 0;
  return static_cast<int>(code);
}

std::string StatusText(std::string_view status_line) {
  const int code = StatusCode(status_line);
  if (code == 0) return std::string(text::Trim(status_line));
  std::string_view reason = text::Trim(AfterProtocol(status_line).substr(3));
  // The server may send none; the standard phrase stands in, as HTTP clients print it.
  if (reason.empty()) reason = HttpStatusText(code);
  if (reason.empty()) return std::to_string(code);
  return text::Cat(std::to_string(code), " ", reason);
}

std::string TransportErrorText(CURLcode code, const char* errbuf, std::string_view url) {
  std::string msg =
      (errbuf != nullptr && errbuf[0] != '\0') ? std::string(errbuf) : curl_easy_strerror(code);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.pop_back();
  if (!url.empty()) {
    const size_t q = url.find('?');
    text::ReplaceAll(&msg, url, "<presigned url>");
    if (q != std::string_view::npos && q + 1 < url.size()) {
      text::ReplaceAll(&msg, url.substr(q + 1), "<signed query>");
    }
  }
  return msg;
}

bool ValidHeaderValue(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

void SetCommonOptions(CURL* easy, const std::string& url, char* errbuf) {
  errbuf[0] = '\0';
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // The signature covers the path byte for byte: no dot-segment squashing.
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Object bytes are copied as stored: no Accept-Encoding is sent and nothing is decoded.
  curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // Transfers pause and resume each other; HTTP/1.1 keeps that to plain socket back-pressure.
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeaderLine);
  AttachSharedState(easy);
}

size_t OnHeaderLine(char* data, size_t size, size_t nitems, void* userp) {
  auto* head = static_cast<ResponseHead*>(userp);
  const size_t n = size * nitems;
  head->bytes += n;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    head->status_line = std::string(text::Trim(line));
    head->complete = false;
    head->etag.clear();
    head->content_range.clear();
  } else if (line == "\r\n" || line == "\n") {
    // An informational answer (100 Continue) is followed by the real one.
    const int code = StatusCode(head->status_line);
    if (code >= 200) head->complete = true;
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    const std::string name = text::ToLower(text::Trim(line.substr(0, colon)));
    if (name == "etag") head->etag = std::string(text::Trim(line.substr(colon + 1)));
    if (name == "content-range") {
      head->content_range = std::string(text::Trim(line.substr(colon + 1)));
    }
  }
  return n;
}

}  // namespace sc::s3
