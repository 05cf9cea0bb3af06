// What keeps password guessing slow and a flood of sign-ins from starving everything else.
//
// LoginThrottle counts failed sign-ins by account name and by client address. The first
// `free_failures` failures in a row cost nothing more; after them, each failure makes the next
// attempt of that account, and from that address, wait: `first_delay`, then twice as long per
// further failure, at most `max_delay`. A success clears its account's count.
// Counts of keys with no failure for `forget_after` are dropped, and at most `max_keys` keys are
// kept (the oldest go first), so that a spray of names cannot grow it without bound.
//
// LoginThrottle::Slot bounds the sign-ins being checked at once (each costs a password hash);
// one beyond them is refused at once instead of queueing for the hashing.
//
// Safe for concurrent use.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "absl/time/time.h"

namespace sc::auth {

class LoginThrottle {
 public:
  struct Options {
    int free_failures = 5;
    absl::Duration first_delay = absl::Seconds(1);
    absl::Duration max_delay = absl::Minutes(15);
    absl::Duration forget_after = absl::Hours(1);
    size_t max_keys = 100000;
    // The most sign-ins checked at once.
    int max_at_once = 8;
  };

  // One sign-in being checked; `ok()` false when the bound was full, and then nothing is held.
  class Slot {
   public:
    explicit Slot(LoginThrottle& t);
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    bool ok() const { return ok_; }

   private:
    LoginThrottle& t_;
    bool ok_;
  };

  LoginThrottle() : LoginThrottle(Options{}) {}
  explicit LoginThrottle(Options options) : options_(options) {}

  // How long an attempt for `account` from `client` must still wait; zero: it may go on.
  absl::Duration Wait(std::string_view account, std::string_view client, absl::Time now);
  void Failed(std::string_view account, std::string_view client, absl::Time now);
  // Clears the account's count. Not its address's: one who can sign in to an account of their
  // own must not be able to clear their address between guesses at others.
  void Succeeded(std::string_view account);

 private:
  struct Count {
    int failures = 0;
    absl::Time last = absl::InfinitePast();
    absl::Time blocked_until = absl::InfinitePast();
  };
  void FailedLocked(const std::string& key, absl::Time now);
  void ForgetOldLocked(absl::Time now);

  const Options options_;
  std::atomic<int> at_once_{0};
  std::mutex mu_;
  std::map<std::string, Count> counts_;  // guarded by mu_; "a:<account>", "c:<client>"
};

}  // namespace sc::auth
