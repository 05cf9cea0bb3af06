// The request bodies of the admin API and their decoding.
//
// Each `decode` reads a JSON body into its record with the shared decoding rules (members matched
// by JSON name, exactly first and otherwise without regard to case; unknown members ignored;
// malformed JSON, a member of the wrong type and an empty body fail, the last with "EOF"), then
// checks the members marked required. Plain functions; safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace sc::router {

struct UpsertJobRequest {
  std::string Name;        // required
  std::string HandlerKey;  // required
  bool Enabled = false;
  std::string ScheduleType;  // required
  std::string ScheduleValue;
  std::string DefaultParams;  // the parameters' JSON text, given as a JSON string
  std::string Timeout;        // duration text; empty: no limit
};

struct ToggleJobRequest {
  bool Enabled = false;
};

struct RunJobRequest {
  std::string Params;  // raw JSON text of `params`; empty when absent
  bool Async = false;  // answer once the run is recorded, and let it go on without the caller
};

struct LoginRequest {
  std::string Account;   // required
  std::string Password;  // required
};

struct UpdateProfileRequest {
  std::string Account;   // required
  std::string Nickname;  // required
  std::string Avatar;
  std::string Remark;
};

struct ChangeProfilePasswordRequest {
  std::string OldPassword;  // required
  std::string NewPassword;  // required
};

struct UpsertAdminUserRequest {
  std::string Account;   // required
  std::string Nickname;  // required
  std::string Status;
  std::string Role;
  std::string Remark;
  std::string Password;
};

struct ChangeAdminPasswordRequest {
  std::string NewPassword;  // required
};

struct UpsertSystemConfigRequest {
  std::string Key;    // required
  std::string Title;  // required
  std::string Value;
  std::string ValueType;  // required
  std::string Description;
  bool Enabled = false;
};

struct ToggleSystemConfigRequest {
  bool Enabled = false;
};

struct UpdateGlobalConfigRequest {
  std::string Config;  // required: raw JSON text of `config`, any value, null included
  bool ConfigPresent = false;
};

[[nodiscard]] Error Decode(std::string_view body, UpsertJobRequest& r);
[[nodiscard]] Error Decode(std::string_view body, ToggleJobRequest& r);
// An empty body is an error here too ("EOF"); the manual run accepts it (see IsEmptyBody).
[[nodiscard]] Error Decode(std::string_view body, RunJobRequest& r);
[[nodiscard]] Error Decode(std::string_view body, LoginRequest& r);
[[nodiscard]] Error Decode(std::string_view body, UpdateProfileRequest& r);
[[nodiscard]] Error Decode(std::string_view body, ChangeProfilePasswordRequest& r);
[[nodiscard]] Error Decode(std::string_view body, UpsertAdminUserRequest& r);
[[nodiscard]] Error Decode(std::string_view body, ChangeAdminPasswordRequest& r);
[[nodiscard]] Error Decode(std::string_view body, UpsertSystemConfigRequest& r);
[[nodiscard]] Error Decode(std::string_view body, ToggleSystemConfigRequest& r);
[[nodiscard]] Error Decode(std::string_view body, UpdateGlobalConfigRequest& r);

// Whether a decoding error says that the body held no JSON at all.
bool IsEmptyBody(const Error& err);

}  // namespace sc::router
