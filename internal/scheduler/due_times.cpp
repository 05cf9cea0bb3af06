/*
 * Turns a job's schedule type and value text into its coming due times. NextDueTimesMarked does
 * the work: it picks the kind, then steps an interval from `now` or walks a cron schedule.
 * NextDueTimes calls it and keeps just the times, so both give the same times and the same errors.
 * No state is kept between calls.
 */
#include "internal/scheduler/due_times.h"

#include <memory>
#include <optional>

#include "internal/store/model/words.h"
#include "pkg/cron/schedule.h"
#include "pkg/timeutil/duration.h"

namespace sc::scheduler {

Result<IntervalValue> ReadInterval(std::string_view text) {
  Result<absl::Duration> every = timeutil::ParseDuration(text);
  if (!every.ok()) return every.error();
  // Zero and negative values pass through unraised, so that NextDueTimesMarked can refuse them and
  // quote them as read; "200ms" gives 1 s with `raised` set.
  if (*every > absl::ZeroDuration() && *every < kMinInterval)
    return IntervalValue{kMinInterval, true};
  return IntervalValue{*every, false};
}

Result<std::vector<DueTime>> NextDueTimesMarked(std::string_view type, std::string_view value,
                                                absl::Time now, int count,
                                                const std::optional<absl::TimeZone>& cron_zone) {
  const std::optional<model::ScheduleKind> kind = model::ParseScheduleKind(type);
  if (!kind) return Error::New("invalid scheduleType: must be manual, interval or cron");
  std::vector<DueTime> due;
  if (*kind == model::ScheduleKind::kManual) return due;
  if (*kind == model::ScheduleKind::kInterval) {
    Result<IntervalValue> interval = ReadInterval(value);
    if (!interval.ok()) return interval.error().Wrap("invalid scheduleValue");
    if (interval->every <= absl::ZeroDuration()) {
      return Error::Format("invalid scheduleValue: interval must be positive, got %s",
                           timeutil::FormatDuration(interval->every));
    }
    // Each time is a multiple added to `now`: "90s" at 10:00:00 gives 10:01:30, then 10:03:00. A
    // count of zero gives an empty list.
    for (int i = 1; i <= count; ++i) due.push_back(DueTime{now + interval->every * i});
    return due;
  }
  Result<std::shared_ptr<const cron::Schedule>> schedule =
      cron_zone ? cron::ParseSchedule(value, *cron_zone) : cron::ParseSchedule(value);
  if (!schedule.ok()) return schedule.error().Wrap("invalid scheduleValue");
  absl::Time t = now;
  for (int i = 0; i < count; ++i) {
    const absl::Time next = (*schedule)->Next(t);
    // InfiniteFuture means that no activation follows, so the list can be shorter than `count` and
    // still be a success.
    if (next == absl::InfiniteFuture()) break;
    // ChangeAt needs the time this step started from as well as the activation, so it must be
    // called before `t` moves on.
    due.push_back(DueTime{next, (*schedule)->ChangeAt(t, next)});
    t = next;
  }
  return due;
}

Result<std::vector<absl::Time>> NextDueTimes(std::string_view type, std::string_view value,
                                             absl::Time now, int count,
                                             const std::optional<absl::TimeZone>& cron_zone) {
  Result<std::vector<DueTime>> marked = NextDueTimesMarked(type, value, now, count, cron_zone);
  if (!marked.ok()) return marked.error();
  std::vector<absl::Time> due;
  due.reserve(marked->size());
  for (const DueTime& d : *marked) due.push_back(d.at);
  return due;
}

std::string_view ClockChangeWord(cron::ClockChange change) {
  switch (change) {
    case cron::ClockChange::kRepeated:
      return "repeated";
    case cron::ClockChange::kAfterSkipped:
      return "afterSkipped";
    case cron::ClockChange::kNone:
      break;
  }
  return "";
}

}  // namespace sc::scheduler
