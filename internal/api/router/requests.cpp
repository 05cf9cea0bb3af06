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
  std::string R::*text;
  bool R::*present = nullptr;
};

// One member of a request: its JSON name, its name in required-member texts, where it goes,
// and whether it is required (a string must be non-empty, a raw member present).
template <typename R>
struct Member {
  const char* json;
  const char* name;
  std::variant<std::string R::*, bool R::*, int64_t R::*, RawMember<R>> target;
  bool required = false;
};

constexpr bool kRequired = true;

template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

// Decodes `body` into `r` by the request's member table, then checks its required members.
template <typename R>
Error DecodeByTable(std::string_view body, R& r, std::initializer_list<Member<R>> members) {
  json::ObjectDecoder d(kRequestName<R>);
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
  if (Error err = d.Decode(body)) return err;
  std::vector<RequiredMember> required;
  for (const Member<R>& m : members) {
    if (!m.required) continue;
    const bool filled = std::visit(Overloaded{
                                       [&](std::string R::*p) { return !(r.*p).empty(); },
                                       [&](bool R::*) { return true; },
                                       [&](int64_t R::*) { return true; },
                                       [&](RawMember<R> p) { return p.present && r.*p.present; },
                                   },
                                   m.target);
    required.push_back({m.name, filled});
  }
  if (required.empty()) return Error();
  return CheckRequired(kRequestName<R>, required);
}

}  // namespace

Error Decode(std::string_view body, UpsertJobRequest& r) {
  using R = UpsertJobRequest;
  return DecodeByTable<R>(body, r,
                          {{"name", "Name", &R::name, kRequired},
                           {"handlerKey", "HandlerKey", &R::handler_key, kRequired},
                           {"enabled", "Enabled", &R::enabled},
                           {"scheduleType", "ScheduleType", &R::schedule_type, kRequired},
                           {"scheduleValue", "ScheduleValue", &R::schedule_value},
                           {"defaultParams", "DefaultParams", &R::default_params},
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

Error Decode(std::string_view body, RunJobRequest& r) {
  using R = RunJobRequest;
  return DecodeByTable<R>(
      body, r, {{"params", "Params", RawMember<R>{&R::params}}, {"async", "Async", &R::async}});
}

Error Decode(std::string_view body, LoginRequest& r) {
  using R = LoginRequest;
  return DecodeByTable<R>(body, r,
                          {{"account", "Account", &R::account, kRequired},
                           {"password", "Password", &R::password, kRequired}});
}

Error Decode(std::string_view body, UpdateProfileRequest& r) {
  using R = UpdateProfileRequest;
  return DecodeByTable<R>(body, r,
                          {{"account", "Account", &R::account, kRequired},
                           {"nickname", "Nickname", &R::nickname, kRequired},
                           {"avatar", "Avatar", &R::avatar},
                           {"remark", "Remark", &R::remark}});
}

Error Decode(std::string_view body, ChangeProfilePasswordRequest& r) {
  using R = ChangeProfilePasswordRequest;
  return DecodeByTable<R>(body, r,
                          {{"oldPassword", "OldPassword", &R::old_password, kRequired},
                           {"newPassword", "NewPassword", &R::new_password, kRequired}});
}

Error Decode(std::string_view body, UpsertAdminUserRequest& r) {
  using R = UpsertAdminUserRequest;
  return DecodeByTable<R>(body, r,
                          {{"account", "Account", &R::account, kRequired},
                           {"nickname", "Nickname", &R::nickname, kRequired},
                           {"status", "Status", &R::status},
                           {"role", "Role", &R::role},
                           {"remark", "Remark", &R::remark},
                           {"password", "Password", &R::password}});
}

Error Decode(std::string_view body, ChangeAdminPasswordRequest& r) {
  using R = ChangeAdminPasswordRequest;
  return DecodeByTable<R>(body, r,
                          {{"newPassword", "NewPassword", &R::new_password, kRequired},
                           {"oldPassword", "OldPassword", &R::old_password}});
}

Error Decode(std::string_view body, UpsertSystemConfigRequest& r) {
  using R = UpsertSystemConfigRequest;
  return DecodeByTable<R>(body, r,
                          {{"key", "Key", &R::key, kRequired},
                           {"title", "Title", &R::title, kRequired},
                           {"value", "Value", &R::value},
                           {"valueType", "ValueType", &R::value_type, kRequired},
                           {"description", "Description", &R::description},
                           {"enabled", "Enabled", &R::enabled}});
}

Error Decode(std::string_view body, ToggleSystemConfigRequest& r) {
  using R = ToggleSystemConfigRequest;
  return DecodeByTable<R>(body, r, {{"enabled", "Enabled", &R::enabled}});
}

Error Decode(std::string_view body, UpdateGlobalConfigRequest& r) {
  using R = UpdateGlobalConfigRequest;
  return DecodeByTable<R>(
      body, r, {{"config", "Config", RawMember<R>{&R::config, &R::config_present}, kRequired}});
}

bool IsEmptyBody(const Error& err) { return err.Is(json::kEOF); }

}  // namespace sc::router
