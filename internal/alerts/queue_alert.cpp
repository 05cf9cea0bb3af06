/*
 * Makes a single enqueue attempt and reduces its result to a yes or no that callers can add up as
 * newly queued alerts.
 */
#include "internal/alerts/queue_alert.h"

namespace sc::alerts {

bool QueueRuleAlert(const Context& ctx, const store::AlertEnqueuer& outbox,
                    const model::AlertEntry& entry, log::Logger& logger, AlertMetrics* metrics) {
  auto stored = outbox.Enqueue(ctx, entry);
  if (!stored.ok()) {
    logger.Error("alert not queued", {{"alert", entry.key}, {"error", stored.error()}});
    return false;
  }
  if (*stored && metrics != nullptr) metrics->Queued(entry.kind);
  return *stored;
}

}  // namespace sc::alerts
