#include "pkg/auth/access_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pkg/errors/testing.h"
#include "pkg/workpool/gate_test_util.h"

namespace sc::auth {
namespace {

using workpool_testing::Gate;

const Subject kAlice{AccountKind::kAdminUser, "aaaaaaaaaaaaaaaaaaaaaaaa"};
const Subject kBob{AccountKind::kAdminUser, "bbbbbbbbbbbbbbbbbbbbbbbb"};
const Subject kProfile{AccountKind::kProfile, "cccccccccccccccccccccccc"};

// Accounts in memory, with a switch that makes every lookup fail and a count of lookups.
class FakeAccounts {
 public:
  void Set(const Subject& s, bool active, const std::string& hash, int64_t generation = 0,
           Role role = Role::kViewer) {
    std::lock_guard<std::mutex> lock(mu_);
    accounts_[s.Key()] = AccountState{active, hash, generation, "name of " + s.id, role};
  }
  void Remove(const Subject& s) {
    std::lock_guard<std::mutex> lock(mu_);
    accounts_.erase(s.Key());
  }
  std::atomic<bool> fail{false};
  std::atomic<int> loads{0};

  // The loader holds a pointer to this object, so the store must outlive each guard built with it.
  // In the fixture the store is declared before the guard and is therefore destroyed after it.
  AccountLoader Loader() {
    return [this](const Context&, const Subject& s) -> Result<std::optional<AccountState>> {
      // Counted before the failure switch is read, so a failed lookup counts as a load too.
      ++loads;
      if (fail) return Error::New("connection refused");
      std::lock_guard<std::mutex> lock(mu_);
      auto it = accounts_.find(s.Key());
      // A missing account is a successful answer without a state, which the guard refuses as
      // revoked. An error here would instead come out as a lookup failure.
      if (it == accounts_.end()) return std::optional<AccountState>();
      return std::optional<AccountState>(it->second);
    };
  }

 private:
  std::mutex mu_;
  std::map<std::string, AccountState> accounts_;
};

class AccessGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signer_ = *TokenSigner::Create("secret", absl::Hours(12));
    AccessGuard::Options options;
    // The guard reads the same clock that stamps the tokens, so comparing a token's issue time
    // with a state's load time is exact in these tests.
    options.now = [this] { return now_.load(); };
    guard_ = std::make_unique<AccessGuard>(signer_, accounts_.Loader(), options);
    accounts_.Set(kAlice, true, "hash-a1");
    accounts_.Set(kBob, true, "hash-b1");
    accounts_.Set(kProfile, true, "hash-p1");
  }
  // The hash need not be the stored one: passing an older or newer hash gives a token issued under
  // another password.
  std::string Bearer(const Subject& s, const std::string& hash) {
    return "Bearer " + signer_->Issue(s, hash, now_.load())->token;
  }
  // Reading and storing are two separate steps, so this belongs on the test's own thread, with no
  // second caller at the same time.
  void Advance(absl::Duration d) { now_ = now_.load() + d; }
  Error Check(const std::string& header) { return guard_->Check(ctx_, header).error(); }

  Context ctx_;
  // Atomic because checks on other threads read the time through the guard's clock.
  std::atomic<absl::Time> now_{absl::FromUnixSeconds(1700000000)};
  std::shared_ptr<const TokenSigner> signer_;
  FakeAccounts accounts_;
  std::unique_ptr<AccessGuard> guard_;
};

TEST_F(AccessGuardTest, AcceptsValidTokensAndKeepsTheState) {
  std::string alice = Bearer(kAlice, "hash-a1");
  std::string profile = Bearer(kProfile, "hash-p1");
  auto claims = guard_->Check(ctx_, alice);
  ASSERT_OK(claims) << claims.error().message();
  EXPECT_EQ(claims->subject, kAlice);
  EXPECT_OK(guard_->Check(ctx_, profile));
  EXPECT_EQ(accounts_.loads, 2);
  // The last fifth of 30 s starts at 24 s: at an age of 23 s the kept state still answers, and one
  // second later a check reloads it.
  Advance(absl::Seconds(23));
  EXPECT_OK(Check(alice));
  EXPECT_EQ(accounts_.loads, 2) << "kept";
  Advance(absl::Seconds(1));
  EXPECT_OK(Check(alice));
  EXPECT_EQ(accounts_.loads, 3) << "reloaded by a check in the last fifth of its 30 s";
  // The clock is now 30 s past the start. Alice's state was reloaded at 24 s and is 6 s old, while
  // the profile's is still the first one and has reached its full 30 s.
  Advance(absl::Seconds(6));
  EXPECT_OK(Check(alice));
  EXPECT_EQ(accounts_.loads, 3) << "the reloaded state is kept";
  EXPECT_OK(guard_->Check(ctx_, profile));
  EXPECT_EQ(accounts_.loads, 4) << "reloaded after 30 s";
}

