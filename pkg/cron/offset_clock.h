// A clock that reads another clock plus an offset that may change while it runs: a process's own
// clock set to another's time, such as the database server's, as learned at each heartbeat.
//
// Alarms of it wait on the underlying clock for the deadline less the offset; a change of the
// offset wakes them, so that their owners, who re-check their own state after every return, wait
// again for the deadline as it now falls. Safe for concurrent use.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "absl/time/time.h"
#include "pkg/cron/clock.h"

namespace sc::cron {

class OffsetClock final : public Clock {
 public:
  // `base` null: the real clock.
  explicit OffsetClock(std::shared_ptr<Clock> base = nullptr);

  [[nodiscard]] absl::Time Now() const override;
  [[nodiscard]] std::unique_ptr<Alarm> NewAlarm() override;

  // What is added to the underlying clock's time; zero at first.
  [[nodiscard]] absl::Duration offset() const;
  // Sets the offset and wakes the alarms waiting meanwhile when it changed.
  void SetOffset(absl::Duration offset);

  struct Shared;

 private:
  std::shared_ptr<Clock> base_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace sc::cron
