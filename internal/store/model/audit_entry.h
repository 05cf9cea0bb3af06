// One entry of the audit trail: a change made through the api, a sign-in, a manual run or a stop,
// chained to the entry before it by that entry's hash.
#pragma once

#include <cstdint>
#include <string>

#include "absl/time/time.h"
#include "internal/store/model/object_id.h"

namespace sc::model {

struct AuditEntry {
  ObjectID id;
  // The entry's place in the trail: 1 for the first, one more for each later one.
  int64_t seq = 0;
  absl::Time at = absl::UnixEpoch();
  // Who: the signed-in account (its id as well), or the account name a sign-in gave.
  std::string account;
  std::string account_id;
  // What: "create", "update", "toggle", "delete", "change-password", "run", "stop", "sign-in",
  // "sign-in-failed", "sign-out".
  std::string action;
  // Which record: its collection and id (empty when the collection holds one record).
  std::string collection;
  std::string record_id;
  // The record as the api answers it (secrets masked) before and after, as JSON texts; empty
  // where there is none (a create has no before).
  std::string before;
  std::string after;
  // The client's address, and why a sign-in failed.
  std::string client;
  std::string reason;
  // The hash of the entry before (empty for the first), and this entry's own over its members.
  std::string prev_hash;
  std::string hash;
};

}  // namespace sc::model
