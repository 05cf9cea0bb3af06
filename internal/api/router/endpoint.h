// What an endpoint receives and what it answers, independent of the HTTP server, so that
// endpoints are plain functions that tests call directly.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/router/conventions.h"
#include "pkg/auth/role.h"
#include "pkg/auth/token.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"

namespace sc::router {

// Who made a call, as the access guard found the account.
struct Caller {
  auth::Subject subject;
  std::string account;
  auth::Role role = auth::Role::kViewer;

  bool IsUser(std::string_view id) const {
    return subject.kind == auth::AccountKind::kAdminUser && subject.id == id;
  }
};

// One request as an endpoint sees it.
struct Call {
  Context ctx;            // cancelled when the client goes away
  std::string_view id;    // the `:id` path segment, unparsed; empty for routes without one
  std::string_view body;  // the request body as received
  // The decoded query parameters, each name with its values in order.
  std::map<std::string, std::vector<std::string>> query;
  TimeForm times;      // how the answer writes times
  Caller caller;       // the signed-in account; empty for the login
  std::string client;  // the client's address, without its port
};

// An endpoint's answer: a status with a body, or a file sent as a download.
struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = kJSONContentType;
  // When set, the file at this path is the answer, with range and conditional requests honoured
  // and `attachmentName` as the download's file name; `status` and `body` are then unused.
  std::string file;
  std::string attachment_name;
  // A Retry-After header in whole seconds, when positive (a 429's).
  int64_t retry_after_seconds = 0;
};

inline Answer JSONAnswer(int status, std::string body) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}
inline Answer ErrorAnswer(int status, std::string_view text) {
  return JSONAnswer(status, ErrorBody(text));
}
inline Answer ErrorAnswer(int status, const Error& err) {
  return ErrorAnswer(status, err.message());
}
inline Answer SuccessAnswer() { return JSONAnswer(200, SuccessBody()); }

}  // namespace sc::router
