/*
 * Builds the alert settings from environment variables, starting from the defaults in
 * AlertSettings. A text that cannot be used does not fail the load: it leaves a line in
 * `warnings`, and the default stands or the optional rule stays off. The caller has to log those
 * lines.
 */
#include "internal/alerts/alert_settings.h"

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "pkg/config/config.h"

namespace sc::alerts {

namespace {

// The setting's duration; `fallback` for an unset one, and with a warning for a text that is
// not a duration of at least `least`.
absl::Duration DurationSetting(const char* key, absl::Duration fallback, absl::Duration least,
                               std::vector<std::string>& warnings) {
  const std::string text = config::Getenv(key, "");
  if (text.empty()) return fallback;
  absl::Duration d;
  // The text needs a unit, so "30s" parses and "30" does not. A value below `least` is treated
  // like a bad one: with a least of 100ms, "50ms" gives the fallback and a warning.
  if (!absl::ParseDuration(text, &d) || d < least) {
    warnings.push_back(
        absl::StrCat(key, " \"", text, "\" is not usable; using ", absl::FormatDuration(fallback)));
    return fallback;
  }
  return d;
}

// An optional rule's duration: none unless set to a positive duration (a warning otherwise).
std::optional<absl::Duration> OptionalDuration(const char* key,
                                               std::vector<std::string>& warnings) {
  const std::string text = config::Getenv(key, "");
  if (text.empty()) return std::nullopt;
  absl::Duration d;
  // Zero is refused too, since a rule is switched off by leaving it unset.
  if (!absl::ParseDuration(text, &d) || d <= absl::ZeroDuration()) {
    warnings.push_back(absl::StrCat(key, " \"", text, "\" is not usable; the rule stays off"));
    return std::nullopt;
  }
  return d;
}

}  // namespace

AlertSettings LoadAlertSettings() {
  // Each field's own default is passed as the fallback below, so the defaults live in one place,
  // the struct.
  AlertSettings s;
  s.rules.on_failure = config::GetenvBool("ALERTS_ON_FAILURE", s.rules.on_failure);
  s.rules.on_recovery = config::GetenvBool("ALERTS_ON_RECOVERY", s.rules.on_recovery);
  s.group_window =
      DurationSetting("ALERTS_GROUP_WINDOW", s.group_window, absl::ZeroDuration(), s.warnings);
  s.retry_first =
      DurationSetting("ALERTS_RETRY_FIRST", s.retry_first, absl::Milliseconds(100), s.warnings);
  s.claim_lease =
      DurationSetting("ALERTS_CLAIM_LEASE", s.claim_lease, absl::Seconds(1), s.warnings);
  s.evaluate_every =
      DurationSetting("ALERTS_EVALUATE_EVERY", s.evaluate_every, absl::Seconds(1), s.warnings);
  s.retention = DurationSetting("ALERTS_RETENTION", s.retention, absl::Hours(1), s.warnings);
  s.watch.longer_than = OptionalDuration("ALERTS_LONGER_THAN", s.warnings);
  s.watch.success_within = OptionalDuration("ALERTS_SUCCESS_WITHIN", s.warnings);
  if (const std::string text = config::Getenv("ALERTS_LONGER_THAN_USUAL", ""); !text.empty()) {
    double times = 0;
    // SimpleAtod also accepts "nan", which fails both comparisons and so ends in the warning;
    // "1.5" is taken and "0.5" is not.
    if (absl::SimpleAtod(text, &times) && times >= 1 && times <= 1000) {
      s.watch.longer_than_usual = times;
    } else {
      s.warnings.push_back(absl::StrCat("ALERTS_LONGER_THAN_USUAL \"", text,
                                        "\" is not a number from 1 to 1000; the rule stays off"));
    }
  }
  return s;
}

}  // namespace sc::alerts
