// The write of an alert that a rule's evaluation raised: into the outbox, counted when new,
// logged when it fails (the next evaluation tries it again).
#pragma once

#include <memory>

#include "internal/alerts/alert_metrics.h"
#include "internal/store/alerts.h"
#include "pkg/context/context.h"
#include "pkg/log/log.h"

namespace sc::alerts {

// Whether this write stored `entry` (false: stored before, or the write failed). `metrics` may be
// null.
bool QueueRuleAlert(const Context& ctx, const store::AlertEnqueuer& outbox,
                    const model::AlertEntry& entry, log::Logger& logger, AlertMetrics* metrics);

}  // namespace sc::alerts
