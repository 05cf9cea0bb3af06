// Which due time of a job was missed while no worker ran: the one a worker runs once at its
// start when the job asks for it (`catchUp`). A pure function.
#pragma once

#include <optional>
#include <string_view>

#include "absl/time/time.h"
#include "pkg/errors/errors.h"

namespace sc::scheduler {

struct MissedRunQuery {
  std::string_view type;   // the job's schedule type
  std::string_view value;  // and value
  // The job's last run: due times after it were missed. None: nothing is known to be missed.
  std::optional<absl::Time> since;
  absl::Time now;
  // Only a due time at most this long before `now` is run.
  absl::Duration window;
  // Set: interval due times (and "@every") lie on anchor + k * interval, as a cluster's do;
  // none: every interval after `since`, as a lone worker's did.
  std::optional<absl::Time> anchor;
  std::optional<absl::TimeZone> cron_zone;  // of expressions that name none; none: local
};

// The last due time after `since` and at most `now`, when it lies within `window` of `now`;
// none otherwise and for manual jobs. Fails on a schedule the worker cannot read, with the
// texts of ReadInterval and cron::ParseSchedule.
[[nodiscard]] Result<std::optional<absl::Time>> LastMissedDue(const MissedRunQuery& q);

}  // namespace sc::scheduler
