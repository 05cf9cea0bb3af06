// Small HTTP helpers shared by the transfers of this package. Stateless, thread-safe.
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>

namespace sc::s3 {

// The status of a response as people read it, from its status line ("HTTP/1.1 403 Forbidden")
// with the line ending removed: "403 Forbidden". A missing reason phrase (HTTP/2 has none) is
// filled in with the standard one when there is one.
std::string StatusText(std::string_view status_line);

// The status code of a status line, or 0 when it is not one.
int StatusCode(std::string_view status_line);

// The text of a failed transfer: libcurl's detailed message when there is one, its generic one
// otherwise, with any occurrence of `url` or its query replaced so that no signature leaks.
std::string TransportErrorText(CURLcode code, const char* errbuf, std::string_view url);

// Whether `value` may be sent as a header value (no control characters but tab).
bool ValidHeaderValue(std::string_view value);

// Options every request of this package uses: the URL, the error buffer (CURL_ERROR_SIZE
// bytes), no signals, the path sent exactly as signed, HTTP(S) only, HTTP/1.1, no content
// decoding, no redirects, and the process's shared DNS cache and TLS sessions.
void SetCommonOptions(CURL* easy, const std::string& url, char* errbuf);

// Collects one response's status line.
struct ResponseHead {
  std::string status_line;    // of the final (non-1xx) response
  bool complete = false;      // the final response's header block has ended
  size_t bytes = 0;           // of every header line received, informational answers included
  std::string etag;           // of the final response, as sent (quotes included)
  std::string content_range;  // of the final response ("bytes 0-99/1000")
};
// The header callback that fills the ResponseHead `userp` points to.
size_t OnHeaderLine(char* data, size_t size, size_t nitems, void* userp);

}  // namespace sc::s3
