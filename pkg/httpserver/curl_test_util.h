// libcurl callbacks for tests that talk to an HTTP server and look at what came back.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/httpserver/http_message.h"

namespace sc::http_testing {

// CURLOPT_WRITEFUNCTION: appends the body to the std::string at `out`.
inline size_t CollectBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// CURLOPT_HEADERFUNCTION: adds each header line to the HttpHeaders at `out` (status lines and
// the blank line that ends the head are skipped).
inline size_t CollectHeader(char* data, size_t size, size_t n, void* out) {
  std::string_view line(data, size * n);
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos && !line.starts_with("HTTP/")) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
    static_cast<HttpHeaders*>(out)->Add(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

}  // namespace sc::http_testing
