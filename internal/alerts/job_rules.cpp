/*
 * Turns a job's `alerts` text into a JobRules by laying the job's own members over the global
 * defaults. ParseJobRules starts from copies of the defaults, lets the decoder write the two
 * booleans straight into them, and collects the other members as text to be checked one at a time.
 * ReadDuration does that check for the duration members, and the first bad member ends the parse
 * with an error.
 */
#include "internal/alerts/job_rules.h"

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "pkg/json/decode.h"

namespace sc::alerts {

namespace {

// A duration member's text: none when absent, the duration when positive, and, when
// `zero_is_off`, none for zero (the job turns a global default off).
Error ReadDuration(const char* name, const std::string& text, bool zero_is_off,
                   std::optional<absl::Duration>* out) {
  absl::Duration d;
  const bool parsed = absl::ParseDuration(text, &d);
  // Zero has to be caught before the check below, which would refuse it: "0" clears `longerThan`,
  // while for `missedAfter` it falls through and is an error, as "-5m" is for both.
  if (parsed && d == absl::ZeroDuration() && zero_is_off) {
    out->reset();
    return Error();
  }
  if (!parsed || d <= absl::ZeroDuration()) {
    return Error::New(absl::StrCat("alerts: ", name, " \"", text, "\" is not a positive duration"));
  }
  *out = d;
  return Error();
}

}  // namespace

Result<JobRules> ParseJobRules(const std::string& text, const OutcomeRules& defaults,
                               const WatchRules& watch_defaults) {
  JobRules rules;
  rules.outcome = defaults;
  rules.watch = watch_defaults;
  if (text.empty() || text == "null") return rules;
  std::string missed, longer, within, usual;
  bool has_longer = false, has_within = false;
  json::ObjectDecoder d("alerts");
  d.Bool("onFailure", &rules.outcome.on_failure)
      .Bool("onRecovery", &rules.outcome.on_recovery)
      .String("missedAfter", &missed)
      .String("longerThan", &longer, &has_longer)
      .Raw("longerThanUsual", &usual)
      .String("successWithin", &within, &has_within);
  if (Error err = d.Decode(text)) return err.Wrap("alerts");
  if (!missed.empty()) {
    // No global default exists for this rule, so there is nothing for zero to turn off.
    if (Error err = ReadDuration("missedAfter", missed, false, &rules.missed_after)) return err;
  }
  // A member present as null keeps the default, as one left out does.
  if (has_longer && !longer.empty()) {
    if (Error err = ReadDuration("longerThan", longer, true, &rules.watch.longer_than)) return err;
  }
  if (has_within && !within.empty()) {
    if (Error err = ReadDuration("successWithin", within, true, &rules.watch.success_within)) {
      return err;
    }
  }
  if (!usual.empty() && usual != "null") {
    double times = 0;
    // Zero passes as the off value: 0.5 and 1001 are refused, 3 is stored, 0 clears the default
    // below.
    if (!absl::SimpleAtod(usual, &times) || (times != 0 && (times < 1 || times > 1000))) {
      return Error::New(absl::StrCat("alerts: longerThanUsual ", usual,
                                     " is not a number from 1 to 1000 (or 0 for off)"));
    }
    if (times == 0) {
      rules.watch.longer_than_usual.reset();
    } else {
      rules.watch.longer_than_usual = times;
    }
  }
  return rules;
}

}  // namespace sc::alerts
