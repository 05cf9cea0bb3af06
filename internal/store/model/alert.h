// The records of alerts: the channels they go to and the outbox entries they wait in until every
// channel has them. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "internal/store/model/object_id.h"

namespace sc::model {

// Where alerts go: a web hook (`kind` "webhook": `url`, signed with `secret`) or mail over SMTP
// (`kind` "mail": `url` smtp:// or smtps://, `username` and `secret` the login, `mail_from`,
// `mail_to` a comma-separated list).
struct AlertChannel {
  ObjectID id;  // zero until stored
  std::string name;
  std::string kind;
  std::string url;
  std::string secret;  // never shown: answers and logs carry a mask
  std::string username;
  std::string mail_from;
  std::string mail_to;
  // Mail only: refuse to send unless the server upgrades the connection with STARTTLS.
  bool require_tls = false;
  bool enabled = true;
  absl::Time created_at = absl::UnixEpoch();
  absl::Time updated_at = absl::UnixEpoch();
};

// The kinds of alert about a run's outcome, as their entries and bodies name them.
inline constexpr const char* kAlertRunFailed = "run_failed";
inline constexpr const char* kAlertRunTimedOut = "run_timed_out";
inline constexpr const char* kAlertRunStopped = "run_stopped";
inline constexpr const char* kAlertJobRecovered = "job_recovered";

// The state of an outbox entry.
inline constexpr const char* kAlertPending = "pending";
inline constexpr const char* kAlertSent = "sent";
inline constexpr const char* kAlertGaveUp = "gave_up";
inline constexpr const char* kAlertGrouped = "grouped";

// One alert in the outbox. Its key names the event ("<execution id>:<kind>"), so that a second
// write of the same event finds it stored.
struct AlertEntry {
  std::string key;
  std::string kind;
  ObjectID job_config_id;
  std::string job_name;
  ObjectID execution_id;  // zero for alerts about no run
  std::string text;       // one line for people
  std::string status = kAlertPending;
  absl::Time created_at = absl::UnixEpoch();
  // When a deliverer may take it next: its creation, the end of a lease or of a back-off.
  absl::Time next_attempt_at = absl::UnixEpoch();
  // The token of the claim that holds it (each claim draws a new one), so that a deliverer whose
  // lease ran out cannot finish an entry another one holds now.
  std::string claim;
  int64_t attempts = 0;
  // The channels that have it; a retry sends only to the others.
  std::vector<std::string> delivered_to;
  // Alerts of the same job and kind that were folded into this one, itself counted.
  int64_t count = 1;
  std::optional<absl::Time> finished_at;
  std::string last_error;
};

// One try of one entry on one channel, as the entry's history keeps it.
struct AlertAttempt {
  absl::Time at = absl::UnixEpoch();
  std::string channel_id;
  std::string channel_kind;
  bool ok = false;
  std::string answer;  // what the peer said (status line and a bounded part of the body)
  std::string error;   // why nothing usable came back
};

}  // namespace sc::model
