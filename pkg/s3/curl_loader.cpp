// libcurl, loaded when the first transfer needs it.
//
// The programs move objects only when a migration runs, yet linking libcurl loads two dozen
// libraries at start (its TLS, SSH, LDAP, Kerberos and IDN stacks, some with start-up code of
// their own) and keeps their pages for the life of the process. Instead, the libcurl calls this
// code makes resolve to the definitions below, which open the system's libcurl on first use and
// forward to it. The calls keep curl.h's declarations (and its type checks of options), so the
// rest of the code is written against libcurl as usual.
//
// A program or test that links libcurl itself still works: its own definitions here take the
// calls, and the library opened is the one already loaded.

// The definitions below have the names curl.h's type-checking macros take over.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>
#include <string>

#include "pkg/s3/curl_handles.h"

namespace sc::s3 {
namespace {

// The system's libcurl, by the name its ABI carries (the unversioned name is only in the
// development package).
constexpr const char* kLibcurl = "libcurl.so.4";

struct Api {
  CURLcode (*global_init)(long);
  void (*global_cleanup)();
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  CURLcode (*easy_pause)(CURL*, int);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLM* (*multi_init)();
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_perform)(CURLM*, int*);
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd*, unsigned int, int, int*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  CURLMcode (*multi_cleanup)(CURLM*);
  CURLSH* (*share_init)();
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...);
};

struct Loaded {
  Api api{};
  std::string error;  // empty when every entry point was found
};

template <typename Fn>
bool Bind(void* lib, const char* name, Fn*& fn, std::string& error) {
  // dlsym hands out functions as object pointers; POSIX guarantees the conversion.
  fn = reinterpret_cast<Fn*>(dlsym(lib, name));
  if (fn == nullptr && error.empty()) error = std::string(kLibcurl) + ": no symbol " + name;
  return fn != nullptr;
}

Loaded Load() {
  Loaded l;
  // Kept open for the life of the process: handles and callbacks may be in use until exit.
  void* lib = dlopen(kLibcurl, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    l.error = why != nullptr ? why : std::string("cannot load ") + kLibcurl;
    return l;
  }
  Api& a = l.api;
  std::string& e = l.error;
  Bind(lib, "curl_global_init", a.global_init, e);
  Bind(lib, "curl_global_cleanup", a.global_cleanup, e);
  Bind(lib, "curl_easy_init", a.easy_init, e);
  Bind(lib, "curl_easy_setopt", a.easy_setopt, e);
  Bind(lib, "curl_easy_perform", a.easy_perform, e);
  Bind(lib, "curl_easy_getinfo", a.easy_getinfo, e);
  Bind(lib, "curl_easy_pause", a.easy_pause, e);
  Bind(lib, "curl_easy_cleanup", a.easy_cleanup, e);
  Bind(lib, "curl_easy_strerror", a.easy_strerror, e);
  Bind(lib, "curl_slist_append", a.slist_append, e);
  Bind(lib, "curl_slist_free_all", a.slist_free_all, e);
  Bind(lib, "curl_multi_init", a.multi_init, e);
  Bind(lib, "curl_multi_add_handle", a.multi_add_handle, e);
  Bind(lib, "curl_multi_remove_handle", a.multi_remove_handle, e);
  Bind(lib, "curl_multi_perform", a.multi_perform, e);
  Bind(lib, "curl_multi_poll", a.multi_poll, e);
  Bind(lib, "curl_multi_info_read", a.multi_info_read, e);
  Bind(lib, "curl_multi_cleanup", a.multi_cleanup, e);
  Bind(lib, "curl_share_init", a.share_init, e);
  Bind(lib, "curl_share_setopt", a.share_setopt, e);
  if (!e.empty()) l.api = Api{};  // all or nothing: no half-bound library
  return l;
}

const Loaded& Lib() {
  static const Loaded kLoaded = Load();
  return kLoaded;
}

// Passes the next variadic argument, taken as a T, on to a setopt call.
template <typename T, typename Code, typename Handle, typename Option>
Code ForwardSetopt(Code (*setopt)(Handle*, Option, ...), Handle* handle, Option option,
                   va_list args) {
  return setopt(handle, option, va_arg(args, T));
}

// The entry points, or nullptr when libcurl could not be loaded.
const Api* Curl() {
  const Loaded& l = Lib();
  return l.error.empty() ? &l.api : nullptr;
}

}  // namespace

Error LoadCurl() {
  const Loaded& l = Lib();
  if (l.error.empty()) return Error();
  return Error::Format("libcurl not usable: %s", l.error);
}

}  // namespace sc::s3

using sc::s3::Curl;
using sc::s3::ForwardSetopt;

