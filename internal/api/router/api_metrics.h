// The api's metrics, exposed as GET /metrics on its port when METRICS_ENABLED is set: requests by
// route pattern (never the path itself, which carries ids), method and status, their durations,
// manual runs by outcome, and the audit entries that could not be written. Counts and timings
// only.
//
// Safe for concurrent use.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "pkg/metrics/metrics.h"

namespace sc::router {

class ApiMetrics {
 public:
  // Registers the api's families in `registry`, which the /metrics answer exposes.
  explicit ApiMetrics(std::shared_ptr<metrics::Registry> registry);

  // One answered request; `route` is the route's pattern, "/metrics", or "none" when no route
  // took the request.
  void Request(std::string_view route, std::string_view method, int status, absl::Duration took);
  // One manual run that ended with `status` ("success" or "failed").
  void ManualRun(const std::string& status);
  // One audit entry of `action` that the trail did not take.
  void AuditWriteFailed(const std::string& action);

  const metrics::Registry& registry() const { return *registry_; }
  const metrics::Counter& requests() const { return *requests_; }
  const metrics::Counter& manual_runs() const { return *manual_runs_; }
  const metrics::Counter& audit_failures() const { return *audit_failures_; }

 private:
  std::shared_ptr<metrics::Registry> registry_;
  std::shared_ptr<metrics::Counter> requests_;
  std::shared_ptr<metrics::Histogram> duration_;
  std::shared_ptr<metrics::Counter> manual_runs_;
  std::shared_ptr<metrics::Counter> audit_failures_;
};

}  // namespace sc::router
