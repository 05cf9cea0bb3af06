// The zone in which a worker reads the cron expressions that name none (CRON_TIMEZONE, else the
// process's local zone), and the check that keeps the workers of a cluster on one zone.
//
// Every worker publishes the name of its zone in its heartbeat. A worker that joins a cluster
// compares its zone with those of the live workers before it registers any job, and refuses to
// start on a difference: workers that read "0 3 * * *" in different zones would fire the job at
// different instants, and the claims of the runs (by job and due time) would not keep them apart.
// Zones compare by their rules (their UTC offsets over the coming 400 days), not by name, so
// "UTC" and "Etc/UTC" are one zone. The name published must therefore mean the same rules on
// another host: never "localtime", which each host reads as its own zone.
//
// Pure functions apart from CronZoneFor, which reads the process's environment and the system's
// zone files; all are safe for concurrent use.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "internal/store/model/instance.h"
#include "pkg/errors/errors.h"

namespace sc::mongo {
// An instance's heartbeat document (internal/store/mongo/worker_registry_store.h).
using RunnerRecord = model::InstanceRecord;
}  // namespace sc::mongo

namespace sc::scheduler {

// How far ahead two zones must agree to count as one.
inline constexpr absl::Duration kZoneCompareSpan = absl::Hours(24 * 400);

// A worker's cron zone and the name it publishes for it.
struct CronZone {
  absl::TimeZone zone;
  // A name that loads as the same rules anywhere; empty when the local zone has none (see
  // PortableZoneName).
  std::string name;
};

// The cron zone of the CRON_TIMEZONE setting: an IANA name, loaded and checked as cron's "TZ="
// prefixes are; empty (or "Local"): the process's local zone under its PortableZoneName. Fails
// with `unknown time zone "<name>"`.
Result<CronZone> CronZoneFor(const std::string& setting);

// What names the local zone may have, as found on this host.
struct LocalZoneFacts {
  std::string name;           // the zone loader's name of it: TZ, or the file it read
  std::string link_target;    // when `name` is the path of a link: where the link points
  std::string timezone_file;  // the name in /etc/timezone, where the system keeps one
};

// A name for `local` that another host loads as the same rules, from the first of: `facts.name`
// when it is an IANA name; the part after "zoneinfo/" of `facts.name` or of `facts.link_target`;
// `facts.timezone_file`; each taken only when it loads here as the same rules as `local` from
// `now`. Failing those, a zone with one offset all through the compared span is named
// "Fixed/UTC+hh:mm:ss" (the zone loader's own name for it). Empty when none of these applies.
std::string PortableZoneName(absl::TimeZone local, const LocalZoneFacts& facts, absl::Time now);

// The zone of a name another worker published; fails for a name that does not load here and
// for a name that would mean this host's own zone ("Local", "localtime").
Result<absl::TimeZone> LoadPublishedZone(const std::string& name);

// Whether `a` and `b` have the same UTC offset at every hour of `span` from `from` and around
// every change of offset of either within it.
bool SameZoneRules(absl::TimeZone a, absl::TimeZone b, absl::Time from,
                   absl::Duration span = kZoneCompareSpan);

// A live worker whose cron zone is not this worker's.
struct ZoneConflict {
  std::string worker;       // its name (its id when it has none)
  std::string zone;         // the name it published
  bool unreadable = false;  // the name does not load here, so the rules cannot be compared
};

// The first live worker among `records` (kind "worker", not swept, its heartbeat at most its
// staleAfter before `now`, not a start of this worker's name `self`) whose published zone does not
// have the rules of `own` from `now`, or does not load here. Records without a zone (written by
// versions that published none) are accepted. None when every live worker agrees.
std::optional<ZoneConflict> FindZoneConflict(absl::TimeZone own, const std::string& self,
                                             const std::vector<mongo::RunnerRecord>& records,
                                             absl::Time now);

}  // namespace sc::scheduler
