// The narrow interfaces over the collections of alerts: `alert_outbox`, where each alert waits
// until every channel has it, and `alert_channels`, where it goes.
//
// Implementations (mongo::AlertOutboxStore, mongo::AlertChannelStore) are safe for concurrent
// use. A lookup by id answers none, without an error, when nothing has the id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "internal/store/model/alert.h"
#include "internal/store/model/object_id.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"

namespace sc::store {

// What writes an alert into the outbox (a run's outcome, a rule's evaluation).
class AlertEnqueuer {
 public:
  virtual ~AlertEnqueuer() = default;
  // Stores `entry` unless an entry with its key is stored: true when this call stored it. A
  // second write of the same event (an outcome written again after a lost reply or a restart) is
  // therefore a no-op.
  virtual Result<bool> Enqueue(const Context& ctx, const model::AlertEntry& entry) const = 0;
};

// What a deliverer does with the outbox.
class AlertOutbox : public virtual AlertEnqueuer {
 public:
  // Takes one pending entry due at `now` for `lease`: it becomes due again at `now + lease`
  // (so that the entry of a deliverer that died is taken by another) under a new claim token.
  // None when nothing is due.
  virtual Result<std::optional<model::AlertEntry>> Claim(const Context& ctx, absl::Time now,
                                                         absl::Duration lease) const = 0;
  // Writes `entry`'s state (status, next attempt, delivered channels, count, error, finish) and
  // appends `attempts` to its history, while `entry.claim` still holds it; releases the claim.
  // False when another claim holds it now (nothing written).
  virtual Result<bool> Finish(const Context& ctx, const model::AlertEntry& entry,
                              const std::vector<model::AlertAttempt>& attempts) const = 0;
  // When the newest alert of `job` and `kind` was sent, if it was at or after `since`.
  virtual Result<std::optional<absl::Time>> LastSent(const Context& ctx, const model::ObjectID& job,
                                                     const std::string& kind,
                                                     absl::Time since) const = 0;
  // Marks the pending entries of `entry`'s job and kind that are due by `now` and held by no
  // claim as folded into `entry`; returns how many.
  virtual Result<int64_t> FoldInto(const Context& ctx, const model::AlertEntry& entry,
                                   absl::Time now) const = 0;
  // Deletes up to `limit` entries queued before `cutoff` that are no longer pending; returns
  // how many went.
  virtual Result<int64_t> DeleteFinishedBefore(const Context& ctx, absl::Time cutoff,
                                               int64_t limit) const = 0;
};

// What people read of the outbox: the alerts and the delivery history of each.
class AlertHistory {
 public:
  virtual ~AlertHistory() = default;
  // The entries of `job` (every job when none), newest first, at most `limit`, without their
  // histories.
  virtual Result<std::vector<model::AlertEntry>> List(const Context& ctx,
                                                      const std::optional<model::ObjectID>& job,
                                                      int64_t limit) const = 0;
  // The delivery history of the entry with this key, oldest first; none when no entry has it.
  virtual Result<std::optional<std::vector<model::AlertAttempt>>> Attempts(
      const Context& ctx, const std::string& key) const = 0;
};

class AlertChannels {
 public:
  virtual ~AlertChannels() = default;
  // Every channel, oldest first.
  virtual Result<std::vector<model::AlertChannel>> List(const Context& ctx) const = 0;
  virtual Result<std::optional<model::AlertChannel>> GetByID(const Context& ctx,
                                                             const model::ObjectID& id) const = 0;
  // Inserts the channel and fills in its id.
  virtual Error Create(const Context& ctx, model::AlertChannel& channel) const = 0;
  // Replaces the stored channel with the same id; false when none has it.
  virtual Result<bool> Update(const Context& ctx, const model::AlertChannel& channel) const = 0;
  // False when none has the id.
  virtual Result<bool> Delete(const Context& ctx, const model::ObjectID& id) const = 0;
};

}  // namespace sc::store
