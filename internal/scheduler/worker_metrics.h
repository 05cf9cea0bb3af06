// The worker's metrics, exposed on its health port as GET /metrics when METRICS_ENABLED is set.
// Counts and timings only: jobs are named by id and name, never by their parameters.
//
// Safe for concurrent use (each family has its own lock).
#pragma once

#include <memory>
#include <string>

#include "absl/time/time.h"
#include "pkg/metrics/metrics.h"

namespace sc::scheduler {

class WorkerMetrics {
 public:
  // Registers the worker's families in `registry`.
  explicit WorkerMetrics(metrics::Registry& registry);

  // A run got its execution record and starts; `lateness` is how long after its due time.
  void RunStarted(const std::string& job_id, const std::string& job, absl::Duration lateness);
  // A run that started ended with `status` ("success" or "failed") after `took`.
  void RunFinished(const std::string& job_id, const std::string& job, const std::string& status,
                   absl::Duration took);
  // A run that started ended without an outcome (its handler threw).
  void RunAbandoned();
  // A store call failed; `operation` names it ("create_execution", "heartbeat", ...).
  void StoreError(const std::string& operation);
  // Another worker had claimed a due run.
  void ClaimLost();
  // A due run waited for a free run thread until it was no longer worth starting.
  void RunSkipped();
  // A due run that the job's overlap policy kept from starting.
  void OverlapSkipped(const std::string& job_id, const std::string& job);
  // Due runs waiting for a free run thread now.
  void SetQueued(size_t n);
  // A reload applied a change of `kind` ("added", "rescheduled", "updated", "disabled",
  // "deleted").
  void ReloadApplied(const std::string& kind);

  const metrics::Counter& runs_started() const { return *runs_started_; }
  const metrics::Counter& runs_finished() const { return *runs_finished_; }
  const metrics::Gauge& runs_in_progress() const { return *in_progress_; }
  const metrics::Counter& store_errors() const { return *store_errors_; }
  const metrics::Counter& claims_lost() const { return *claims_lost_; }
  const metrics::Counter& runs_skipped() const { return *skipped_; }
  const metrics::Counter& runs_overlap_skipped() const { return *overlap_skipped_; }
  const metrics::Counter& reloads_applied() const { return *reloads_; }
  const metrics::Histogram& lateness() const { return *lateness_; }

 private:
  std::shared_ptr<metrics::Counter> runs_started_;
  std::shared_ptr<metrics::Counter> runs_finished_;
  std::shared_ptr<metrics::Histogram> duration_;
  std::shared_ptr<metrics::Histogram> lateness_;
  std::shared_ptr<metrics::Gauge> in_progress_;
  std::shared_ptr<metrics::Counter> store_errors_;
  std::shared_ptr<metrics::Counter> claims_lost_;
  std::shared_ptr<metrics::Counter> reloads_;
  std::shared_ptr<metrics::Counter> skipped_;
  std::shared_ptr<metrics::Counter> overlap_skipped_;
  std::shared_ptr<metrics::Gauge> queued_;
};

}  // namespace sc::scheduler
