/*
 * Delays repeated failures by key and limits concurrent checks by a counter. Failed records a
 * failure under two keys, one for the account and one for the client, and Wait reports the longer
 * of their remaining blocks without changing anything. The caller supplies the clock and must call
 * Wait first, since Failed does not refuse an attempt made too early. The map is guarded by mu_,
 * while slots use only the atomic counter.
 */
#include "pkg/auth/login_throttle.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace sc::auth {
namespace {

std::string AccountKey(std::string_view account) { return "a:" + std::string(account); }
std::string ClientKey(std::string_view client) { return "c:" + std::string(client); }

}  // namespace

LoginThrottle::Slot::Slot(LoginThrottle& t) : t_(t) {
  // Adding before comparing lets just one of two racing threads take the last place.
  ok_ = t_.at_once_.fetch_add(1) < t_.options_.max_at_once;
  if (!ok_) t_.at_once_.fetch_sub(1);
}

LoginThrottle::Slot::~Slot() {
  if (ok_) t_.at_once_.fetch_sub(1);
}

absl::Duration LoginThrottle::Wait(std::string_view account, std::string_view client,
                                   absl::Time now) {
  std::lock_guard<std::mutex> lock(mu_);
  absl::Time until = absl::InfinitePast();
  for (const std::string& key : {AccountKey(account), ClientKey(client)}) {
    if (auto it = counts_.find(key); it != counts_.end()) {
      until = std::max(until, it->second.blocked_until);
    }
  }
  return until > now ? until - now : absl::ZeroDuration();
}

void LoginThrottle::FailedLocked(const std::string& key, absl::Time now) {
  Count& c = counts_[key];
  if (now - c.last >= options_.forget_after) c.failures = 0;
  ++c.failures;
  c.last = now;
  const int over = c.failures - options_.free_failures;
  if (over <= 0) return;
  absl::Duration delay = options_.first_delay;
  // With the default options, failure 6 waits 1 s, failure 7 waits 2 s and failure 15 waits 512 s;
  // failure 16 reaches 1024 s and is cut to 900 s.
  for (int i = 1; i < over && delay < options_.max_delay; ++i) delay *= 2;
  c.blocked_until = now + std::min(delay, options_.max_delay);
}

void LoginThrottle::ForgetOldLocked(absl::Time now) {
  std::erase_if(counts_, [&](const auto& kv) {
    // An idle key stays while its block still runs.
    return now - kv.second.last >= options_.forget_after && kv.second.blocked_until <= now;
  });
  if (counts_.size() <= options_.max_keys) return;
  // Still too many: the ones of the oldest failures go.
  std::vector<std::pair<absl::Time, std::string>> by_age;
  by_age.reserve(counts_.size());
  for (const auto& [key, c] : counts_) by_age.emplace_back(c.last, key);
  std::sort(by_age.begin(), by_age.end());
  for (size_t i = 0; i + options_.max_keys < by_age.size(); ++i) counts_.erase(by_age[i].second);
}

void LoginThrottle::Failed(std::string_view account, std::string_view client, absl::Time now) {
  std::lock_guard<std::mutex> lock(mu_);
  FailedLocked(AccountKey(account), now);
  FailedLocked(ClientKey(client), now);
  if (counts_.size() > options_.max_keys) ForgetOldLocked(now);
}

void LoginThrottle::Succeeded(std::string_view account) {
  std::lock_guard<std::mutex> lock(mu_);
  counts_.erase(AccountKey(account));
}

}  // namespace sc::auth
