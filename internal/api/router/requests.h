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

struct upsertJobRequest {
  std::string Name;        // required
  std::string HandlerKey;  // required
  bool Enabled = false;
  std::string ScheduleType;  // required
  std::string ScheduleValue;
  std::string DefaultParams;  // the parameters' JSON text, given as a JSON string
};

struct toggleJobRequest {
  bool Enabled = false;
};

struct runJobRequest {
  std::string Params;  // raw JSON text of `params`; empty when absent
};

struct loginRequest {
  std::string Account;   // required
  std::string Password;  // required
};

struct updateProfileRequest {
  std::string Account;   // required
  std::string Nickname;  // required
  std::string Avatar;
  std::string Remark;
};

struct changeProfilePasswordRequest {
  std::string OldPassword;  // required
  std::string NewPassword;  // required
};

struct upsertAdminUserRequest {
  std::string Account;   // required
  std::string Nickname;  // required
  std::string Status;
  std::string Role;
  std::string Remark;
  std::string Password;
};

struct changeAdminPasswordRequest {
  std::string NewPassword;  // required
};

struct upsertSystemConfigRequest {
  std::string Key;    // required
  std::string Title;  // required
  std::string Value;
  std::string ValueType;  // required
  std::string Description;
  bool Enabled = false;
};

struct toggleSystemConfigRequest {
  bool Enabled = false;
};

struct updateGlobalConfigRequest {
  std::string Config;  // required: raw JSON text of `config`, any value, null included
  bool ConfigPresent = false;
};

[[nodiscard]] Error decode(std::string_view body, upsertJobRequest& r);
[[nodiscard]] Error decode(std::string_view body, toggleJobRequest& r);
// An empty body is an error here too ("EOF"); the manual run accepts it (see IsEmptyBody).
[[nodiscard]] Error decode(std::string_view body, runJobRequest& r);
[[nodiscard]] Error decode(std::string_view body, loginRequest& r);
[[nodiscard]] Error decode(std::string_view body, updateProfileRequest& r);
[[nodiscard]] Error decode(std::string_view body, changeProfilePasswordRequest& r);
[[nodiscard]] Error decode(std::string_view body, upsertAdminUserRequest& r);
[[nodiscard]] Error decode(std::string_view body, changeAdminPasswordRequest& r);
[[nodiscard]] Error decode(std::string_view body, upsertSystemConfigRequest& r);
[[nodiscard]] Error decode(std::string_view body, toggleSystemConfigRequest& r);
[[nodiscard]] Error decode(std::string_view body, updateGlobalConfigRequest& r);

// Whether a decoding error says that the body held no JSON at all.
bool IsEmptyBody(const Error& err);

}  // namespace sc::router