// Handles can only come from the *_init calls, which give none when libcurl is missing; the
// calls on handles still check, so that no path can reach a null function.
extern "C" {

CURLcode curl_global_init(long flags) {
  const auto* c = Curl();
  return c != nullptr ? c->global_init(flags) : CURLE_FAILED_INIT;
}

void curl_global_cleanup() {
  if (const auto* c = Curl()) c->global_cleanup();
}

CURL* curl_easy_init() {
  const auto* c = Curl();
  return c != nullptr ? c->easy_init() : nullptr;
}

// A variadic call cannot be forwarded as such: take the argument by the type the option's
// number range stands for (curl.h's CURLOPTTYPE_* bases) and pass it on as that type. (va_start
// on an enum parameter is what libcurl's own definitions do; the enum has its promoted type.)
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  const auto* c = Curl();
  if (c == nullptr) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);  // NOLINT(clang-diagnostic-varargs)
  CURLcode rc = CURLE_UNKNOWN_OPTION;
  switch (static_cast<int>(option) / 10000 * 10000) {
    case CURLOPTTYPE_LONG:
      rc = ForwardSetopt<long>(c->easy_setopt, curl, option, args);
      break;
    case CURLOPTTYPE_OBJECTPOINT:
      rc = ForwardSetopt<void*>(c->easy_setopt, curl, option, args);
      break;
    case CURLOPTTYPE_FUNCTIONPOINT:
      rc = ForwardSetopt<void (*)()>(c->easy_setopt, curl, option, args);
      break;
    case CURLOPTTYPE_OFF_T:
      rc = ForwardSetopt<curl_off_t>(c->easy_setopt, curl, option, args);
      break;
    case CURLOPTTYPE_BLOB:
      rc = ForwardSetopt<curl_blob*>(c->easy_setopt, curl, option, args);
      break;
    default:
      break;
  }
  va_end(args);
  return rc;
}

CURLcode curl_easy_perform(CURL* curl) {
  const auto* c = Curl();
  return c != nullptr ? c->easy_perform(curl) : CURLE_FAILED_INIT;
}

// Every CURLINFO takes a pointer to where the answer goes.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  const auto* c = Curl();
  if (c == nullptr) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);  // NOLINT(clang-diagnostic-varargs)
  void* out = va_arg(args, void*);
  va_end(args);
  return c->easy_getinfo(curl, info, out);
}

CURLcode curl_easy_pause(CURL* handle, int bitmask) {
  const auto* c = Curl();
  return c != nullptr ? c->easy_pause(handle, bitmask) : CURLE_FAILED_INIT;
}

void curl_easy_cleanup(CURL* curl) {
  if (const auto* c = Curl()) c->easy_cleanup(curl);
}

const char* curl_easy_strerror(CURLcode code) {
  const auto* c = Curl();
  return c != nullptr ? c->easy_strerror(code) : "libcurl not loaded";
}

curl_slist* curl_slist_append(curl_slist* list, const char* data) {
  const auto* c = Curl();
  return c != nullptr ? c->slist_append(list, data) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (const auto* c = Curl()) c->slist_free_all(list);
}

CURLM* curl_multi_init() {
  const auto* c = Curl();
  return c != nullptr ? c->multi_init() : nullptr;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* curl) {
  const auto* c = Curl();
  return c != nullptr ? c->multi_add_handle(multi, curl) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* curl) {
  const auto* c = Curl();
  return c != nullptr ? c->multi_remove_handle(multi, curl) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  const auto* c = Curl();
  return c != nullptr ? c->multi_perform(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* multi_handle, curl_waitfd extra_fds[], unsigned int extra_nfds,
                          int timeout_ms, int* ret) {
  const auto* c = Curl();
  return c != nullptr ? c->multi_poll(multi_handle, extra_fds, extra_nfds, timeout_ms, ret)
                      : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi_handle, int* msgs_in_queue) {
  const auto* c = Curl();
  return c != nullptr ? c->multi_info_read(multi_handle, msgs_in_queue) : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  const auto* c = Curl();
  return c != nullptr ? c->multi_cleanup(multi) : CURLM_INTERNAL_ERROR;
}

CURLSH* curl_share_init() {
  const auto* c = Curl();
  return c != nullptr ? c->share_init() : nullptr;
}

// The share options take an int (what to share) or a pointer (callbacks, user data).
CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  const auto* c = Curl();
  if (c == nullptr) return CURLSHE_NOT_BUILT_IN;
  va_list args;
  va_start(args, option);  // NOLINT(clang-diagnostic-varargs)
  CURLSHcode rc = CURLSHE_BAD_OPTION;
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE:
      rc = ForwardSetopt<int>(c->share_setopt, share, option, args);
      break;
    case CURLSHOPT_LOCKFUNC:
    case CURLSHOPT_UNLOCKFUNC:
      rc = ForwardSetopt<void (*)()>(c->share_setopt, share, option, args);
      break;
    case CURLSHOPT_USERDATA:
      rc = ForwardSetopt<void*>(c->share_setopt, share, option, args);
      break;
    default:
      break;
  }
  va_end(args);
  return rc;
}

}  // extern "C"
