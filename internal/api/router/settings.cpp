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

Result<std::string> modelPasswordHash(std::string_view password) {
  if (password.empty()) return std::string();
  return auth::HashPassword(password);
}

Answer listAdminUsers(const RouterDeps& deps, const Call& call) {
  auto users = deps.AdminUserStore->List(call.ctx);
  if (!users.ok()) return errorAnswer(500, users.error());
  std::vector<adminUserItem> items;
  items.reserve(users->size());
  for (const model::AdminUser& user : *users) items.push_back(toAdminUserItem(user, call.times));
  return jsonAnswer(200, listJSON(items));
}

Answer createAdminUser(const RouterDeps& deps, const Call& call) {
  upsertAdminUserRequest req;
  if (Error err = decode(call.body, req)) return errorAnswer(400, err);
  model::AdminUser user;
  user.Account = req.Account;
  user.Nickname = req.Nickname;
  user.Status = req.Status;
  user.Role = req.Role;
  user.Remark = req.Remark;
  auto hash = modelPasswordHash(req.Password);
  if (hash.ok() && hash->empty()) hash = modelPasswordHash(deps.DefaultAdminPassword);
  if (!hash.ok()) return errorAnswer(500, hash.error());
  user.PasswordHash = std::move(*hash);
  if (Error err = deps.AdminUserStore->Create(call.ctx, user)) return errorAnswer(500, err);
  return jsonAnswer(201, toJSON(toAdminUserItem(user, call.times)));
}

Answer updateAdminUser(const RouterDeps& deps, const Call& call) {
  auto id = parseID(call.id);
  if (!id.ok()) return errorAnswer(400, id.error());
  auto found = deps.AdminUserStore->GetByID(call.ctx, *id);
  if (!found.ok()) return errorAnswer(500, found.error());
  if (!found->has_value()) return errorAnswer(404, "admin user not found");
  upsertAdminUserRequest req;
  if (Error err = decode(call.body, req)) return errorAnswer(400, err);
  model::AdminUser user = std::move(**found);
  user.Account = req.Account;
  user.Nickname = req.Nickname;
  user.Status = req.Status;
  user.Role = req.Role;
  user.Remark = req.Remark;
  Error err = deps.AdminUserStore->Update(call.ctx, user);
  // A user just disabled loses its tokens at the next request.
  if (deps.Access) deps.Access->Forget(mongo::UserSubject(user));
  if (err) return errorAnswer(500, err);
  return jsonAnswer(200, toJSON(toAdminUserItem(user, call.times, TimeOrigin::kSetNow)));
}

Answer changeAdminUserPassword(const RouterDeps& deps, const Call& call) {
  auto id = parseID(call.id);
  if (!id.ok()) return errorAnswer(400, id.error());
  changeAdminPasswordRequest req;
  if (Error err = decode(call.body, req)) return errorAnswer(400, err);
  Error err = deps.AdminUserStore->ChangePassword(call.ctx, *id, req.NewPassword);
  if (deps.Access) deps.Access->Forget({auth::AccountKind::kAdminUser, id->Hex()});
  if (err) return errorAnswer(500, err);
  return successAnswer();
}

Answer listSystemConfigs(const RouterDeps& deps, const Call& call) {
  auto configs = deps.ConfigStore->List(call.ctx);
  if (!configs.ok()) return errorAnswer(500, configs.error());
  std::vector<systemConfigItem> items;
  items.reserve(configs->size());
  for (const model::SystemConfig& c : *configs) items.push_back(toSystemConfigItem(c, call.times));
  return jsonAnswer(200, listJSON(items));
}

namespace {
void apply(const upsertSystemConfigRequest& req, model::SystemConfig& config) {
  config.Key = req.Key;
  config.Title = req.Title;
  config.Value = req.Value;
  config.ValueType = req.ValueType;
  config.Description = req.Description;
  config.Enabled = req.Enabled;
}
}  // namespace

Answer createSystemConfig(const RouterDeps& deps, const Call& call) {
  upsertSystemConfigRequest req;
  if (Error err = decode(call.body, req)) return errorAnswer(400, err);
  model::SystemConfig config;
  apply(req, config);
  if (Error err = deps.ConfigStore->Create(call.ctx, config)) return errorAnswer(500, err);
  return jsonAnswer(201, toJSON(toSystemConfigItem(config, call.times)));
}

Answer updateSystemConfig(const RouterDeps& deps, const Call& call) {
  auto id = parseID(call.id);
  if (!id.ok()) return errorAnswer(400, id.error());
  auto found = deps.ConfigStore->GetByID(call.ctx, *id);
  if (!found.ok()) return errorAnswer(500, found.error());
  if (!found->has_value()) return errorAnswer(404, "system config not found");
  upsertSystemConfigRequest req;
  if (Error err = decode(call.body, req)) return errorAnswer(400, err);
  model::SystemConfig config = std::move(**found);
  apply(req, config);
  if (Error err = deps.ConfigStore->Update(call.ctx, config)) return errorAnswer(500, err);
  return jsonAnswer(200, toJSON(toSystemConfigItem(config, call.times, TimeOrigin::kSetNow)));
}

Answer toggleSystemConfig(const RouterDeps& deps, const Call& call) {
  auto id = parseID(call.id);
  if (!id.ok()) return errorAnswer(400, id.error());
  toggleSystemConfigRequest req;
  if (Error err = decode(call.body, req)) return errorAnswer(400, err);
  if (Error err = deps.ConfigStore->ToggleEnabled(call.ctx, *id, req.Enabled)) {
    return errorAnswer(500, err);
  }
  return successAnswer();
}

Answer getGlobalConfig(const RouterDeps& deps, const Call& call) {
  auto config = deps.GlobalConfigStore->Get(call.ctx, kGlobalConfigKey);
  if (!config.ok()) return errorAnswer(500, config.error());
  return jsonAnswer(200, toJSON(toGlobalConfigItem(*config, call.times)));
}

Answer updateGlobalConfig(const RouterDeps& deps, const Call& call) {
  updateGlobalConfigRequest req;
  if (Error err = decode(call.body, req)) return errorAnswer(400, err);
  if (!json::Valid(req.Config)) return errorAnswer(400, errInvalidJSON("config"));
  model::GlobalConfig config;
  config.Key = kGlobalConfigKey;
  config.Config = req.Config;
  config.UpdatedBy = "admin";
  if (Error err = deps.GlobalConfigStore->Upsert(call.ctx, config)) return errorAnswer(500, err);
  return jsonAnswer(200, toJSON(toGlobalConfigItem(config, call.times, TimeOrigin::kSetNow)));
}

}  // namespace sc::router
