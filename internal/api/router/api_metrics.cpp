/*
 * Registers the api's metric families once, at construction, and keeps a handle on each, so that
 * recording only turns arguments into label values. Those go by position: each call must give them
 * in the order its family was registered with.
 */
#include "internal/api/router/api_metrics.h"

namespace sc::router {

// The parameter is empty once moved from, so the families are made through `registry_`, which the
// class must keep declaring ahead of them: members are initialized in declaration order.
ApiMetrics::ApiMetrics(std::shared_ptr<metrics::Registry> registry)
    : registry_(std::move(registry)),
      // The names are constants checked by the tests, so a refusal cannot happen here.
      requests_(registry_
                    ->NewCounter("scheduler_api_requests_total",
                                 "HTTP requests answered, by route pattern, method and status.",
                                 {"route", "method", "status"})
                    .value()),
      duration_(registry_
                    ->NewHistogram("scheduler_api_request_duration_seconds",
                                   "Time to answer an HTTP request, by route pattern and method.",
                                   {"route", "method"}, metrics::DurationBuckets())
                    .value()),
      manual_runs_(registry_
                       ->NewCounter("scheduler_api_manual_runs_total",
                                    "Manual runs finished, by status.", {"status"})
                       .value()),
      audit_failures_(registry_
                          ->NewCounter("scheduler_api_audit_write_failures_total",
                                       "Audit entries that could not be written, by action.",
                                       {"action"})
                          .value()) {}

// Durations carry no status, so a route's failed and successful answers share one histogram.
void ApiMetrics::Request(std::string_view route, std::string_view method, int status,
                         absl::Duration took) {
  const std::string r(route), m(method);
  requests_->Inc({r, m, std::to_string(status)});
  // Recorded in seconds: 250 ms is observed as 0.25.
  duration_->Observe({r, m}, absl::ToDoubleSeconds(took));
}

void ApiMetrics::ManualRun(const std::string& status) { manual_runs_->Inc({status}); }

void ApiMetrics::AuditWriteFailed(const std::string& action) { audit_failures_->Inc({action}); }

}  // namespace sc::router
