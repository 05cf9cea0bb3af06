// libcurl callbacks and a one-call request for tests that talk to an HTTP server and look at
// what came back.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// What one request got back.
struct CurlReply {
  long status = 0;  // 0 when nothing answered
  HttpHeaders headers;
  std::string body;
};

// One HTTP request to 127.0.0.1:`port`, on a connection of its own, given up after
// `timeout_seconds`. `headers` are whole lines ("Name: value"); a body goes without an
// "Expect: 100-continue" round trip.
inline CurlReply CurlCall(int port, const std::string& method, const std::string& target,
                          const std::string& body = "",
                          const std::vector<std::string>& headers = {}, long timeout_seconds = 30) {
  static const bool kInitialised = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == 0; }();
  (void)kInitialised;
  CurlReply reply;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + target;
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
  if (!body.empty()) {
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_slist* list = curl_slist_append(nullptr, "Expect:");
  for (const std::string& line : headers) list = curl_slist_append(list, line.c_str());
  curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(h.get(), CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(h.get(), CURLOPT_HEADERDATA, &reply.headers);
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, timeout_seconds);
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  if (curl_easy_perform(h.get()) == CURLE_OK) {
    curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &reply.status);
  }
  curl_slist_free_all(list);
  return reply;
}

}  // namespace sc::http_testing