// A token is good for the account's generation it was issued at only, and an accepted check
// names the account and its role.
TEST_F(AccessGuardTest, GenerationsAndRoles) {
  accounts_.Set(kAlice, true, "hash-a1", 3, Role::kOperator);
  const std::string at3 = "Bearer " + signer_->Issue(kAlice, "hash-a1", now_.load(), 3)->token;
  const std::string at2 = "Bearer " + signer_->Issue(kAlice, "hash-a1", now_.load(), 2)->token;
  auto claims = guard_->Check(ctx_, at3);
  ASSERT_OK(claims);
  EXPECT_EQ(claims->account, "name of " + kAlice.id);
  EXPECT_EQ(claims->role, Role::kOperator);
  EXPECT_ERROR_IS(Check(at2), kErrAccountRevoked);
  EXPECT_ERROR_IS(Check(Bearer(kAlice, "hash-a1")), kErrAccountRevoked) << "generation 0";

  accounts_.Set(kAlice, true, "hash-a1", 4, Role::kOperator);
  guard_->Forget(kAlice);
  EXPECT_ERROR_IS(Check(at3), kErrAccountRevoked) << "moved on";
}

// Near the end of a kept state one check reloads it, and meanwhile the other checks go on with
// the kept state instead of each loading it again.
TEST_F(AccessGuardTest, NearItsEndOneCheckReloadsWhileTheOthersGoOn) {
  std::mutex mu;
  std::condition_variable cv;
  bool in_load = false;
  bool release = false;
  int loads = 0;  // guarded by mu
  AccessGuard::Options options;
  options.now = [this] { return now_.load(); };
  AccessGuard guard(
      signer_,
      [&](const Context&, const Subject&) -> Result<std::optional<AccountState>> {
        std::unique_lock<std::mutex> lock(mu);
        if (++loads == 2) {
          in_load = true;
          cv.notify_all();
          cv.wait(lock, [&] { return release; });
        }
        return std::optional<AccountState>(AccountState{true, "hash-a1", 0, "", Role::kViewer});
      },
      options);
  auto claims = guard.CheckToken(Bearer(kAlice, "hash-a1"));
  ASSERT_OK(claims);
  ASSERT_OK(guard.CheckAccount(ctx_, *claims));
  Advance(absl::Seconds(25));
  EXPECT_FALSE(guard.AcceptsFromKept(*claims)) << "waits for a check that reloads it";
  std::thread reloader([&] { EXPECT_OK(guard.CheckAccount(ctx_, *claims)); });
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return in_load; });
  }
  EXPECT_TRUE(guard.AcceptsFromKept(*claims));
  EXPECT_OK(guard.CheckAccount(ctx_, *claims));
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(loads, 2) << "a second load while one was running";
    release = true;
  }
  cv.notify_all();
  reloader.join();
  Advance(absl::Seconds(20));
  EXPECT_TRUE(guard.AcceptsFromKept(*claims)) << "the reloaded state is young";
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(loads, 2);
}

TEST_F(AccessGuardTest, RefusalsWithoutAUsableToken) {
  // The last case names a real account and its right hash but is signed with another secret, so
  // the signature has to be what refuses it.
  struct Case {
    std::string header;
    Error want;
  } cases[] = {
      {"", kErrNoToken},
      {"Basic abc", kErrNoToken},
      {"Bearer nonsense", kErrTokenMalformed},
      {"Bearer " + (*TokenSigner::Create("forged", absl::Hours(1)))
                       ->Issue(kAlice, "hash-a1", now_.load())
                       ->token,
       kErrTokenSignature},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    Error err = Check(c.header);
    // The first expectation pins the particular refusal, the second the shared cause by which a
    // router chooses a 401.
    EXPECT_TRUE(err.SameAs(c.want)) << err.message();
    EXPECT_TRUE(Is(err, kErrUnauthenticated));
  }
  EXPECT_EQ(accounts_.loads, 0) << "no lookups for tokens we did not sign";
}

TEST_F(AccessGuardTest, ExpiredToken) {
  std::string alice = Bearer(kAlice, "hash-a1");
  // Exactly the signer's lifetime: a token is already expired at the moment its 12 hours are up,
  // not just after it.
  Advance(absl::Hours(12));
  EXPECT_TRUE(Check(alice).SameAs(kErrTokenExpired));
}

