/*
 * Registers three counters and a gauge when constructed, and turns each alert event into a change
 * of one labelled series. The counters only grow; the gauge moves by the caller's signed amount.
 */
#include "internal/alerts/alert_metrics.h"

namespace sc::alerts {

// Each family has one label, so the one-element lists passed by the methods below must match it.
AlertMetrics::AlertMetrics(metrics::Registry& r)
    // The names are constants, so a refusal cannot happen here.
    : queued_(r.NewCounter("scheduler_alerts_queued_total",
                           "Alerts written to the outbox by this process, by alert kind.", {"kind"})
                  .value()),
      sent_(r.NewCounter("scheduler_alerts_sent_total",
                         "Alerts a channel took from this process, by channel kind.",
                         {"channel_kind"})
                .value()),
      failed_(r.NewCounter("scheduler_alerts_failed_total",
                           "Sends of an alert that failed, by channel kind.", {"channel_kind"})
                  .value()),
      failing_(r.NewGauge("scheduler_alert_channels_failing",
                          "Channels whose last send from this process failed, by channel kind.",
                          {"channel_kind"})
                   .value()) {}

void AlertMetrics::Queued(const std::string& alert_kind) { queued_->Inc({alert_kind}); }
void AlertMetrics::Sent(const std::string& channel_kind) { sent_->Inc({channel_kind}); }
void AlertMetrics::Failed(const std::string& channel_kind) { failed_->Inc({channel_kind}); }
// The amount is added, not set: two channels of a kind that start failing give 2, and one
// answering again gives 1.
void AlertMetrics::ChannelFailing(const std::string& channel_kind, double by) {
  failing_->Add({channel_kind}, by);
}

}  // namespace sc::alerts
