#include "internal/alerts/rules.h"

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "internal/store/model/words.h"

namespace sc::alerts {

std::string FailureKind(const std::string& error_message) {
  // The recorded run words these two itself, before any handler's text.
  if (error_message.starts_with("run timed out")) return model::kAlertRunTimedOut;
  if (error_message.starts_with("run stopped")) return model::kAlertRunStopped;
  return model::kAlertRunFailed;
}

std::string EventKey(const model::JobExecution& exec, const std::string& kind) {
  // A run fails once, whatever it is told as: a failure written before its outcome ("timed out")
  // and the marking of the same run after its runner died ("failed") are one event, so that the
  // second write is a no-op instead of a second alert.
  const bool failure = kind == model::kAlertRunFailed || kind == model::kAlertRunTimedOut ||
                       kind == model::kAlertRunStopped;
  return absl::StrCat(exec.id.Hex(), ":", failure ? std::string(model::kAlertRunFailed) : kind);
}

std::optional<model::AlertEntry> OutcomeAlert(const OutcomeRules& rules,
                                              const model::JobExecution& exec,
                                              const model::JobConfig& job,
                                              const std::string& previous_status, absl::Time now) {
  model::AlertEntry entry;
  const std::string who = absl::StrCat("job \"", job.name, "\"");
  if (exec.status == model::Word(model::RunStatus::kFailed)) {
    if (!rules.on_failure) return std::nullopt;
    entry.kind = FailureKind(exec.error_message);
    const char* what = entry.kind == model::kAlertRunTimedOut  ? "timed out"
                       : entry.kind == model::kAlertRunStopped ? "was stopped"
                                                               : "failed";
    entry.text =
        absl::StrCat("a ", exec.trigger_type, " run of ", who, " ", what, ": ", exec.error_message);
  } else if (exec.status == model::Word(model::RunStatus::kSuccess) &&
             previous_status == model::Word(model::RunStatus::kFailed)) {
    if (!rules.on_recovery) return std::nullopt;
    entry.kind = model::kAlertJobRecovered;
    entry.text =
        absl::StrCat(who, " recovered: a ", exec.trigger_type, " run succeeded after a failure");
  } else {
    return std::nullopt;
  }
  entry.key = EventKey(exec, entry.kind);
  entry.job_config_id = job.id;
  entry.job_name = job.name;
  entry.execution_id = exec.id;
  entry.created_at = now;
  entry.next_attempt_at = now;
  return entry;
}

}  // namespace sc::alerts