TEST_F(AccessGuardTest, DisabledAccountStopsWithinTheRecheckTime) {
  std::string alice = Bearer(kAlice, "hash-a1");
  ASSERT_OK(Check(alice));
  accounts_.Set(kAlice, false, "hash-a1");
  Advance(absl::Seconds(10));
  EXPECT_OK(Check(alice)) << "still the kept state";
  Advance(absl::Seconds(20));
  EXPECT_TRUE(Check(alice).SameAs(kErrAccountRevoked));
  // Refusals of an old token reload at most once a second.
  int loads = accounts_.loads;
  // The state was read at this very clock time and the token was issued 30 s before it, so neither
  // reason for a reload before refusing applies.
  EXPECT_TRUE(Check(alice).SameAs(kErrAccountRevoked));
  EXPECT_EQ(accounts_.loads, loads);
  // Re-enabled: works again at most a second later.
  accounts_.Set(kAlice, true, "hash-a1");
  // The refusing state is now 1 s old, which reaches negativeRecheck, so the guard reads the
  // account again before it refuses.
  Advance(absl::Seconds(1));
  EXPECT_OK(Check(alice));
}

TEST_F(AccessGuardTest, PasswordChangeRevokesOldTokensAndNotNewOnes) {
  std::string before = Bearer(kAlice, "hash-a1");
  ASSERT_OK(Check(before));
  accounts_.Set(kAlice, true, "hash-a2");
  // Puts the next token's issue time after the load of the kept state, which still holds the old
  // hash. That state would refuse the new token, so the guard must reload first.
  Advance(absl::Seconds(2));
  // Sign-in with the new password while the old state is still kept: accepted at once.
  std::string after = Bearer(kAlice, "hash-a2");
  EXPECT_OK(Check(after));
  EXPECT_TRUE(Check(before).SameAs(kErrAccountRevoked)) << "the reload saw the change";
  // Long enough to outlast the kept state, so both answers are shown to hold after another load as
  // well.
  Advance(absl::Seconds(60));
  EXPECT_TRUE(Check(before).SameAs(kErrAccountRevoked));
  EXPECT_OK(Check(after));
}

TEST_F(AccessGuardTest, RemovedAccountAndForget) {
  std::string bob = Bearer(kBob, "hash-b1");
  ASSERT_OK(Check(bob));
  accounts_.Remove(kBob);
  EXPECT_OK(Check(bob)) << "kept";
  guard_->Forget(kBob);
  EXPECT_TRUE(Check(bob).SameAs(kErrAccountRevoked));
  accounts_.Set(kBob, true, "hash-b1");
  // The refusal above left a kept state saying that the account is missing. The clock has not
  // moved, so without this the next check would be refused from it.
  guard_->ForgetAll();
  EXPECT_OK(Check(bob));
}

TEST_F(AccessGuardTest, LookupFailureIsNotARefusalAndIsNotKept) {
  std::string alice = Bearer(kAlice, "hash-a1");
  accounts_.fail = true;
  Error err = Check(alice);
  ASSERT_FALSE(err.ok());
  // An outage of the store must not look like a bad token, or callers would answer it with a 401.
  EXPECT_FALSE(Is(err, kErrUnauthenticated));
  EXPECT_EQ(err.message(), "check account: connection refused");
  accounts_.fail = false;
  // No time has passed since the failure, so a kept failure would show up here.
  EXPECT_OK(Check(alice));
}

TEST_F(AccessGuardTest, TokensOfOneAccountDoNotServeAnother) {
  // The profile and an admin user with the same id text are different subjects.
  Subject same_id_profile{AccountKind::kProfile, kAlice.id};
  // The hash is Alice's own, so only the account kind sets this token apart. A store or cache
  // keyed by id alone would accept it.
  std::string token = Bearer(same_id_profile, "hash-a1");
  EXPECT_TRUE(Check(token).SameAs(kErrAccountRevoked));
}

TEST_F(AccessGuardTest, ConcurrentChecks) {
  std::string alice = Bearer(kAlice, "hash-a1");
  std::string bob = Bearer(kBob, "hash-b1");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Odd threads check Alice and even ones Bob, so two threads share each account. As the clock
    // stands still, loads come only from the first checks and from the Forget calls at steps 0,
    // 50, 100 and 150, which can land in the middle of another thread's check.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (!Check(t % 2 ? alice : bob).ok()) ++failures;
        if (i % 50 == 0) guard_->Forget(t % 2 ? kAlice : kBob);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
}

