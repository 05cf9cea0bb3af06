// Time sources for the scheduler: the real clock and a fake one that tests move by hand.
//
// A `Clock` tells the time and hands out `Alarm`s, through which one thread sleeps until a time
// on that clock while any other thread may wake it early. With `FakeClock`, time stands still
// until `Advance` moves it, so schedules can be exercised over days without real waiting.
// Clocks are safe for concurrent use; an alarm serves one waiting thread at a time, while
// `Wake` may be called from any thread.
#pragma once

#include <memory>

#include "absl/time/time.h"

namespace sc::cron {

class Alarm {
 public:
  virtual ~Alarm() = default;

  // Blocks until the clock reads `deadline` or later, or until `Wake` has been called since the
  // previous return (a wake that comes before the call makes it return at once). Callers re-check
  // their own state after it returns. absl::InfiniteFuture() waits for a wake only.
  virtual void WaitUntil(absl::Time deadline) = 0;

  // Makes the current wait, or the next one, return.
  virtual void Wake() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;

  [[nodiscard]] virtual absl::Time Now() const = 0;
  [[nodiscard]] virtual std::unique_ptr<Alarm> NewAlarm() = 0;

  // The process's wall clock (absl::Now()); one shared instance.
  [[nodiscard]] static std::shared_ptr<Clock> Real();
};

// A clock that moves only when told to. Alarms made by it may outlive it.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(absl::Time start);
  ~FakeClock() override;

  [[nodiscard]] absl::Time Now() const override;
  [[nodiscard]] std::unique_ptr<Alarm> NewAlarm() override;

  // Moves the time forward by `d` (negative values are ignored) and wakes alarms that are due.
  void Advance(absl::Duration d);

  // For tests: blocks until some alarm of this clock is waiting for a time still ahead with no
  // wake pending (its owner has handled everything due up to now and gone back to sleep), or
  // until `timeout` of real time passes. Returns whether that happened.
  [[nodiscard]] bool AwaitSleeper(absl::Duration timeout = absl::Seconds(10)) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace sc::cron
