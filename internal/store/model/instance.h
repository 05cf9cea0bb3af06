// One running (or stopped) program instance as its heartbeat document in `worker_registry` holds
// it: per start of a worker or an api.
#pragma once

#include <cstdint>
#include <string>

#include "absl/time/time.h"

namespace sc::model {

struct InstanceRecord {
  std::string id;    // _id: the instance's runner id, "<name>@<start id>"
  std::string name;  // WORKER_ID or API_ID, by default host name and process id
  std::string kind;  // "worker" or "api"
  std::string host;
  int64_t pid = 0;
  absl::Time started_at = absl::UnixEpoch();
  // Stamped by the database server at each beat.
  absl::Time heartbeat_at = absl::UnixEpoch();
  // How old its heartbeat may get while it still lives.
  absl::Duration stale_after = absl::ZeroDuration();
  bool swept = false;  // its cut-off runs have been marked failed
  // A worker's: the IANA name of the zone in which it reads cron expressions that name none;
  // empty for an api, and in the documents of versions that did not publish it.
  std::string zone;
};

}  // namespace sc::model