// The account half on claims checked a moment before, and the answer from the kept state alone
// that lets a caller skip the store: only ever "yes" when CheckAccount would say so without a load.
TEST_F(AccessGuardTest, CheckAccountAndTheKeptStateAlone) {
  auto claims = guard_->CheckToken(Bearer(kAlice, "hash-a1"));
  ASSERT_OK(claims);
  // A token under an outdated hash passes this half, which looks at signature and expiry but not
  // at the account.
  auto stale_hash = guard_->CheckToken(Bearer(kAlice, "hash-a0"));
  ASSERT_OK(stale_hash);

  EXPECT_FALSE(guard_->AcceptsFromKept(*claims)) << "nothing kept yet";
  EXPECT_OK(guard_->CheckAccount(ctx_, *claims));
  EXPECT_EQ(accounts_.loads.load(), 1);
  EXPECT_TRUE(guard_->AcceptsFromKept(*claims));
  EXPECT_FALSE(guard_->AcceptsFromKept(*stale_hash)) << "refusals are left to CheckAccount";
  EXPECT_EQ(accounts_.loads.load(), 1);

  // A password change elsewhere shows once the kept state is due for a reload.
  accounts_.Set(kAlice, true, "hash-a2");
  // At 23 s the old password's claims are still accepted although the store has changed; 7 s later
  // the state is 30 s old and cannot be used.
  Advance(absl::Seconds(23));
  EXPECT_TRUE(guard_->AcceptsFromKept(*claims));
  Advance(absl::Seconds(7));
  EXPECT_FALSE(guard_->AcceptsFromKept(*claims));
  EXPECT_TRUE(guard_->CheckAccount(ctx_, *claims).error().Is(kErrAccountRevoked));
  // A single load settles the refusal: a state that was just read is not read again before
  // refusing.
  EXPECT_EQ(accounts_.loads.load(), 2);

  // Claims that expired since their token was checked are refused by both.
  accounts_.Set(kAlice, true, "hash-a1");
  // The state with the second hash was loaded at this same clock time and would refuse these
  // claims, so it has to go first.
  guard_->ForgetAll();
  EXPECT_OK(guard_->CheckAccount(ctx_, *claims));
  Advance(absl::Hours(12));
  EXPECT_FALSE(guard_->AcceptsFromKept(*claims));
  EXPECT_TRUE(guard_->CheckAccount(ctx_, *claims).error().Is(kErrTokenExpired));
}

// A load that throws leaves nothing behind: the next check loads again instead of waiting for it.
// A caller that would rather not hold a thread waits for a running load through AfterLoad: told
// once the load has ended (with its error when it failed), never when no load is running.
TEST_F(AccessGuardTest, AfterLoadTellsWhenTheRunningLoadEnds) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failing load" : "load");
    Gate in_load;
    Gate release;
    AccessGuard::Options options;
    options.now = [this] { return now_.load(); };
    AccessGuard guard(
        signer_,
        [&](const Context&, const Subject&) -> Result<std::optional<AccountState>> {
          in_load.Open();
          if (!release.Wait()) return Error::New("never released");
          if (fails) return Error::New("connection refused");
          return std::optional<AccountState>(AccountState{true, "hash-a1", 0, "", Role::kViewer});
        },
        options);
    auto claims = guard.CheckToken(Bearer(kAlice, "hash-a1"));
    ASSERT_OK(claims);
    std::mutex mu;
    std::vector<std::string> told;  // guarded by mu
    auto tell = [&](const Error& err) {
      std::lock_guard<std::mutex> lock(mu);
      told.push_back(err ? err.message() : "loaded");
      // The waiter runs once the load is over: the kept state decides by then.
      if (!err) {
        EXPECT_TRUE(guard.AcceptsFromKept(*claims));
      }
    };
    EXPECT_FALSE(guard.AfterLoad(kAlice, tell)) << "no load is running";

    std::thread checker([&] { (void)guard.CheckAccount(ctx_, *claims); });
    EXPECT_TRUE(in_load.Wait());
    EXPECT_TRUE(guard.AfterLoad(kAlice, tell));
    EXPECT_TRUE(guard.AfterLoad(kAlice, tell));
    EXPECT_FALSE(guard.AfterLoad(kBob, tell)) << "only a load of the same account";
    {
      std::lock_guard<std::mutex> lock(mu);
      EXPECT_TRUE(told.empty()) << "told before the load ended";
    }
    release.Open();
    checker.join();
    std::lock_guard<std::mutex> lock(mu);
    const std::string outcome = fails ? "connection refused" : "loaded";
    EXPECT_EQ(told, (std::vector<std::string>{outcome, outcome}));
  }
}

TEST_F(AccessGuardTest, ALoadThatThrowsIsNotWaitedFor) {
  int loads = 0;
  AccessGuard::Options options;
  options.now = [this] { return now_.load(); };
  auto loader = [&](const Context&, const Subject&) -> Result<std::optional<AccountState>> {
    if (++loads == 1) throw std::runtime_error("driver blew up");
    return std::optional<AccountState>(AccountState{true, "hash-a1", 0, "", Role::kViewer});
  };
  AccessGuard guard(signer_, loader, options);
  auto claims = guard.CheckToken(Bearer(kAlice, "hash-a1"));
  ASSERT_OK(claims);
  EXPECT_THROW((void)guard.CheckAccount(ctx_, *claims), std::runtime_error);
  EXPECT_OK(guard.CheckAccount(ctx_, *claims));
  EXPECT_EQ(loads, 2);
}

}  // namespace
}  // namespace sc::auth
