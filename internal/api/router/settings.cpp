// Admin users, system configs and the scheduler's global config.
#include "internal/api/router/account_loader.h"
#include "internal/api/router/endpoints.h"
#include "internal/api/router/items.h"
#include "internal/api/router/requests.h"
#include "pkg/auth/password.h"

namespace sc::router {

namespace {
constexpr char kGlobalConfigKey[] = "scheduler";
}  // namespace

Result<std::string> ModelPasswordHash(std::string_view password) {
  if (password.empty()) return std::string();
  return auth::HashPassword(password);
}

Answer ListAdminUsers(const RouterDeps& deps, const Call& call) {
  auto users = deps.AdminUserStore->List(call.ctx);
  if (!users.ok()) return ErrorAnswer(500, users.error());
  std::vector<AdminUserItem> items;
  items.reserve(users->size());
  for (const model::AdminUser& user : *users) items.push_back(ToAdminUserItem(user, call.times));
  return JSONAnswer(200, ListJSON(items));
}

Answer CreateAdminUser(const RouterDeps& deps, const Call& call) {
  UpsertAdminUserRequest req;
  if (Error err = Decode(call.body, req)) return ErrorAnswer(400, err);
  model::AdminUser user;
  user.Account = req.Account;
  user.Nickname = req.Nickname;
  user.Status = req.Status;
  user.Role = req.Role;
  user.Remark = req.Remark;
  auto hash = ModelPasswordHash(req.Password);
  if (hash.ok() && hash->empty()) hash = ModelPasswordHash(deps.DefaultAdminPassword);
  if (!hash.ok()) return ErrorAnswer(500, hash.error());
  user.PasswordHash = std::move(*hash);
  if (Error err = deps.AdminUserStore->Create(call.ctx, user)) return ErrorAnswer(500, err);
  return JSONAnswer(201, ToJSON(ToAdminUserItem(user, call.times)));
}

Answer UpdateAdminUser(const RouterDeps& deps, const Call& call) {
  auto id = ParseID(call.id);
  if (!id.ok()) return ErrorAnswer(400, id.error());
  auto found = deps.AdminUserStore->GetByID(call.ctx, *id);
  if (!found.ok()) return ErrorAnswer(500, found.error());
  if (!found->has_value()) return ErrorAnswer(404, "admin user not found");
  UpsertAdminUserRequest req;
  if (Error err = Decode(call.body, req)) return ErrorAnswer(400, err);
  model::AdminUser user = std::move(**found);
  user.Account = req.Account;
  user.Nickname = req.Nickname;
  user.Status = req.Status;
  user.Role = req.Role;
  user.Remark = req.Remark;
  Error err = deps.AdminUserStore->Update(call.ctx, user);
  // A user just disabled loses its tokens at the next request.
  if (deps.Access) deps.Access->Forget(UserSubject(user));
  if (err) return ErrorAnswer(500, err);
  return JSONAnswer(200, ToJSON(ToAdminUserItem(user, call.times, TimeOrigin::kSetNow)));
}

Answer ChangeAdminUserPassword(const RouterDeps& deps, const Call& call) {
  auto id = ParseID(call.id);
  if (!id.ok()) return ErrorAnswer(400, id.error());
  ChangeAdminPasswordRequest req;
  if (Error err = Decode(call.body, req)) return ErrorAnswer(400, err);
  Error err = deps.AdminUserStore->ChangePassword(call.ctx, *id, req.NewPassword);
  if (deps.Access) deps.Access->Forget({auth::AccountKind::kAdminUser, id->Hex()});
  if (err) return ErrorAnswer(500, err);
  return SuccessAnswer();
}

Answer ListSystemConfigs(const RouterDeps& deps, const Call& call) {
  auto configs = deps.ConfigStore->List(call.ctx);
  if (!configs.ok()) return ErrorAnswer(500, configs.error());
  std::vector<SystemConfigItem> items;
  items.reserve(configs->size());
  for (const model::SystemConfig& c : *configs) items.push_back(ToSystemConfigItem(c, call.times));
  return JSONAnswer(200, ListJSON(items));
}

namespace {
void Apply(const UpsertSystemConfigRequest& req, model::SystemConfig& config) {
  config.Key = req.Key;
  config.Title = req.Title;
  config.Value = req.Value;
  config.ValueType = req.ValueType;
  config.Description = req.Description;
  config.Enabled = req.Enabled;
}
}  // namespace

Answer CreateSystemConfig(const RouterDeps& deps, const Call& call) {
  UpsertSystemConfigRequest req;
  if (Error err = Decode(call.body, req)) return ErrorAnswer(400, err);
  model::SystemConfig config;
  Apply(req, config);
  if (Error err = deps.ConfigStore->Create(call.ctx, config)) return ErrorAnswer(500, err);
  return JSONAnswer(201, ToJSON(ToSystemConfigItem(config, call.times)));
}

Answer UpdateSystemConfig(const RouterDeps& deps, const Call& call) {
  auto id = ParseID(call.id);
  if (!id.ok()) return ErrorAnswer(400, id.error());
  auto found = deps.ConfigStore->GetByID(call.ctx, *id);
  if (!found.ok()) return ErrorAnswer(500, found.error());
  if (!found->has_value()) return ErrorAnswer(404, "system config not found");
  UpsertSystemConfigRequest req;
  if (Error err = Decode(call.body, req)) return ErrorAnswer(400, err);
  model::SystemConfig config = std::move(**found);
  Apply(req, config);
  if (Error err = deps.ConfigStore->Update(call.ctx, config)) return ErrorAnswer(500, err);
  return JSONAnswer(200, ToJSON(ToSystemConfigItem(config, call.times, TimeOrigin::kSetNow)));
}

Answer ToggleSystemConfig(const RouterDeps& deps, const Call& call) {
  auto id = ParseID(call.id);
  if (!id.ok()) return ErrorAnswer(400, id.error());
  ToggleSystemConfigRequest req;
  if (Error err = Decode(call.body, req)) return ErrorAnswer(400, err);
  if (Error err = deps.ConfigStore->ToggleEnabled(call.ctx, *id, req.Enabled)) {
    return ErrorAnswer(500, err);
  }
  return SuccessAnswer();
}

Answer GetGlobalConfig(const RouterDeps& deps, const Call& call) {
  auto config = deps.GlobalConfigStore->Get(call.ctx, kGlobalConfigKey);
  if (!config.ok()) return ErrorAnswer(500, config.error());
  return JSONAnswer(200, ToJSON(ToGlobalConfigItem(*config, call.times)));
}

Answer UpdateGlobalConfig(const RouterDeps& deps, const Call& call) {
  UpdateGlobalConfigRequest req;
  if (Error err = Decode(call.body, req)) return ErrorAnswer(400, err);
  if (!json::Valid(req.Config)) return ErrorAnswer(400, ErrInvalidJSON("config"));
  model::GlobalConfig config;
  config.Key = kGlobalConfigKey;
  config.Config = req.Config;
  config.UpdatedBy = "admin";
  if (Error err = deps.GlobalConfigStore->Upsert(call.ctx, config)) return ErrorAnswer(500, err);
  return JSONAnswer(200, ToJSON(ToGlobalConfigItem(config, call.times, TimeOrigin::kSetNow)));
}

}  // namespace sc::router
