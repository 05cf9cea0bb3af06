// Owning handles for libcurl objects, and the process-wide libcurl set-up.
//
// One deleter and one std::unique_ptr alias per handle kind. The handles themselves follow
// libcurl's rules: an easy or multi handle is used by one thread at a time.
#pragma once

#include <curl/curl.h>

#include <memory>

#include "pkg/errors/errors.h"

namespace sc::s3 {

struct CurlEasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct CurlMultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

using CurlEasyPtr = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlMultiPtr = std::unique_ptr<CURLM, CurlMultiDeleter>;
using CurlSlistPtr = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// Loads libcurl (once per process; see curl_loader.cpp); says why when it cannot be used.
Error LoadCurl();

// Loads libcurl and runs curl_global_init once per process (thread-safe); later calls are free.
// On failure the transfer handles cannot be made, and the error says why.
Error EnsureCurlGlobalInit();

// The process's shared HTTP state: the DNS cache and TLS sessions, shared by every easy handle
// that is attached to it with AttachSharedState. Connections are not in it: libcurl does not
// support sharing them between concurrent threads, so each transfer (or run, see CopySession)
// keeps its own. Safe for concurrent use.
void AttachSharedState(CURL* easy);

}  // namespace sc::s3
