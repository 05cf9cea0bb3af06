/*
 * Decodes the JSON bodies of the API's requests into their structs. Each Decode overload is a
 * table of members handed to DecodeByTable, which registers them with a json::ObjectDecoder,
 * decodes, then checks string lengths and finally required members. The caller gets the first
 * error met in that order. By then the struct may be partly filled, so it should be used only
 * after a Decode without error. Whether the values make sense for the job or account is left to
 * the handlers.
 */
#include "internal/api/router/requests.h"

#include <initializer_list>
#include <variant>
#include <vector>

#include "internal/api/router/conventions.h"
#include "pkg/json/json.h"

namespace sc::router {
namespace {

// The name a request's errors give it: its type's name with a lower-case first letter, the
// spelling callers have always seen in the error texts.
template <typename R>
constexpr const char* kRequestName = nullptr;

// Gives one request type its error name by specializing kRequestName. The general template is a
// null pointer, so a new request type needs a line below before DecodeByTable can name it.
#define SC_REQUEST_NAME(Type, name) \
  template <>                       \
  constexpr const char* kRequestName<Type> = name
SC_REQUEST_NAME(UpsertJobRequest, "upsertJobRequest");
SC_REQUEST_NAME(ToggleJobRequest, "toggleJobRequest");
SC_REQUEST_NAME(RunJobRequest, "runJobRequest");
SC_REQUEST_NAME(LoginRequest, "loginRequest");
SC_REQUEST_NAME(UpdateProfileRequest, "updateProfileRequest");
SC_REQUEST_NAME(ChangeProfilePasswordRequest, "changeProfilePasswordRequest");
SC_REQUEST_NAME(UpsertAdminUserRequest, "upsertAdminUserRequest");
SC_REQUEST_NAME(ChangeAdminPasswordRequest, "changeAdminPasswordRequest");
SC_REQUEST_NAME(UpsertSystemConfigRequest, "upsertSystemConfigRequest");
SC_REQUEST_NAME(ToggleSystemConfigRequest, "toggleSystemConfigRequest");
SC_REQUEST_NAME(UpdateGlobalConfigRequest, "updateGlobalConfigRequest");
#undef SC_REQUEST_NAME

// A member kept as its raw JSON text, with where to note that the body held it.
template <typename R>
struct RawMember {
  // Without a `present` flag the member cannot be marked required: the check in DecodeByTable
  // would count it as missing even when the body holds it.
  std::string R::*text;
  bool R::*present = nullptr;
};

// The longest text a string member may hold, in bytes: names, keys and words; and the members
// that hold prose, settings values, parameter texts and URLs. A stored record comes back in every
// list, so a megabyte-long name costs every reader.
constexpr size_t kShortText = 256;
constexpr size_t kProse = 4096;
// 1,048,576 bytes.
constexpr size_t kDocument = 1 << 20;

// One member of a request: its JSON name, its name in required-member texts, where it goes,
// whether it is required (a string must be non-empty, a raw member present) and, for a string,
// its longest text.
template <typename R>
struct Member {
  // The `json` spelling is looked up in the body and used in the length error; `name` goes to
  // CheckRequired.
  const char* json;
  const char* name;
  // The type of the member pointer picks the decoder call, so a table row needs no separate type
  // tag, and a field of another type does not compile until it is added here and to the visits
  // below.
  std::variant<std::string R::*, bool R::*, int64_t R::*, RawMember<R>> target;
  bool required = false;
  size_t max_bytes = kShortText;
};

// Named so that the table rows, which are filled by position, can be read.
constexpr bool kRequired = true;
constexpr bool kOptional = false;

// Joins several lambdas into one callable, so std::visit picks the one that matches the type held.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Lets Overloaded{...} work out its lambda types from the braces.
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

// Decodes `body` into `r` by the request's member table, then checks its required members.
template <typename R>
Error DecodeByTable(std::string_view body, R& r, std::initializer_list<Member<R>> members) {
  json::ObjectDecoder d(kRequestName<R>);
  // Registration hands the decoder the addresses of fields in `r`; nothing is read from the body
  // until Decode below.
  for (const Member<R>& m : members) {
    std::visit(Overloaded{
                   [&](std::string R::*p) { d.String(m.json, &(r.*p)); },
                   [&](bool R::*p) { d.Bool(m.json, &(r.*p)); },
                   [&](int64_t R::*p) { d.Int64(m.json, &(r.*p)); },
                   [&](RawMember<R> p) {
                     d.Raw(m.json, &(r.*p.text), p.present ? &(r.*p.present) : nullptr);
                   },
               },
               m.target);
  }
  // Returned unchanged, which IsEmptyBody relies on to recognize an empty body.
  if (Error err = d.Decode(body)) return err;
  for (const Member<R>& m : members) {
    // Yields null for a target that is not a string, so `max_bytes` has no effect on flags,
    // numbers and raw members.
    const auto* text = std::get_if<std::string R::*>(&m.target);
    // Counts bytes, not characters: a name of 256 ASCII letters passes, while 129 letters of two
    // bytes each in UTF-8 make 258 and are refused.
    if (text != nullptr && (r.**text).size() > m.max_bytes) {
      return Error::Format("%s must be at most %d bytes", m.json, m.max_bytes);
    }
  }
  std::vector<RequiredMember> required;
  for (const Member<R>& m : members) {
    if (!m.required) continue;
    // A flag or number holds false or 0 just as well when sent as when left out, so it counts as
    // filled; marking one required would check nothing.
    const bool filled = std::visit(Overloaded{
                                       [&](std::string R::*p) { return !(r.*p).empty(); },
                                       [&](bool R::*) { return true; },
                                       [&](int64_t R::*) { return true; },
                                       [&](RawMember<R> p) { return p.present && r.*p.present; },
                                   },
                                   m.target);
    required.push_back({m.name, filled});
  }
  // The toggle and run requests end here, having no required members.
  if (required.empty()) return Error();
  return CheckRequired(kRequestName<R>, required);
}

}  // namespace

// Settles types, lengths and presence only; CreateJob and UpdateJob pass the run control members
// on to RefusedMembers before storing anything. `defaultParams` is a JSON string that contains the
// parameter text, whereas `alerts` is taken as raw JSON, so a null arrives as the text "null" and
// CopyRunControl turns it into an empty one.
Error Decode(std::string_view body, UpsertJobRequest& r) {
  using R = UpsertJobRequest;
  return DecodeByTable<R>(
      body, r,
      {{"name", "Name", &R::name, kRequired},
       {"handlerKey", "HandlerKey", &R::handler_key, kRequired},
       {"enabled", "Enabled", &R::enabled},
       {"scheduleType", "ScheduleType", &R::schedule_type, kRequired},
       {"scheduleValue", "ScheduleValue", &R::schedule_value, kOptional, kProse},
       {"defaultParams", "DefaultParams", &R::default_params, kOptional, kDocument},
       {"timeout", "Timeout", &R::timeout},
       {"overlap", "Overlap", &R::overlap},
       {"retries", "Retries", &R::retries},
       {"retryDelay", "RetryDelay", &R::retry_delay},
       {"catchUp", "CatchUp", &R::catch_up},
       {"alerts", "Alerts", RawMember<R>{&R::alerts}}});
}

Error Decode(std::string_view body, ToggleJobRequest& r) {
  using R = ToggleJobRequest;
  return DecodeByTable<R>(body, r, {{"enabled", "Enabled", &R::enabled}});
}

// `params` stays raw because MergeExecutionParams may have to return it byte for byte.
Error Decode(std::string_view body, RunJobRequest& r) {
  using R = RunJobRequest;
  return DecodeByTable<R>(
      body, r, {{"params", "Params", RawMember<R>{&R::params}}, {"async", "Async", &R::async}});
}

// The password gets the longer limit of 4096 bytes; the account falls under the default of 256.
Error Decode(std::string_view body, LoginRequest& r) {
  using R = LoginRequest;
  return DecodeByTable<R>(body, r,
                          {{"account", "Account", &R::account, kRequired},
                           {"password", "Password", &R::password, kRequired, kProse}});
}

Error Decode(std::string_view body, UpdateProfileRequest& r) {
  using R = UpdateProfileRequest;
  return DecodeByTable<R>(body, r,
                          {{"account", "Account", &R::account, kRequired},
                           {"nickname", "Nickname", &R::nickname, kRequired},
                           {"avatar", "Avatar", &R::avatar, kOptional, kProse},
                           {"remark", "Remark", &R::remark, kOptional, kProse}});
}

// Both passwords must be non-empty here, unlike in ChangeAdminPasswordRequest, where the old one
// may be left out.
Error Decode(std::string_view body, ChangeProfilePasswordRequest& r) {
  using R = ChangeProfilePasswordRequest;
  return DecodeByTable<R>(body, r,
                          {{"oldPassword", "OldPassword", &R::old_password, kRequired, kProse},
                           {"newPassword", "NewPassword", &R::new_password, kRequired, kProse}});
}

// An account can be sent without a password: a missing or empty one passes, and the caller has to
// decide what that means.
Error Decode(std::string_view body, UpsertAdminUserRequest& r) {
  using R = UpsertAdminUserRequest;
  return DecodeByTable<R>(body, r,
                          {{"account", "Account", &R::account, kRequired},
                           {"nickname", "Nickname", &R::nickname, kRequired},
                           {"status", "Status", &R::status},
                           {"role", "Role", &R::role},
                           {"remark", "Remark", &R::remark, kOptional, kProse},
                           {"password", "Password", &R::password, kOptional, kProse}});
}

// A missing `oldPassword` is not an error at this point, so a caller that needs it must check for
// an empty string.
Error Decode(std::string_view body, ChangeAdminPasswordRequest& r) {
  using R = ChangeAdminPasswordRequest;
  return DecodeByTable<R>(body, r,
                          {{"newPassword", "NewPassword", &R::new_password, kRequired, kProse},
                           {"oldPassword", "OldPassword", &R::old_password, kOptional, kProse}});
}

// `value` may be empty, since a required string has to be non-empty and an empty setting is
// accepted; its type may not be.
Error Decode(std::string_view body, UpsertSystemConfigRequest& r) {
  using R = UpsertSystemConfigRequest;
  return DecodeByTable<R>(body, r,
                          {{"key", "Key", &R::key, kRequired},
                           {"title", "Title", &R::title, kRequired},
                           {"value", "Value", &R::value, kOptional, kDocument},
                           {"valueType", "ValueType", &R::value_type, kRequired},
                           {"description", "Description", &R::description, kOptional, kProse},
                           {"enabled", "Enabled", &R::enabled}});
}

Error Decode(std::string_view body, ToggleSystemConfigRequest& r) {
  using R = ToggleSystemConfigRequest;
  return DecodeByTable<R>(body, r, {{"enabled", "Enabled", &R::enabled}});
}

// Uses the `present` flag, so the requirement is met by the body having the member, whatever JSON
// it holds.
Error Decode(std::string_view body, UpdateGlobalConfigRequest& r) {
  using R = UpdateGlobalConfigRequest;
  return DecodeByTable<R>(
      body, r, {{"config", "Config", RawMember<R>{&R::config, &R::config_present}, kRequired}});
}

// Tells a body with nothing in it from one that is malformed, so a caller can treat the two
// differently.
bool IsEmptyBody(const Error& err) { return err.Is(json::kEOF); }

}  // namespace sc::router
