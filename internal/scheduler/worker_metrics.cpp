/*
 * Turns events in a scheduled run's life into updates of metric families that the constructor
 * registers once and the object then holds. A run that starts raises the in-progress gauge, and
 * its end, with or without an outcome, lowers it again, so the caller must report one end for each
 * start. Runs that are skipped or lost to another worker touch only their own counters. Label
 * values are passed by position, in the order of the label names given at registration.
 */
#include "internal/scheduler/worker_metrics.h"

#include <algorithm>

namespace sc::scheduler {

WorkerMetrics::WorkerMetrics(metrics::Registry& r)
    // The names are constants checked by the tests, so a refusal cannot happen here.
    : runs_started_(r.NewCounter("scheduler_worker_runs_started_total",
                                 "Scheduled runs started, by job.", {"job_id", "job"})
                        .value()),
      runs_finished_(r.NewCounter("scheduler_worker_runs_finished_total",
                                  "Scheduled runs finished, by job and status.",
                                  {"job_id", "job", "status"})
                         .value()),
      duration_(r.NewHistogram("scheduler_worker_run_duration_seconds",
                               "Duration of finished scheduled runs, by job.", {"job_id", "job"},
                               metrics::DurationBuckets())
                    .value()),
      lateness_(
          r.NewHistogram("scheduler_worker_run_start_lateness_seconds",
                         "How long after its due time a scheduled run started.", {},
                         {0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60})
              .value()),
      in_progress_(
          r.NewGauge("scheduler_worker_runs_in_progress", "Scheduled runs in progress.").value()),
      store_errors_(r.NewCounter("scheduler_worker_store_errors_total",
                                 "Failed calls of the meta database, by operation.", {"operation"})
                        .value()),
      claims_lost_(r.NewCounter("scheduler_worker_claims_lost_total",
                                "Due runs skipped because another worker had claimed them.")
                       .value()),
      reloads_(r.NewCounter("scheduler_worker_reloads_applied_total",
                            "Job changes applied to the schedule while running, by kind.",
                            {"change"})
                   .value()),
      skipped_(r.NewCounter("scheduler_worker_runs_skipped_total",
                            "Due runs skipped after waiting for a free run thread until the next "
                            "due time or the stop.")
                   .value()),
      overlap_skipped_(r.NewCounter("scheduler_worker_runs_overlap_skipped_total",
                                    "Due runs that their job's overlap policy kept from starting "
                                    "while another run of the job was going, by job.",
                                    {"job_id", "job"})
                           .value()),
      queued_(r.NewGauge("scheduler_worker_runs_queued", "Due runs waiting for a free run thread.")
                  .value()) {}

// Updates three families one after another, not as one step, so a concurrent reader can see the
// run counted as started but not yet in progress.
void WorkerMetrics::RunStarted(const std::string& job_id, const std::string& job,
                               absl::Duration lateness) {
  runs_started_->Inc({job_id, job});
  in_progress_->Add({}, 1);
  // Clamped at zero: a run that starts 3 ms before its due time is recorded as 0, and one 250 ms
  // late as 0.25.
  lateness_->Observe({}, absl::ToDoubleSeconds(std::max(lateness, absl::ZeroDuration())));
}

// Call once per started run, and not together with RunAbandoned, or the gauge drops twice for one
// run.
void WorkerMetrics::RunFinished(const std::string& job_id, const std::string& job,
                                const std::string& status, absl::Duration took) {
  runs_finished_->Inc({job_id, job, status});
  duration_->Observe({job_id, job}, absl::ToDoubleSeconds(took));
  in_progress_->Add({}, -1);
}

// Adds no finished count and no duration, so abandoned runs show up as a difference: 10 started, 8
// finished and 1 in progress means 1 abandoned.
void WorkerMetrics::RunAbandoned() { in_progress_->Add({}, -1); }

// Each distinct `operation` becomes its own series, so pass a fixed name, not error text.
void WorkerMetrics::StoreError(const std::string& operation) { store_errors_->Inc({operation}); }

void WorkerMetrics::ClaimLost() { claims_lost_->Inc(); }

void WorkerMetrics::RunSkipped() { skipped_->Inc(); }

void WorkerMetrics::OverlapSkipped(const std::string& job_id, const std::string& job) {
  overlap_skipped_->Inc({job_id, job});
}

// Replaces the gauge's value instead of adding to it, so pass the whole queue length: 3 and then 2
// leaves 2, not 5.
void WorkerMetrics::SetQueued(size_t n) { queued_->Set({}, static_cast<double>(n)); }

void WorkerMetrics::ReloadApplied(const std::string& kind) { reloads_->Inc({kind}); }

}  // namespace sc::scheduler
