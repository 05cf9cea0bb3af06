// The words records use for how a job is scheduled, what started a run and how a run or a job's
// last run went. Code decides with the enums; the records keep the words as text, because a
// stored job may hold a schedule type nobody here wrote (the scheduler refuses it by name) and
// a read followed by a write must keep it as it was.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sc::model {

// A job's `scheduleType`.
enum class ScheduleKind { kManual, kInterval, kCron };

// An execution's `triggerType`.
enum class TriggerKind { kSchedule, kManual };

// An execution's `status` (running, success, failed; skipped: a run its job's overlap policy
// kept from starting) and a job's `lastStatus` (idle, success, failed).
enum class RunStatus { kIdle, kRunning, kSuccess, kFailed, kSkipped };

// A job's `overlap`: what a new run does while another run of the job is going. An empty text
// stands for allow.
enum class OverlapPolicy { kAllow, kForbid, kReplace };

constexpr std::string_view Word(ScheduleKind k) {
  switch (k) {
    case ScheduleKind::kManual:
      return "manual";
    case ScheduleKind::kInterval:
      return "interval";
    case ScheduleKind::kCron:
      return "cron";
  }
  return "";
}

constexpr std::string_view Word(TriggerKind k) {
  switch (k) {
    case TriggerKind::kSchedule:
      return "schedule";
    case TriggerKind::kManual:
      return "manual";
  }
  return "";
}

constexpr std::string_view Word(RunStatus s) {
  switch (s) {
    case RunStatus::kIdle:
      return "idle";
    case RunStatus::kRunning:
      return "running";
    case RunStatus::kSuccess:
      return "success";
    case RunStatus::kFailed:
      return "failed";
    case RunStatus::kSkipped:
      return "skipped";
  }
  return "";
}

constexpr std::string_view Word(OverlapPolicy p) {
  switch (p) {
    case OverlapPolicy::kAllow:
      return "allow";
    case OverlapPolicy::kForbid:
      return "forbid";
    case OverlapPolicy::kReplace:
      return "replace";
  }
  return "";
}

// A run's summary: "manual execution succeeded", "scheduled execution failed", ...
std::string RunSummary(TriggerKind trigger, bool succeeded);
// The summary of a run that was not started: "manual execution skipped", ...
std::string SkippedSummary(TriggerKind trigger);

// The enum a stored word stands for; none for any other text (compared exactly, case and all).
std::optional<ScheduleKind> ParseScheduleKind(std::string_view word);
std::optional<TriggerKind> ParseTriggerKind(std::string_view word);
std::optional<RunStatus> ParseRunStatus(std::string_view word);

}  // namespace sc::model
