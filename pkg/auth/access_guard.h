// The check in front of every protected admin route: a valid token of an account that is still
// active, still has the password the token was issued under and is still at the token
// generation the token carries (a sign-out or a disable moves it on). An accepted check also
// names the account and its role (Claims::account, Claims::role), which the router's route
// table holds against each route's least role.
//
// Tokens are verified on every request; the account's state (active flag and password hash) is
// read through an `AccountLoader` and kept for `recheckAfter` (30 s by default), so a disabled
// account or a changed password stops its tokens within that time even when the change was made
// elsewhere. In the last fifth of that time the first check to come reloads the state while the
// others go on with the kept one, and checks that find a load of their account running wait for
// its answer, so that a busy account is not reloaded by every check at once. A
// refusal based on a kept state reloads the state once before refusing when the token was issued
// after that state was read (a sign-in right after a password change) or the state is older than
// `negativeRecheck` (1 s; an account that was just re-enabled), so such tokens work at once.
// `Forget` drops a kept state; call it after the API itself changes an account so the change
// applies to the next request.
//
// Use from the router:
//
//   auto guard = std::make_shared<auth::AccessGuard>(signer, router::NewAccountLoader(p, u));
//   ...
//   auto claims = guard->Check(request_ctx, request.header("Authorization"));
//   if (!claims.ok()) -> 401 (Is(err, kErrUnauthenticated)) or the loader's failure
//
// Safe for concurrent use; the kept states are guarded by one mutex that is never held during a
// load. Only states of subjects whose token carried a valid signature are kept, so the cache
// holds at most one entry per account that signed in.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "pkg/auth/role.h"
#include "pkg/auth/token.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"

namespace sc::auth {

// What the guard needs to know about an account now.
struct AccountState {
  bool active = false;        // may sign in (not disabled)
  std::string password_hash;  // as stored
  int64_t generation = 0;     // its token generation; tokens of any other are refused
  std::string account;        // its name, for the records it writes (`updatedBy`)
  Role role = Role::kViewer;
};

// Reads the current state of `subject`'s account; none when no such account exists (for the
// profile: when the current profile has another id). An error is a lookup failure.
using AccountLoader =
    std::function<Result<std::optional<AccountState>>(const Context&, const Subject&)>;

class AccessGuard {
 public:
  struct Options {
    absl::Duration recheck_after = absl::Seconds(30);
    absl::Duration negative_recheck = absl::Seconds(1);
    // The time source; absl::Now when empty. Tests inject their own.
    std::function<absl::Time()> now;
  };

  AccessGuard(std::shared_ptr<const TokenSigner> signer, AccountLoader loader);
  AccessGuard(std::shared_ptr<const TokenSigner> signer, AccountLoader loader, Options options);

  // Checks the value of an `Authorization` header (empty when the header is absent). Ok gives
  // the token's claims, with the account's name and role as found. Refusals (kErrNoToken, the token
  // refusals of TokenSigner::Verify, kErrAccountRevoked) all have kErrUnauthenticated as a cause; a
  // failing loader gives its error wrapped as "check account: <cause>" without that cause.
  [[nodiscard]] Result<Claims> Check(const Context& ctx, std::string_view authorization) const;

  // The first half of Check, which reads no account: whether the header carries a bearer token
  // that is well formed, signed with our secret and not expired. A refusal here is the very
  // error Check gives for the same header; ok only means that Check goes on to the account.
  // Cheap (one HMAC), never blocks.
  [[nodiscard]] Result<Claims> CheckToken(std::string_view authorization) const;

  // The second half of Check, for claims that CheckToken gave (perhaps a moment ago: an expiry
  // since then refuses them): Check's answer for the token they came from.
  [[nodiscard]] Result<Claims> CheckAccount(const Context& ctx, Claims claims) const;

  // Whether the kept state of the claims' account, still current, accepts them: the answer of
  // CheckAccount when true, found without any load, and then the account's name and role are
  // set in `claims`. False says nothing either way.
  [[nodiscard]] bool AcceptsFromKept(Claims& claims) const;

  // When a load of `subject`'s account is running, keeps `then` and returns true: `then` is
  // called on the loading thread once that load has ended, with no error when it gave a state
  // (which the kept checks then find) and with the load's error when it failed. Otherwise
  // returns false and drops `then`. For callers that would rather not hold a thread while they
  // wait for the load.
  bool AfterLoad(const Subject& subject, std::function<void(const Error&)> then) const;

  // Reads the state of `subject`'s account now and keeps it, as a check would: for a sign-in, so
  // that the checks of the requests right after it find the state kept and need no load of
  // their own. A failure is left to those checks to meet.
  void Preload(const Context& ctx, const Subject& subject) const;

  // Drops the kept state of `subject`, so the next check reloads it.
  void Forget(const Subject& subject) const;
  // Drops every kept state.
  void ForgetAll() const;

  const TokenSigner& signer() const { return *signer_; }

 private:
  struct Kept {
    absl::Time loaded_at;
    std::optional<AccountState> state;
    // What tokens issued under the state's password carry, worked out once per load.
    std::string fingerprint;
  };
  // The age from which a kept state is reloaded by one check while the others still use it.
  absl::Duration RefreshAfter() const;
  absl::Time Now() const;
  // The kept or freshly loaded state; `fresh` tells which.
  // Shared, so that a check copies no account data.
  using KeptRef = std::shared_ptr<const Kept>;
  Result<KeptRef> State(const Context& ctx, const Subject& subject, bool force, bool* fresh) const;
  // Reads the account's state and keeps it.
  Result<KeptRef> Load(const Context& ctx, const Subject& subject) const;
  // Whether the kept state accepts the claims; when it does, sets their account and role.
  static bool Accepts(const Kept& kept, Claims& claims);

  std::shared_ptr<const TokenSigner> signer_;
  AccountLoader loader_;
  Options options_;
  mutable std::mutex mu_;
  struct SubjectLess {
    bool operator()(const Subject& a, const Subject& b) const {
      return a.kind != b.kind ? a.kind < b.kind : a.id < b.id;
    }
  };
  mutable std::map<Subject, KeptRef, SubjectLess> kept_;  // guarded by mu_
  // Loads in progress, which checks of the same account wait for instead of loading again.
  mutable std::map<Subject, std::shared_future<Result<KeptRef>>, SubjectLess>
      loading_;  // guarded by mu_
  // What AfterLoad keeps for the loads in progress.
  mutable std::map<Subject, std::vector<std::function<void(const Error&)>>, SubjectLess>
      after_load_;  // guarded by mu_
};

}  // namespace sc::auth
