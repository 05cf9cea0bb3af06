/*
 * Builds the summary texts of runs and turns stored words back into enums.
 */
#include "internal/store/model/words.h"

#include <initializer_list>

namespace sc::model {
namespace {

// Finds the enumerator by comparing against Word, so the spelling is kept in one place. The caller
// supplies the candidates: a new enumerator also has to be added to the list in its Parse
// function, or its word gives none.
template <typename E>
std::optional<E> Parse(std::string_view word, std::initializer_list<E> all) {
  for (E e : all) {
    if (Word(e) == word) return e;
  }
  return std::nullopt;
}

}  // namespace

std::string RunSummary(TriggerKind trigger, bool succeeded) {
  std::string s = trigger == TriggerKind::kManual ? "manual" : "scheduled";
  s += succeeded ? " execution succeeded" : " execution failed";
  return s;
}

std::string SkippedSummary(TriggerKind trigger) {
  // A trigger other than kManual counts as scheduled, as in RunSummary.
  return trigger == TriggerKind::kManual ? "manual execution skipped"
                                         : "scheduled execution skipped";
}

std::optional<ScheduleKind> ParseScheduleKind(std::string_view word) {
  return Parse(word, {ScheduleKind::kManual, ScheduleKind::kInterval, ScheduleKind::kCron});
}

std::optional<TriggerKind> ParseTriggerKind(std::string_view word) {
  return Parse(word, {TriggerKind::kSchedule, TriggerKind::kManual});
}

std::optional<RunStatus> ParseRunStatus(std::string_view word) {
  return Parse(word, {RunStatus::kIdle, RunStatus::kRunning, RunStatus::kSuccess,
                      RunStatus::kFailed, RunStatus::kSkipped});
}

}  // namespace sc::model
