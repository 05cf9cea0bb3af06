#include "pkg/auth/access_guard.h"

#include <future>
#include <utility>

#include "absl/time/clock.h"

namespace sc::auth {

AccessGuard::AccessGuard(std::shared_ptr<const TokenSigner> signer, AccountLoader loader)
    : AccessGuard(std::move(signer), std::move(loader), Options()) {}

AccessGuard::AccessGuard(std::shared_ptr<const TokenSigner> signer, AccountLoader loader,
                         Options options)
    : signer_(std::move(signer)), loader_(std::move(loader)), options_(std::move(options)) {}

absl::Time AccessGuard::Now() const { return options_.now ? options_.now() : absl::Now(); }

Result<AccessGuard::KeptRef> AccessGuard::State(const Context& ctx, const Subject& subject,
                                                bool force, bool* fresh) const {
  std::shared_ptr<std::promise<Result<KeptRef>>> mine;  // the load this check runs for others
  if (!force) {
    const absl::Time now = Now();
    std::unique_lock<std::mutex> lock(mu_);
    auto it = kept_.find(subject);
    if (it != kept_.end() && now - it->second->loaded_at < options_.recheck_after) {
      // Near its end one check reloads it while the others go on with it, so that a busy
      // account is never reloaded by every check at once.
      if (now - it->second->loaded_at < RefreshAfter() || loading_.contains(subject)) {
        *fresh = false;
        return it->second;
      }
    } else if (auto running = loading_.find(subject); running != loading_.end()) {
      // Another check is loading this account already: its answer serves this one too.
      std::shared_future<Result<KeptRef>> result = running->second;
      lock.unlock();
      *fresh = true;
      return result.get();
    }
    mine = std::make_shared<std::promise<Result<KeptRef>>>();
    loading_[subject] = mine->get_future().share();
  }
  // Whatever happens, the checks waiting for this load get its outcome and later ones load anew
  // (after a failed early reload too: the next check tries again).
  auto finish = [&](auto&& settle, const Error& outcome) {
    if (!mine) return;
    settle(*mine);
    std::vector<std::function<void(const Error&)>> waiting;
    {
      std::lock_guard<std::mutex> lock(mu_);
      loading_.erase(subject);
      if (auto it = after_load_.find(subject); it != after_load_.end()) {
        waiting = std::move(it->second);
        after_load_.erase(it);
      }
    }
    for (auto& then : waiting) {
      try {
        then(outcome);
      } catch (...) {
        // One waiter's failure is its own; the load and the other waiters go on.
      }
    }
  };
  Result<KeptRef> loaded = Error::New("check account: no load");
  try {
    loaded = Load(ctx, subject);
  } catch (...) {
    finish([](auto& p) { p.set_exception(std::current_exception()); },
           Error::New("account load failed"));
    throw;
  }
  finish([&loaded](auto& p) { p.set_value(loaded); }, loaded.ok() ? Error() : loaded.error());
  *fresh = true;
  return loaded;
}

Result<AccessGuard::KeptRef> AccessGuard::Load(const Context& ctx, const Subject& subject) const {
  // Loaded without the lock: a slow database must not hold up checks of other accounts.
  absl::Time loaded_at = Now();
  auto state = loader_(ctx, subject);
  if (!state.ok()) return state.error();
  auto kept = std::make_shared<Kept>();
  kept->loaded_at = loaded_at;
  kept->state = std::move(*state);
  if (kept->state) kept->fingerprint = signer_->Fingerprint(kept->state->password_hash);
  {
    std::lock_guard<std::mutex> lock(mu_);
    KeptRef& slot = kept_[subject];
    if (!slot || slot->loaded_at <= kept->loaded_at) slot = kept;
  }
  return KeptRef(std::move(kept));
}

bool AccessGuard::Accepts(const Kept& kept, Claims& claims) {
  if (!kept.state || !kept.state->active || claims.generation != kept.state->generation ||
      !TokenSigner::CarriesFingerprint(claims, kept.fingerprint)) {
    return false;
  }
  claims.account = kept.state->account;
  claims.role = kept.state->role;
  return true;
}

Result<Claims> AccessGuard::CheckToken(std::string_view authorization) const {
  auto token = ParseBearer(authorization);
  if (!token) return kErrNoToken;
  return signer_->Verify(*token, Now());
}

Result<Claims> AccessGuard::Check(const Context& ctx, std::string_view authorization) const {
  auto claims = CheckToken(authorization);
  if (!claims.ok()) return claims.error();
  return CheckAccount(ctx, std::move(*claims));
}

bool AccessGuard::AcceptsFromKept(Claims& claims) const {
  const absl::Time now = Now();
  if (now >= claims.expires_at) return false;
  KeptRef kept;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = kept_.find(claims.subject);
    if (it == kept_.end()) return false;
    const absl::Duration age = now - it->second->loaded_at;
    // Near its end the state waits for a check that reloads it.
    if (age >= options_.recheck_after ||
        (age >= RefreshAfter() && !loading_.contains(claims.subject))) {
      return false;
    }
    kept = it->second;
  }
  return Accepts(*kept, claims);
}

absl::Duration AccessGuard::RefreshAfter() const { return options_.recheck_after * 4 / 5; }

Result<Claims> AccessGuard::CheckAccount(const Context& ctx, Claims claims) const {
  if (Now() >= claims.expires_at) return kErrTokenExpired;
  bool fresh = false;
  auto kept = State(ctx, claims.subject, /*force=*/false, &fresh);
  if (!kept.ok()) return kept.error().Wrap("check account");
  if (Accepts(**kept, claims)) return claims;
  // A kept refusal may be out of date (re-enabled account, token issued after a password
  // change); look again when the token is newer than the kept state, and otherwise at most once
  // per `negativeRecheck` for each account. Only the holder of a validly signed token gets here.
  bool newer_token =
      claims.issued_at >= absl::FromUnixSeconds(absl::ToUnixSeconds((*kept)->loaded_at));
  if (!fresh && (newer_token || Now() - (*kept)->loaded_at >= options_.negative_recheck)) {
    kept = State(ctx, claims.subject, /*force=*/true, &fresh);
    if (!kept.ok()) return kept.error().Wrap("check account");
    if (Accepts(**kept, claims)) return claims;
  }
  return kErrAccountRevoked;
}

bool AccessGuard::AfterLoad(const Subject& subject, std::function<void(const Error&)> then) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!loading_.contains(subject)) return false;
  after_load_[subject].push_back(std::move(then));
  return true;
}

void AccessGuard::Preload(const Context& ctx, const Subject& subject) const {
  bool fresh = false;
  (void)State(ctx, subject, /*force=*/true, &fresh);
}

void AccessGuard::Forget(const Subject& subject) const {
  std::lock_guard<std::mutex> lock(mu_);
  kept_.erase(subject);
}

void AccessGuard::ForgetAll() const {
  std::lock_guard<std::mutex> lock(mu_);
  kept_.clear();
}

}  // namespace sc::auth
