/*
 * Supplies two time sources: one sleeps on the system clock, the other has a time that stands
 * still until Advance moves it. In both, a wake is a flag set under a mutex and cleared when the
 * wait returns, so one that arrives early is kept, and several before one return count as one.
 * Fake alarms share a State with their clock and register a Waiter entry there, which AwaitSleeper
 * reads to learn who is asleep.
 */
#include "pkg/cron/clock.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>

#include "absl/time/clock.h"

namespace sc::cron {
namespace {

class RealAlarm final : public Alarm {
 public:
  void WaitUntil(absl::Time deadline) override {
    std::unique_lock<std::mutex> lock(mu_);
    // Loops because a wait may end spuriously or at the one-hour cap: a deadline 150 minutes off
    // takes at least three rounds. An infinite deadline never passes the time check, so it ends by
    // Wake alone.
    while (!woken_) {
      const absl::Time now = absl::Now();
      if (now >= deadline) break;
      // Waiting on the system clock follows changes of the wall time; the cap keeps the chrono
      // conversion in range for far-off deadlines.
      const absl::Time until = std::min(deadline, now + absl::Hours(1));
      cv_.wait_until(lock, absl::ToChronoTime(until));
    }
    woken_ = false;
  }

  void Wake() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      woken_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};

class RealClock final : public Clock {
 public:
  absl::Time Now() const override { return absl::Now(); }
  std::unique_ptr<Alarm> NewAlarm() override { return std::make_unique<RealAlarm>(); }
};

}  // namespace

std::shared_ptr<Clock> Clock::Real() {
  static const std::shared_ptr<Clock> kReal = std::make_shared<RealClock>();
  return kReal;
}

struct FakeClock::State {
  struct Waiter {
    bool waiting = false;
    bool woken = false;
    absl::Time deadline;
  };

  // One lock and one condition for the time and every alarm: fake clocks serve tests, where
  // simplicity beats contention.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  absl::Time now;
  std::list<Waiter> waiters;
};

namespace {

class FakeAlarm final : public Alarm {
 public:
  explicit FakeAlarm(std::shared_ptr<FakeClock::State> state) : state_(std::move(state)) {
    std::lock_guard<std::mutex> lock(state_->mu);
    // List iterators stay valid while other alarms are added and erased, so this one holds until
    // the destructor uses it.
    self_ = state_->waiters.emplace(state_->waiters.end());
  }

  ~FakeAlarm() override {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->waiters.erase(self_);
  }

  void WaitUntil(absl::Time deadline) override {
    std::unique_lock<std::mutex> lock(state_->mu);
    self_->waiting = true;
    self_->deadline = deadline;
    state_->cv.notify_all();  // a sleeper may be what AwaitSleeper waits for
    state_->cv.wait(lock, [&] { return self_->woken || state_->now >= deadline; });
    self_->waiting = false;
    self_->woken = false;
  }

  void Wake() override {
    std::lock_guard<std::mutex> lock(state_->mu);
    self_->woken = true;
    // All rather than one: other alarms and AwaitSleeper wait on the same condition, and a single
    // notification could go to a thread that has no use for it.
    state_->cv.notify_all();
  }

 private:
  std::shared_ptr<FakeClock::State> state_;
  std::list<FakeClock::State::Waiter>::iterator self_;
};

}  // namespace

FakeClock::FakeClock(absl::Time start) : state_(std::make_shared<State>()) { state_->now = start; }

FakeClock::~FakeClock() = default;

absl::Time FakeClock::Now() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->now;
}

std::unique_ptr<Alarm> FakeClock::NewAlarm() { return std::make_unique<FakeAlarm>(state_); }

void FakeClock::Advance(absl::Duration d) {
  if (d <= absl::ZeroDuration()) return;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->now += d;
  }
  state_->cv.notify_all();
}

bool FakeClock::AwaitSleeper(absl::Duration timeout) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  // Keeps the nanosecond conversion in range even for an infinite timeout.
  const absl::Duration span = std::clamp(timeout, absl::ZeroDuration(), absl::Hours(24 * 365));
  return state_->cv.wait_for(lock, absl::ToChronoNanoseconds(span), [&] {
    for (const State::Waiter& w : state_->waiters) {
      // An alarm that Advance has just made due keeps `waiting` set until its thread runs; the
      // deadline test stops it from counting as asleep.
      if (w.waiting && !w.woken && w.deadline > state_->now) return true;
    }
    return false;
  });
}

}  // namespace sc::cron
