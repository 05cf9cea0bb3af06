/*
 * Finds the latest due time in (lower, now], where lower is the later of the last run and the
 * start of the window. LastMissedDue reads the schedule and sends it one of two ways: fixed steps,
 * from intervals and "@every" alike, are solved by one division, while other cron schedules are
 * searched backwards from `now`.
 */
#include "internal/scheduler/missed_runs.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include "internal/scheduler/due_times.h"
#include "internal/store/model/words.h"
#include "pkg/cron/schedule.h"

namespace sc::scheduler {
namespace {

// Dense cron schedules are walked activation by activation; this bounds the walk.
constexpr int kMaxActivations = 100000;

std::optional<absl::Time> LastOnGrid(absl::Time anchor, absl::Duration every, absl::Time lower,
                                     absl::Time now) {
  // ReadInterval lets zero and negative values through, so they are stopped here before the
  // division; the outcome is none, not an error.
  if (every <= absl::ZeroDuration() || now < anchor) return std::nullopt;
  absl::Duration rest;
  // Anchor 07:32:30, 1 h steps and now 10:02:30 give 2 whole steps, so 09:32:30.
  const int64_t steps = absl::IDivDuration(now - anchor, every, &rest);
  const absl::Time last = anchor + every * steps;
  if (last <= lower) return std::nullopt;
  return last;
}

// The last activation in (lower, now]: looks back over ever longer spans from `now`, so that a
// schedule that fires often is walked over a short span only.
std::optional<absl::Time> LastActivation(const cron::Schedule& schedule, absl::Time lower,
                                         absl::Time now) {
  // The span doubles until an activation falls in it or `start` reaches `lower`. For 09:30 seen
  // from 10:02:30, 1950 s back, 1024 s finds nothing and 2048 s does.
  for (absl::Duration span = absl::Seconds(1);; span *= 2) {
    const absl::Time start = std::max(lower, now - span);
    absl::Time t = schedule.Next(start);
    if (t <= now) {
      for (int i = 0; i < kMaxActivations; ++i) {
        const absl::Time next = schedule.Next(t);
        if (next > now) break;
        t = next;
      }
      return t;
    }
    if (start == lower) return std::nullopt;
  }
}

}  // namespace

Result<std::optional<absl::Time>> LastMissedDue(const MissedRunQuery& q) {
  if (!q.since || *q.since >= q.now) return std::optional<absl::Time>();
  const absl::Time lower = std::max(*q.since, q.now - q.window);
  const std::optional<model::ScheduleKind> kind = model::ParseScheduleKind(q.type);
  if (kind == model::ScheduleKind::kManual) return std::optional<absl::Time>();
  if (kind == model::ScheduleKind::kInterval) {
    Result<IntervalValue> every = ReadInterval(q.value);
    if (!every.ok()) return every.error();
    // Without an anchor the grid starts at the last run; `lower` is never before that, so the run
    // itself is not returned as missed.
    return LastOnGrid(q.anchor.value_or(*q.since), every->every, lower, q.now);
  }
  // A type that did not parse is an empty optional, unequal to every kind, and so ends up here.
  if (kind != model::ScheduleKind::kCron) {
    return Error::Format("unsupported schedule type %s", std::string(q.type));
  }
  Result<std::shared_ptr<const cron::Schedule>> schedule =
      q.cron_zone ? cron::ParseSchedule(q.value, *q.cron_zone) : cron::ParseSchedule(q.value);
  if (!schedule.ok()) return schedule.error();
  if (const std::optional<absl::Duration> delay = (*schedule)->FixedDelay()) {
    return LastOnGrid(q.anchor.value_or(*q.since), *delay, lower, q.now);
  }
  return LastActivation(**schedule, lower, q.now);
}

}  // namespace sc::scheduler
