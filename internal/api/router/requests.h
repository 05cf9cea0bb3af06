// The request bodies of the admin API and their decoding.
//
// Each `decode` reads a JSON body into its record with the shared decoding rules (members matched
// by JSON name, exactly first and otherwise without regard to case; unknown members ignored;
// malformed JSON, a member of the wrong type and an empty body fail, the last with "EOF"), then
// checks the members marked required. Plain functions; safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace sc::router {

struct UpsertJobRequest {
  std::string name;         // required
  std::string handler_key;  // required
  bool enabled = false;
  std::string schedule_type;  // required
  std::string schedule_value;
  std::string default_params;  // the parameters' JSON text, given as a JSON string
  std::string timeout;         // duration text; empty: no limit
  std::string overlap;         // allow, forbid or replace; empty: allow
  int64_t retries = 0;         // 0 to 10
  std::string retry_delay;     // duration text; empty: the default
  std::string catch_up;        // "none", empty or a duration text
  std::string alerts;          // the job's alert rules as JSON text; empty: absent
};

struct ToggleJobRequest {
  bool enabled = false;
};

struct RunJobRequest {
  std::string params;  // raw JSON text of `params`; empty when absent
  bool async = false;  // answer once the run is recorded, and let it go on without the caller
};

struct LoginRequest {
  std::string account;   // required
  std::string password;  // required
};

struct UpdateProfileRequest {
  std::string account;   // required
  std::string nickname;  // required
  std::string avatar;
  std::string remark;
};

struct ChangeProfilePasswordRequest {
  std::string old_password;  // required
  std::string new_password;  // required
};

struct UpsertAdminUserRequest {
  std::string account;   // required
  std::string nickname;  // required
  std::string status;
  std::string role;
  std::string remark;
  std::string password;
};

struct ChangeAdminPasswordRequest {
  std::string new_password;  // required
  std::string old_password;  // needed when a user changes its own password
};

struct UpsertSystemConfigRequest {
  std::string key;    // required
  std::string title;  // required
  std::string value;
  std::string value_type;  // required
  std::string description;
  bool enabled = false;
};

struct ToggleSystemConfigRequest {
  bool enabled = false;
};

struct UpdateGlobalConfigRequest {
  std::string config;  // required: raw JSON text of `config`, any value, null included
  bool config_present = false;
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
