// The operator's own account: login, the profile and its password.
#include "internal/api/router/account_loader.h"
#include "internal/api/router/endpoints.h"
#include "internal/api/router/items.h"
#include "internal/api/router/requests.h"

namespace sc::router {

namespace {

// Answers a successful login with the account's record and a token for the other routes.
template <typename Item>
Answer LoginAnswer(const RouterDeps& deps, const Call& call, Item item,
                   const auth::Subject& subject, std::string_view password_hash) {
  if (!deps.access) return ErrorAnswer(500, "no token signer configured");
  auto issued = deps.access->signer().Issue(subject, password_hash, deps.clock());
  if (!issued.ok()) return ErrorAnswer(500, issued.error());
  // A console fires its first requests together right after signing in: find them the state.
  deps.access->Preload(call.ctx, subject);
  LoginResponse<Item> out{std::move(item), issued->token,
                          FormatRequiredTime(issued->expires_at, call.times, TimeOrigin::kSetNow)};
  return JSONAnswer(200, ToJSON(out));
}

}  // namespace

Answer Login(const RouterDeps& deps, const Call& call) {
  LoginRequest req;
  if (Error err = Decode(call.body, req)) return ErrorAnswer(400, err);
  // The profile is tried first; any failure of it, a refusal or a store error alike, falls
  // through to the admin users, and no store text is ever shown.
  auto profile = deps.profile_store->Authenticate(call.ctx, req.account, req.password);
  if (profile.ok()) {
    return LoginAnswer(deps, call, ToProfileItem(*profile, call.times), ProfileSubject(*profile),
                       profile->password_hash);
  }
  auto user = deps.admin_user_store->Authenticate(call.ctx, req.account, req.password);
  if (user.ok()) {
    return LoginAnswer(deps, call, ToAdminUserItem(*user, call.times), UserSubject(*user),
                       user->password_hash);
  }
  return ErrorAnswer(401, "invalid account or password");
}

Answer GetProfile(const RouterDeps& deps, const Call& call) {
  auto profile = deps.profile_store->Get(call.ctx);
  if (!profile.ok()) return ErrorAnswer(500, profile.error());
  return JSONAnswer(200, ToJSON(ToProfileItem(*profile, call.times)));
}

Answer UpdateProfile(const RouterDeps& deps, const Call& call) {
  auto found = deps.profile_store->Get(call.ctx);
  if (!found.ok()) return ErrorAnswer(500, found.error());
  UpdateProfileRequest req;
  if (Error err = Decode(call.body, req)) return ErrorAnswer(400, err);
  model::AdminProfile profile = std::move(*found);
  profile.account = req.account;
  profile.nickname = req.nickname;
  profile.avatar = req.avatar;
  profile.remark = req.remark;
  if (Error err = deps.profile_store->Upsert(call.ctx, profile)) return ErrorAnswer(500, err);
  if (deps.access) deps.access->Forget(ProfileSubject(profile));
  return JSONAnswer(200, ToJSON(ToProfileItem(profile, call.times, TimeOrigin::kSetNow)));
}

Answer ChangeProfilePassword(const RouterDeps& deps, const Call& call) {
  ChangeProfilePasswordRequest req;
  if (Error err = Decode(call.body, req)) return ErrorAnswer(400, err);
  Error err = deps.profile_store->ChangePassword(call.ctx, req.old_password, req.new_password);
  // Tokens issued under the old password stop at the next request, whatever the outcome.
  if (deps.access) deps.access->ForgetAll();
  if (err) return ErrorAnswer(400, err);
  return SuccessAnswer();
}

}  // namespace sc::router
