#include "internal/alerts/job_rules.h"

#include "absl/strings/str_cat.h"
#include "pkg/json/decode.h"

namespace sc::alerts {

Result<JobRules> ParseJobRules(const std::string& text, const OutcomeRules& defaults) {
  JobRules rules;
  rules.outcome = defaults;
  if (text.empty() || text == "null") return rules;
  std::string missed;
  json::ObjectDecoder d("alerts");
  d.Bool("onFailure", &rules.outcome.on_failure)
      .Bool("onRecovery", &rules.outcome.on_recovery)
      .String("missedAfter", &missed);
  if (Error err = d.Decode(text)) return err.Wrap("alerts");
  if (!missed.empty()) {
    absl::Duration after;
    if (!absl::ParseDuration(missed, &after) || after <= absl::ZeroDuration()) {
      return Error::New(
          absl::StrCat("alerts: missedAfter \"", missed, "\" is not a positive duration"));
    }
    rules.missed_after = after;
  }
  return rules;
}

}  // namespace sc::alerts
