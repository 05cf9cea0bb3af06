// The operator's own account: login, sign-out, the profile and its password.
#include <algorithm>
#include <optional>

#include "internal/api/router/account_loader.h"
#include "internal/api/router/account_rules.h"
#include "internal/api/router/endpoints.h"
#include "internal/api/router/items.h"
#include "internal/api/router/requests.h"

namespace sc::router {

namespace {

// Answers a successful login with the account's record and a token for the other routes.
template <typename Item>
Answer LoginAnswer(const RouterDeps& deps, const Call& call, Item item,
                   const auth::Subject& subject, std::string_view password_hash,
                   int64_t generation) {
  if (!deps.access) return ErrorAnswer(500, "no token signer configured");
  auto issued = deps.access->signer().Issue(subject, password_hash, deps.clock(), generation);
  if (!issued.ok()) return ErrorAnswer(500, issued.error());
  // A console fires its first requests together right after signing in: find them the state.
  deps.access->Preload(call.ctx, subject);
  LoginResponse<Item> out{std::move(item), issued->token,
                          FormatRequiredTime(issued->expires_at, call.times, TimeOrigin::kSetNow)};
  return JSONAnswer(200, ToJSON(out));
}

}  // namespace

namespace {

// The signed-in account's answer, or none when the name and password open nothing.
std::optional<Answer> Authenticate(const RouterDeps& deps, const Call& call,
                                   const LoginRequest& req) {
  // The profile owns its account name: an admin user of the same name (the default user of an
  // empty collection is one) never signs in, so that once the profile's password has changed
  // the default password opens nothing by that name. A profile that cannot be read leaves the
  // name's owner unknown, so nobody signs in. No store text is ever shown. Either way one
  // password is hashed, so that the time of a refusal tells no name apart.
  auto current = deps.profile_store->Get(call.ctx);
  if (!current.ok()) return std::nullopt;
  if (req.account == current->account) {
    auto profile = deps.profile_store->Authenticate(call.ctx, req.account, req.password);
    if (!profile.ok()) return std::nullopt;
    return LoginAnswer(deps, call, ToProfileItem(*profile, call.times), ProfileSubject(*profile),
                       profile->password_hash, profile->token_generation);
  }
  auto user = deps.admin_user_store->Authenticate(call.ctx, req.account, req.password);
  if (!user.ok()) return std::nullopt;
  return LoginAnswer(deps, call, ToAdminUserItem(*user, call.times), UserSubject(*user),
                     user->password_hash, user->token_generation);
}

Answer TooMany(std::string_view text, absl::Duration wait) {
  Answer a = ErrorAnswer(429, text);
  a.retry_after_seconds =
      std::max<int64_t>(1, absl::ToInt64Seconds(absl::Ceil(wait, absl::Seconds(1))));
  return a;
}

}  // namespace

Answer Login(const RouterDeps& deps, const Call& call) {
  LoginRequest req;
  if (Error err = Decode(call.body, req)) return ErrorAnswer(400, err);
  auth::LoginThrottle& throttle = *deps.login_throttle;
  const absl::Time now = deps.clock();
  // Refused before any hashing: a guess that must wait costs the server nothing.
  if (absl::Duration wait = throttle.Wait(req.account, call.client, now);
      wait > absl::ZeroDuration()) {
    return TooMany("too many failed sign-ins: try again later", wait);
  }
  auth::LoginThrottle::Slot slot(throttle);
  if (!slot.ok()) return TooMany("too many sign-ins at once: try again", absl::Seconds(1));
  if (std::optional<Answer> signed_in = Authenticate(deps, call, req)) {
    if (signed_in->status == 200) throttle.Succeeded(req.account);
    return *signed_in;
  }
  throttle.Failed(req.account, call.client, now);
  if (deps.logger) {
    deps.logger->Warn("sign-in failed", {{"account", req.account}, {"client", call.client}});
  }
  return ErrorAnswer(401, "invalid account or password");
}

Answer Logout(const RouterDeps& deps, const Call& call) {
  const auth::Subject& subject = call.caller.subject;
  auto id = model::ObjectID::FromHex(subject.id);
  if (!id) return ErrorAnswer(400, "invalid id");
  Error err = subject.kind == auth::AccountKind::kProfile
                  ? deps.profile_store->AdvanceTokenGeneration(call.ctx, *id)
                  : deps.admin_user_store->AdvanceTokenGeneration(call.ctx, *id);
  if (err) return ErrorAnswer(500, err);
  // This api refuses the account's tokens from the next request on; the others once their kept
  // state is reloaded (access_guard.h).
  if (deps.access) deps.access->Forget(subject);
  return SuccessAnswer();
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
  if (req.account != found->account) {
    if (auto refused = RefusedAccountName(deps, call, req.account, std::nullopt, true)) {
      return *refused;
    }
  }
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
  if (auto refused = RefusedPassword(deps, req.new_password)) return *refused;
  Error err = deps.profile_store->ChangePassword(call.ctx, req.old_password, req.new_password);
  // Tokens issued under the old password stop at the next request, whatever the outcome.
  if (deps.access) deps.access->ForgetAll();
  if (err) return ErrorAnswer(400, err);
  return SuccessAnswer();
}

}  // namespace sc::router
