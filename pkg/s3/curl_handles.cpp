#include "pkg/s3/curl_handles.h"

#include <array>
#include <mutex>

namespace sc::s3 {
namespace {

// The share handle lives for the whole process (never cleaned up) so that no easy handle can
// outlive it during static destruction.
struct SharedState {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

void LockShared(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
  static_cast<SharedState*>(userp)->locks[data].lock();
}

void UnlockShared(CURL*, curl_lock_data data, void* userp) {
  static_cast<SharedState*>(userp)->locks[data].unlock();
}

SharedState* MakeSharedState() {
  auto* s = new SharedState();
  if (EnsureCurlGlobalInit()) return s;  // no libcurl, no handles to share with
  s->share = curl_share_init();
  if (s->share == nullptr) return s;
  curl_share_setopt(s->share, CURLSHOPT_LOCKFUNC, LockShared);
  curl_share_setopt(s->share, CURLSHOPT_UNLOCKFUNC, UnlockShared);
  curl_share_setopt(s->share, CURLSHOPT_USERDATA, s);
  // Only what libcurl supports sharing between concurrent threads: the connection cache
  // (CURL_LOCK_DATA_CONNECT) is not, and runs overlap freely.
  curl_share_setopt(s->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(s->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return s;
}

}  // namespace

Error EnsureCurlGlobalInit() {
  static const Error kInit = []() -> Error {
    if (Error err = LoadCurl()) return err;
    const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) return Error::Format("libcurl set-up failed: %s", curl_easy_strerror(rc));
    return Error();
  }();
  return kInit;
}

void AttachSharedState(CURL* easy) {
  static SharedState* const kState = MakeSharedState();
  if (kState->share != nullptr) curl_easy_setopt(easy, CURLOPT_SHARE, kState->share);
}

}  // namespace sc::s3
