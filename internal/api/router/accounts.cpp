// The operator's own account: login, the profile and its password.
#include "internal/api/router/account_loader.h"
#include "internal/api/router/endpoints.h"
#include "internal/api/router/items.h"
#include "internal/api/router/requests.h"

namespace sc::router {

namespace {

// Answers a successful login with the account's record and a token for the other routes.
template <typename Item>
Answer loginAnswer(const RouterDeps& deps, const Call& call, Item item,
                   const auth::Subject& subject, std::string_view passwordHash) {
  if (!deps.Access) return errorAnswer(500, "no token signer configured");
  auto issued = deps.Access->signer().Issue(subject, passwordHash, deps.Clock());
  if (!issued.ok()) return errorAnswer(500, issued.error());
  loginResponse<Item> out{std::move(item), issued->token,
                          formatRequiredTime(issued->expiresAt, call.times, TimeOrigin::kSetNow)};
  return jsonAnswer(200, toJSON(out));
}

}  // namespace

Answer login(const RouterDeps& deps, const Call& call) {
  loginRequest req;
  if (Error err = decode(call.body, req)) return errorAnswer(400, err);
  // The profile is tried first; any failure of it, a refusal or a store error alike, falls
  // through to the admin users, and no store text is ever shown.
  auto profile = deps.ProfileStore->Authenticate(call.ctx, req.Account, req.Password);
  if (profile.ok()) {
    return loginAnswer(deps, call, toProfileItem(*profile, call.times),
                       mongo::ProfileSubject(*profile), profile->PasswordHash);
  }
  auto user = deps.AdminUserStore->Authenticate(call.ctx, req.Account, req.Password);
  if (user.ok()) {
    return loginAnswer(deps, call, toAdminUserItem(*user, call.times), mongo::UserSubject(*user),
                       user->PasswordHash);
  }
  return errorAnswer(401, "invalid account or password");
}

Answer getProfile(const RouterDeps& deps, const Call& call) {
  auto profile = deps.ProfileStore->Get(call.ctx);
  if (!profile.ok()) return errorAnswer(500, profile.error());
  return jsonAnswer(200, toJSON(toProfileItem(*profile, call.times)));
}

Answer updateProfile(const RouterDeps& deps, const Call& call) {
  auto found = deps.ProfileStore->Get(call.ctx);
  if (!found.ok()) return errorAnswer(500, found.error());
  updateProfileRequest req;
  if (Error err = decode(call.body, req)) return errorAnswer(400, err);
  model::AdminProfile profile = std::move(*found);
  profile.Account = req.Account;
  profile.Nickname = req.Nickname;
  profile.Avatar = req.Avatar;
  profile.Remark = req.Remark;
  if (Error err = deps.ProfileStore->Upsert(call.ctx, profile)) return errorAnswer(500, err);
  if (deps.Access) deps.Access->Forget(mongo::ProfileSubject(profile));
  return jsonAnswer(200, toJSON(toProfileItem(profile, call.times, TimeOrigin::kSetNow)));
}

Answer changeProfilePassword(const RouterDeps& deps, const Call& call) {
  changeProfilePasswordRequest req;
  if (Error err = decode(call.body, req)) return errorAnswer(400, err);
  Error err = deps.ProfileStore->ChangePassword(call.ctx, req.OldPassword, req.NewPassword);
  // Tokens issued under the old password stop at the next request, whatever the outcome.
  if (deps.Access) deps.Access->ForgetAll();
  if (err) return errorAnswer(400, err);
  return successAnswer();
}

}  // namespace sc::router
