/*
 * Builds alert entries from records the caller has already read, with no clock or store access of
 * its own, so the same inputs give the same entry. The median from UsualDuration is meant to be
 * passed to LongRunningAlert as `usual`, while NoSuccessAlert works from the job's dates alone.
 * Both alert functions start from EntryOf and then add a key that stays the same for as long as
 * the condition lasts, which lets a repeated check be recognised as the same event.
 */
#include "internal/alerts/watch_rules.h"

#include <algorithm>
#include <string>

#include "absl/strings/str_cat.h"
#include "pkg/timeutil/duration.h"

namespace sc::alerts {

namespace {

// Whole seconds read better in an alert than the store's milliseconds.
std::string Said(absl::Duration d) {
  // Truncation drops the fraction instead of rounding: 61 minutes and 0.9 seconds reads as 1h1m0s.
  return timeutil::FormatDuration(absl::Trunc(d, absl::Seconds(1)));
}

std::string RFC3339(absl::Time t) {
  return absl::FormatTime("%Y-%m-%dT%H:%M:%SZ", t, absl::UTCTimeZone());
}

// Fills only what both alerts share. The caller must still set the key and the text, and the
// execution id where a run is concerned.
model::AlertEntry EntryOf(const model::JobConfig& job, const char* kind, absl::Time now) {
  model::AlertEntry entry;
  entry.kind = kind;
  entry.job_config_id = job.id;
  entry.job_name = job.name;
  entry.created_at = entry.next_attempt_at = now;
  return entry;
}

}  // namespace

std::optional<absl::Duration> UsualDuration(const std::vector<model::JobExecution>& successes) {
  if (static_cast<int>(successes.size()) < kUsualLeast) return std::nullopt;
  std::vector<absl::Duration> took;
  took.reserve(successes.size());
  for (const model::JobExecution& e : successes) {
    took.push_back(e.started_at && e.finished_at ? *e.finished_at - *e.started_at
                                                 : absl::Milliseconds(e.duration_ms));
  }
  std::sort(took.begin(), took.end());
  // The size check above guarantees at least three entries, so `mid - 1` is valid. For 10, 20, 40
  // and 3600 seconds `mid` is 2 and the result is (20 + 40) / 2 = 30 seconds.
  const size_t mid = took.size() / 2;
  return took.size() % 2 == 1 ? took[mid] : (took[mid - 1] + took[mid]) / 2;
}

std::optional<model::AlertEntry> LongRunningAlert(const WatchRules& rules,
                                                  const model::JobConfig& job,
                                                  const model::JobExecution& run,
                                                  std::optional<absl::Duration> usual,
                                                  absl::Time now) {
  // A run with no recorded start is measured from its creation.
  const absl::Duration going = now - run.started_at.value_or(run.created_at);
  std::string past;
  // The fixed bound is tested first, so its wording is used when both bounds are passed. Both
  // comparisons are strict: a run exactly at its bound raises nothing.
  if (rules.longer_than && going > *rules.longer_than) {
    past = absl::StrCat("longer than ", Said(*rules.longer_than));
  } else if (rules.longer_than_usual && usual && *usual > absl::ZeroDuration() &&
             going > *usual * *rules.longer_than_usual) {
    past = absl::StrCat(*rules.longer_than_usual, " times its usual ", Said(*usual));
  } else {
    return std::nullopt;
  }
  model::AlertEntry entry = EntryOf(job, kAlertLongRunning, now);
  entry.key = absl::StrCat(run.id.Hex(), ":", kAlertLongRunning);
  entry.execution_id = run.id;
  entry.text =
      absl::StrCat("a run of job \"", job.name, "\" has been going for ", Said(going), ", ", past);
  return entry;
}

std::optional<model::AlertEntry> NoSuccessAlert(const WatchRules& rules,
                                                const model::JobConfig& job,
                                                std::optional<absl::Time> last_success,
                                                absl::Time now) {
  if (!rules.success_within || !job.enabled) return std::nullopt;
  absl::Time since = job.schedule_since.value_or(job.created_at);
  if (last_success && *last_success > since) since = *last_success;
  // Unlike the run bounds, this one is inclusive: with a 24 hour window the alert is due at
  // exactly `since` plus 24 hours.
  if (now < since + *rules.success_within) return std::nullopt;
  model::AlertEntry entry = EntryOf(job, kAlertNoSuccess, now);
  // A newer success or a later schedule start moves `since`, which gives the next silence a key of
  // its own.
  entry.key = absl::StrCat(job.id.Hex(), ":", kAlertNoSuccess, ":", absl::ToUnixMillis(since));
  // A success from before the schedule start leaves `since` at that start, so the text then says
  // "none since" instead of naming a finish time.
  entry.text = absl::StrCat(
      "job \"", job.name, "\" has had no successful run within ", Said(*rules.success_within), ": ",
      last_success && *last_success >= since ? "the last one finished at " : "none since ",
      RFC3339(since));
  return entry;
}

}  // namespace sc::alerts
