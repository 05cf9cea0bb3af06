// Admin users, system configs and the scheduler's global config.
#include <optional>

#include "absl/strings/str_join.h"
#include "internal/api/router/account_loader.h"
#include "internal/api/router/account_rules.h"
#include "internal/api/router/endpoints.h"
#include "internal/api/router/items.h"
#include "internal/api/router/requests.h"
#include "internal/executor/run_limits.h"
#include "internal/jobdef/secrets.h"
#include "pkg/auth/password.h"
#include "pkg/auth/role.h"

namespace sc::router {

namespace {
// Shared by the read and the write below; with different keys an update would not show in the next
// read.
constexpr char kGlobalConfigKey[] = "scheduler";
}  // namespace

// An empty password gives an empty string and no error, not the hash of an empty text, so a caller
// can tell "none given" from a hash.
Result<std::string> ModelPasswordHash(std::string_view password) {
  if (password.empty()) return std::string();
  return auth::HashPassword(password);
}

Answer ListAdminUsers(const RouterDeps& deps, const Call& call) {
  auto users = deps.admin_user_store->List(call.ctx);
  if (!users.ok()) return ErrorAnswer(500, users.error());
  std::vector<AdminUserItem> items;
  items.reserve(users->size());
  for (const model::AdminUser& user : *users) items.push_back(ToAdminUserItem(user, call.times));
  return JSONAnswer(200, ListJSON(items));
}

Answer CreateAdminUser(const RouterDeps& deps, const Call& call) {
  UpsertAdminUserRequest req;
  if (Error err = Decode(call.body, req)) return ErrorAnswer(400, err);
  if (auto refused = RefusedStatusOrRole(req.status, req.role)) return *refused;
  if (!req.password.empty()) {
    if (auto refused = RefusedPassword(deps, req.password)) return *refused;
  }
  if (auto refused = RefusedAccountName(deps, call, req.account, std::nullopt, false)) {
    return *refused;
  }
  model::AdminUser user;
  user.account = req.account;
  user.nickname = req.nickname;
  user.status = req.status;
  user.role = req.role;
  user.remark = req.remark;
  auto hash = ModelPasswordHash(req.password);
  if (hash.ok() && hash->empty()) hash = ModelPasswordHash(deps.default_admin_password);
  if (!hash.ok()) return ErrorAnswer(500, hash.error());
  user.password_hash = std::move(*hash);
  if (Error err = deps.admin_user_store->Create(call.ctx, user)) return ErrorAnswer(500, err);
  return JSONAnswer(201, ToJSON(ToAdminUserItem(user, call.times)));
}

namespace {

bool ActiveSuperAdmin(const model::AdminUser& user) {
  return !user.Disabled() && auth::RoleFromText(user.role) == auth::Role::kSuperAdmin;
}

// Whether an active super admin other than the user with `id` remains.
Result<bool> OtherActiveSuperAdmin(const RouterDeps& deps, const Call& call,
                                   const model::ObjectID& id) {
  auto users = deps.admin_user_store->List(call.ctx);
  if (!users.ok()) return users.error();
  for (const model::AdminUser& u : *users) {
    if (u.id != id && ActiveSuperAdmin(u)) return true;
  }
  return false;
}

}  // namespace

Answer UpdateAdminUser(const RouterDeps& deps, const Call& call) {
  auto id = ParseID(call.id);
  if (!id.ok()) return ErrorAnswer(400, id.error());
  auto found = deps.admin_user_store->GetByID(call.ctx, *id);
  if (!found.ok()) return ErrorAnswer(500, found.error());
  if (!found->has_value()) return ErrorAnswer(404, "admin user not found");
  UpsertAdminUserRequest req;
  if (Error err = Decode(call.body, req)) return ErrorAnswer(400, err);
  if (auto refused = RefusedStatusOrRole(req.status, req.role)) return *refused;
  // A name kept is no new clash (the default user of an empty collection shares the profile's).
  if (req.account != (*found)->account) {
    if (auto refused = RefusedAccountName(deps, call, req.account, *id, false)) return *refused;
  }
  model::AdminUser user = std::move(**found);
  const bool was_super_admin = ActiveSuperAdmin(user);
  const bool was_disabled = user.Disabled();
  user.account = req.account;
  user.nickname = req.nickname;
  user.status = req.status;
  user.role = req.role;
  user.remark = req.remark;
  // Account management must stay in someone's hands. (Two such changes at once may still both
  // pass; the profile remains a super admin whatever happens here.)
  if (was_super_admin && !ActiveSuperAdmin(user)) {
    auto other = OtherActiveSuperAdmin(deps, call, user.id);
    if (!other.ok()) return ErrorAnswer(500, other.error());
    if (!*other) {
      return ErrorAnswer(409, "the last active super admin cannot be disabled or demoted");
    }
  }
  Error err = deps.admin_user_store->Update(call.ctx, user);
  // A disable ends the user's tokens for good: enabled again, it signs in anew.
  if (!err && !was_disabled && user.Disabled()) {
    err = deps.admin_user_store->AdvanceTokenGeneration(call.ctx, user.id);
  }
  // A user just disabled or given another role has it applied at the next request.
  if (deps.access) deps.access->Forget(UserSubject(user));
  if (err) return ErrorAnswer(500, err);
  return JSONAnswer(200, ToJSON(ToAdminUserItem(user, call.times, TimeOrigin::kSetNow)));
}

Answer DeleteAdminUser(const RouterDeps& deps, const Call& call) {
  auto id = ParseID(call.id);
  if (!id.ok()) return ErrorAnswer(400, id.error());
  if (call.caller.IsUser(call.id)) return ErrorAnswer(409, "you cannot delete your own account");
  auto found = deps.admin_user_store->GetByID(call.ctx, *id);
  if (!found.ok()) return ErrorAnswer(500, found.error());
  if (!found->has_value()) return ErrorAnswer(404, "admin user not found");
  // As for a demotion: account management stays in someone's hands.
  if (ActiveSuperAdmin(**found)) {
    auto other = OtherActiveSuperAdmin(deps, call, *id);
    if (!other.ok()) return ErrorAnswer(500, other.error());
    if (!*other) return ErrorAnswer(409, "the last active super admin cannot be deleted");
  }
  auto deleted = deps.admin_user_store->Delete(call.ctx, *id);
  if (!deleted.ok()) return ErrorAnswer(500, deleted.error());
  if (!*deleted) return ErrorAnswer(404, "admin user not found");
  // Its tokens end at once on this api; on the others once their kept state is reloaded.
  if (deps.access) deps.access->Forget(UserSubject(**found));
  return SuccessAnswer();
}

Answer ChangeAdminUserPassword(const RouterDeps& deps, const Call& call) {
  auto id = ParseID(call.id);
  if (!id.ok()) return ErrorAnswer(400, id.error());
  ChangeAdminPasswordRequest req;
  if (Error err = Decode(call.body, req)) return ErrorAnswer(400, err);
  if (auto refused = RefusedPassword(deps, req.new_password)) return *refused;
  // A token alone must not be enough to take an account over: its owner proves the password.
  // A super admin sets another user's password without it.
  if (call.caller.IsUser(call.id)) {
    auto found = deps.admin_user_store->GetByID(call.ctx, *id);
    if (!found.ok()) return ErrorAnswer(500, found.error());
    if (!found->has_value()) return ErrorAnswer(404, "admin user not found");
    if (!auth::VerifyPassword(req.old_password, (*found)->password_hash).match) {
      return ErrorAnswer(400, "invalid password");
    }
  }
  Error err = deps.admin_user_store->ChangePassword(call.ctx, *id, req.new_password);
  if (deps.access) deps.access->Forget({auth::AccountKind::kAdminUser, id->Hex()});
  if (err) return ErrorAnswer(500, err);
  return SuccessAnswer();
}

Answer ListSystemConfigs(const RouterDeps& deps, const Call& call) {
  auto configs = deps.config_store->List(call.ctx);
  if (!configs.ok()) return ErrorAnswer(500, configs.error());
  std::vector<SystemConfigItem> items;
  items.reserve(configs->size());
  for (const model::SystemConfig& c : *configs) items.push_back(ToSystemConfigItem(c, call.times));
  return JSONAnswer(200, ListJSON(items));
}

namespace {
void Apply(const UpsertSystemConfigRequest& req, model::SystemConfig& config) {
  config.key = req.key;
  config.title = req.title;
  config.value = req.value;
  config.value_type = req.value_type;
  config.description = req.description;
  config.enabled = req.enabled;
}
}  // namespace

Answer CreateSystemConfig(const RouterDeps& deps, const Call& call) {
  UpsertSystemConfigRequest req;
  if (Error err = Decode(call.body, req)) return ErrorAnswer(400, err);
  model::SystemConfig config;
  Apply(req, config);
  if (Error err = deps.config_store->Create(call.ctx, config)) return ErrorAnswer(500, err);
  return JSONAnswer(201, ToJSON(ToSystemConfigItem(config, call.times)));
}

Answer UpdateSystemConfig(const RouterDeps& deps, const Call& call) {
  auto id = ParseID(call.id);
  if (!id.ok()) return ErrorAnswer(400, id.error());
  auto found = deps.config_store->GetByID(call.ctx, *id);
  if (!found.ok()) return ErrorAnswer(500, found.error());
  if (!found->has_value()) return ErrorAnswer(404, "system config not found");
  UpsertSystemConfigRequest req;
  if (Error err = Decode(call.body, req)) return ErrorAnswer(400, err);
  model::SystemConfig config = std::move(**found);
  Apply(req, config);
  if (Error err = deps.config_store->Update(call.ctx, config)) return ErrorAnswer(500, err);
  return JSONAnswer(200, ToJSON(ToSystemConfigItem(config, call.times, TimeOrigin::kSetNow)));
}

Answer ToggleSystemConfig(const RouterDeps& deps, const Call& call) {
  auto id = ParseID(call.id);
  if (!id.ok()) return ErrorAnswer(400, id.error());
  ToggleSystemConfigRequest req;
  if (Error err = Decode(call.body, req)) return ErrorAnswer(400, err);
  if (Error err = deps.config_store->ToggleEnabled(call.ctx, *id, req.enabled)) {
    return ErrorAnswer(500, err);
  }
  return SuccessAnswer();
}

Answer DeleteSystemConfig(const RouterDeps& deps, const Call& call) {
  auto id = ParseID(call.id);
  if (!id.ok()) return ErrorAnswer(400, id.error());
  auto deleted = deps.config_store->Delete(call.ctx, *id);
  if (!deleted.ok()) return ErrorAnswer(500, deleted.error());
  if (!*deleted) return ErrorAnswer(404, "system config not found");
  return SuccessAnswer();
}

Answer GetGlobalConfig(const RouterDeps& deps, const Call& call) {
  auto config = deps.global_config_store->Get(call.ctx, kGlobalConfigKey);
  if (!config.ok()) return ErrorAnswer(500, config.error());
  // The text is shown to people: secret members (a `secretKey`, a password) never reach them.
  config->config = jobdef::MaskSecrets(config->config);
  return JSONAnswer(200, ToJSON(GlobalConfigAnswer{ToGlobalConfigItem(*config, call.times),
                                                   deps.run_limits != nullptr}));
}

Answer UpdateGlobalConfig(const RouterDeps& deps, const Call& call) {
  UpdateGlobalConfigRequest req;
  if (Error err = Decode(call.body, req)) return ErrorAnswer(400, err);
  if (!json::Valid(req.config)) return ErrorAnswer(400, ErrInvalidJSON("config"));
  // Applied limits that could not be used would be left out without a word but a log line.
  std::optional<executor::ParsedRunLimits> limits;
  if (deps.run_limits) {
    limits = executor::ParseRunLimits(req.config);
    if (!limits->problems.empty()) {
      return ErrorAnswer(400, "invalid config: " + absl::StrJoin(limits->problems, "; "));
    }
  }
  // A console that sends the masked text back keeps the stored secrets.
  auto stored = deps.global_config_store->Get(call.ctx, kGlobalConfigKey);
  if (!stored.ok()) return ErrorAnswer(500, stored.error());
  auto text = jobdef::RestoreMaskedSecrets(req.config, stored->config);
  if (!text.ok()) return ErrorAnswer(400, text.error());
  model::GlobalConfig config;
  config.key = kGlobalConfigKey;
  config.config = std::move(*text);
  config.updated_by = call.caller.account;
  if (Error err = deps.global_config_store->Upsert(call.ctx, config)) return ErrorAnswer(500, err);
  config.config = jobdef::MaskSecrets(config.config);
  // This api goes by the new limits at once; the others at their next read.
  if (limits) deps.run_limits->Set(limits->values);
  return JSONAnswer(
      200, ToJSON(GlobalConfigAnswer{ToGlobalConfigItem(config, call.times, TimeOrigin::kSetNow),
                                     deps.run_limits != nullptr}));
}

}  // namespace sc::router
