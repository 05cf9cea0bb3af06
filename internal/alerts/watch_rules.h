// The alerts the api raises from the records alone, pure functions of what it read: a run still
// going past its job's bound (`long_running`, once per run) and a job without a successful run
// within its window (`no_success`, once per silence).
#pragma once

#include <optional>
#include <vector>

#include "absl/time/time.h"
#include "internal/alerts/job_rules.h"
#include "internal/store/model/alert.h"
#include "internal/store/model/job_config.h"
#include "internal/store/model/job_execution.h"

namespace sc::alerts {

inline constexpr const char* kAlertLongRunning = "long_running";
inline constexpr const char* kAlertNoSuccess = "no_success";

// A job's usual duration is the median of its last kUsualOf successful runs; with fewer than
// kUsualLeast of them it has none yet (one quick first run says little).
inline constexpr int kUsualOf = 10;
inline constexpr int kUsualLeast = 3;

// The median duration of `successes` (each its finish less its start, or its recorded duration
// when a time is missing); none for fewer than kUsualLeast.
std::optional<absl::Duration> UsualDuration(const std::vector<model::JobExecution>& successes);

// The alert of `run` (still going) of `job` at `now`: when it has been going longer than
// `rules.longer_than`, or longer than `rules.longer_than_usual` times `usual` (the job's usual
// duration, if it has one). None while it is within both.
std::optional<model::AlertEntry> LongRunningAlert(const WatchRules& rules,
                                                  const model::JobConfig& job,
                                                  const model::JobExecution& run,
                                                  std::optional<absl::Duration> usual,
                                                  absl::Time now);

// The alert of enabled `job` at `now` when no run of it succeeded within `rules.success_within`
// of the later of the job's schedule start (its creation or enabling) and `last_success` (when
// its newest successful run finished). Its key names the job and that start, so that one silence
// raises it once.
std::optional<model::AlertEntry> NoSuccessAlert(const WatchRules& rules,
                                                const model::JobConfig& job,
                                                std::optional<absl::Time> last_success,
                                                absl::Time now);

}  // namespace sc::alerts
