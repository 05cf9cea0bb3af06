// The settings of alerts, read once at start from the environment (after the .env files):
//
//   ALERTS_ON_FAILURE    true   a failed run (a timeout, a stop, an error) raises an alert
//   ALERTS_ON_RECOVERY   true   a job's first success after a failure raises an alert
//   ALERTS_GROUP_WINDOW  10m    alerts of one job and kind within this long of the last one sent
//                               go out as one that says how many; 0: each alone
//   ALERTS_RETRY_FIRST   30s    the wait after a failed send, doubled for each later one
//   ALERTS_CLAIM_LEASE   2m     how long an instance holds an alert it sends; past it another
//                               instance takes it (the instance may have died)
//   ALERTS_EVALUATE_EVERY 30s   how often the api looks for jobs that missed their runs, runs
//                               going too long and jobs without a success
//   ALERTS_LONGER_THAN   (off)  a run still going this long raises `long_running`
//   ALERTS_LONGER_THAN_USUAL (off) a run still going this many times its job's usual duration
//                               (at least 1) raises `long_running`
//   ALERTS_SUCCESS_WITHIN (off) a job with no successful run within this long raises `no_success`
//   ALERTS_RETENTION     720h   finished alerts queued longer ago are deleted
//
// Pure apart from reading the environment; safe for concurrent use.
#pragma once

#include <string>
#include <vector>

#include "absl/time/time.h"
#include "internal/alerts/job_rules.h"
#include "internal/alerts/rules.h"

namespace sc::alerts {

struct AlertSettings {
  OutcomeRules rules;
  // Each job's default for the rules watched from the records; the job's `alerts` overrides it.
  WatchRules watch;
  absl::Duration group_window = absl::Minutes(10);
  absl::Duration retry_first = absl::Seconds(30);
  absl::Duration claim_lease = absl::Minutes(2);
  absl::Duration evaluate_every = absl::Seconds(30);
  absl::Duration retention = absl::Hours(720);
  // One line for each text that was not usable (the default stands).
  std::vector<std::string> warnings;
};

AlertSettings LoadAlertSettings();

}  // namespace sc::alerts
