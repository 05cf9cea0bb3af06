/*
 * Layers a changeable offset over a base clock: reading the time adds it, waiting subtracts it
 * from the deadline. The clock and its alarms share the offset and a list of base alarms, through
 * which SetOffset wakes the live ones.
 */
#include "pkg/cron/offset_clock.h"

#include <algorithm>
#include <utility>

namespace sc::cron {

struct OffsetClock::Shared {
  mutable std::mutex mu;
  absl::Duration offset;       // guarded by mu
  std::vector<Alarm*> alarms;  // guarded by mu: the base alarms of live alarms
};

namespace {

class OffsetAlarm final : public Alarm {
 public:
  OffsetAlarm(std::shared_ptr<OffsetClock::Shared> shared, std::unique_ptr<Alarm> base)
      : shared_(std::move(shared)), base_(std::move(base)) {
    std::lock_guard<std::mutex> lock(shared_->mu);
    shared_->alarms.push_back(base_.get());
  }
  ~OffsetAlarm() override {
    // SetOffset holds this lock while it wakes alarms, and base_ is destroyed only after this
    // body, so the list never holds a dangling pointer.
    std::lock_guard<std::mutex> lock(shared_->mu);
    auto& alarms = shared_->alarms;
    alarms.erase(std::remove(alarms.begin(), alarms.end(), base_.get()), alarms.end());
  }
  OffsetAlarm(const OffsetAlarm&) = delete;
  OffsetAlarm& operator=(const OffsetAlarm&) = delete;

  void WaitUntil(absl::Time deadline) override {
    absl::Duration offset;
    {
      // Released before the wait, or SetOffset would block for as long as the alarm sleeps. A
      // change that lands between this copy and the wait leaves a wake pending on the base alarm,
      // so the wait returns at once instead of using the old offset.
      std::lock_guard<std::mutex> lock(shared_->mu);
      offset = shared_->offset;
    }
    // Infinite deadlines stay infinite under any offset.
    base_->WaitUntil(deadline - offset);
  }

  void Wake() override { base_->Wake(); }

 private:
  std::shared_ptr<OffsetClock::Shared> shared_;
  std::unique_ptr<Alarm> base_;
};

}  // namespace

OffsetClock::OffsetClock(std::shared_ptr<Clock> base)
    : base_(base ? std::move(base) : Clock::Real()), shared_(std::make_shared<Shared>()) {}

absl::Time OffsetClock::Now() const { return base_->Now() + offset(); }

std::unique_ptr<Alarm> OffsetClock::NewAlarm() {
  return std::make_unique<OffsetAlarm>(shared_, base_->NewAlarm());
}

absl::Duration OffsetClock::offset() const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->offset;
}

void OffsetClock::SetOffset(absl::Duration offset) {
  std::lock_guard<std::mutex> lock(shared_->mu);
  if (offset == shared_->offset) return;
  shared_->offset = offset;
  // Under the lock, so that no alarm goes away meanwhile; waking only sets a flag.
  for (Alarm* a : shared_->alarms) a->Wake();
}

}  // namespace sc::cron
