#include "internal/api/router/requests.h"

#include "internal/api/router/conventions.h"
#include "pkg/json/json.h"

namespace sc::router {

Error decode(std::string_view body, upsertJobRequest& r) {
  json::ObjectDecoder d("upsertJobRequest");
  d.String("name", &r.Name)
      .String("handlerKey", &r.HandlerKey)
      .Bool("enabled", &r.Enabled)
      .String("scheduleType", &r.ScheduleType)
      .String("scheduleValue", &r.ScheduleValue)
      .String("defaultParams", &r.DefaultParams);
  if (Error err = d.Decode(body)) return err;
  return checkRequired("upsertJobRequest", {{"Name", !r.Name.empty()},
                                            {"HandlerKey", !r.HandlerKey.empty()},
                                            {"ScheduleType", !r.ScheduleType.empty()}});
}

Error decode(std::string_view body, toggleJobRequest& r) {
  json::ObjectDecoder d("toggleJobRequest");
  d.Bool("enabled", &r.Enabled);
  return d.Decode(body);
}

Error decode(std::string_view body, runJobRequest& r) {
  json::ObjectDecoder d("runJobRequest");
  d.Raw("params", &r.Params);
  return d.Decode(body);
}

Error decode(std::string_view body, loginRequest& r) {
  json::ObjectDecoder d("loginRequest");
  d.String("account", &r.Account).String("password", &r.Password);
  if (Error err = d.Decode(body)) return err;
  return checkRequired("loginRequest",
                       {{"Account", !r.Account.empty()}, {"Password", !r.Password.empty()}});
}

Error decode(std::string_view body, updateProfileRequest& r) {
  json::ObjectDecoder d("updateProfileRequest");
  d.String("account", &r.Account)
      .String("nickname", &r.Nickname)
      .String("avatar", &r.Avatar)
      .String("remark", &r.Remark);
  if (Error err = d.Decode(body)) return err;
  return checkRequired("updateProfileRequest",
                       {{"Account", !r.Account.empty()}, {"Nickname", !r.Nickname.empty()}});
}

Error decode(std::string_view body, changeProfilePasswordRequest& r) {
  json::ObjectDecoder d("changeProfilePasswordRequest");
  d.String("oldPassword", &r.OldPassword).String("newPassword", &r.NewPassword);
  if (Error err = d.Decode(body)) return err;
  return checkRequired("changeProfilePasswordRequest", {{"OldPassword", !r.OldPassword.empty()},
                                                        {"NewPassword", !r.NewPassword.empty()}});
}

Error decode(std::string_view body, upsertAdminUserRequest& r) {
  json::ObjectDecoder d("upsertAdminUserRequest");
  d.String("account", &r.Account)
      .String("nickname", &r.Nickname)
      .String("status", &r.Status)
      .String("role", &r.Role)
      .String("remark", &r.Remark)
      .String("password", &r.Password);
  if (Error err = d.Decode(body)) return err;
  return checkRequired("upsertAdminUserRequest",
                       {{"Account", !r.Account.empty()}, {"Nickname", !r.Nickname.empty()}});
}

Error decode(std::string_view body, changeAdminPasswordRequest& r) {
  json::ObjectDecoder d("changeAdminPasswordRequest");
  d.String("newPassword", &r.NewPassword);
  if (Error err = d.Decode(body)) return err;
  return checkRequired("changeAdminPasswordRequest", {{"NewPassword", !r.NewPassword.empty()}});
}

Error decode(std::string_view body, upsertSystemConfigRequest& r) {
  json::ObjectDecoder d("upsertSystemConfigRequest");
  d.String("key", &r.Key)
      .String("title", &r.Title)
      .String("value", &r.Value)
      .String("valueType", &r.ValueType)
      .String("description", &r.Description)
      .Bool("enabled", &r.Enabled);
  if (Error err = d.Decode(body)) return err;
  return checkRequired(
      "upsertSystemConfigRequest",
      {{"Key", !r.Key.empty()}, {"Title", !r.Title.empty()}, {"ValueType", !r.ValueType.empty()}});
}

Error decode(std::string_view body, toggleSystemConfigRequest& r) {
  json::ObjectDecoder d("toggleSystemConfigRequest");
  d.Bool("enabled", &r.Enabled);
  return d.Decode(body);
}

Error decode(std::string_view body, updateGlobalConfigRequest& r) {
  json::ObjectDecoder d("updateGlobalConfigRequest");
  d.Raw("config", &r.Config, &r.ConfigPresent);
  if (Error err = d.Decode(body)) return err;
  return checkRequired("updateGlobalConfigRequest", {{"Config", r.ConfigPresent}});
}

bool IsEmptyBody(const Error& err) { return err.Is(json::kEOF); }

}  // namespace sc::router
