// The alerts' metrics, in the registry of the process that queues and delivers them: alerts
// queued by alert kind, sends that succeeded and failed by channel kind, channels failing now.
//
// Safe for concurrent use (each family has its own lock).
#pragma once

#include <memory>
#include <string>

#include "pkg/metrics/metrics.h"

namespace sc::alerts {

class AlertMetrics {
 public:
  // Registers the families in `registry`.
  explicit AlertMetrics(metrics::Registry& registry);

  void Queued(const std::string& alert_kind);
  void Sent(const std::string& channel_kind);
  void Failed(const std::string& channel_kind);
  // A channel started failing (`by` 1) or answered again (`by` -1).
  void ChannelFailing(const std::string& channel_kind, double by);

 private:
  std::shared_ptr<metrics::Counter> queued_;
  std::shared_ptr<metrics::Counter> sent_;
  std::shared_ptr<metrics::Counter> failed_;
  std::shared_ptr<metrics::Gauge> failing_;
};

}  // namespace sc::alerts
