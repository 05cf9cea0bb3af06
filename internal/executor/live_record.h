// What a running run's record shows before its outcome: the log so far (its last
// LogCollector::kMaxRecordLines lines) and the progress its handler reported, written by the
// recorded run at most once per period and only when either changed. A failed write is dropped:
// the next one carries the same and more, and the outcome replaces both.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "absl/time/time.h"
#include "internal/jobdef/handler.h"
#include "internal/jobdef/run_report.h"
#include "internal/store/job_executions.h"
#include "internal/store/model/job_execution.h"
#include "pkg/context/context.h"

namespace sc::executor {

// The live state of one run's record. Safe for concurrent use.
class LiveRecord {
 public:
  // `exec` is the stored record (its id and start time are used).
  LiveRecord(std::shared_ptr<const store::JobExecutionStore> executions,
             const model::JobExecution& exec, std::shared_ptr<const jobdef::LogCollector> log,
             std::shared_ptr<const jobdef::RunBoard> board, std::function<absl::Time()> clock);

  // One write of the log and the progress when either changed since the last write that
  // succeeded; nothing otherwise. Whether it wrote.
  bool Flush(const Context& ctx);

  // The progress as of `now` with its rate since the start; empty when none was reported.
  model::JsonObject Progress(absl::Time now) const;
  // The result the handler reported; empty when none was.
  model::JsonObject Result() const;

  // The longest a live write may take: a database that is slow to answer delays the next write,
  // never the run.
  static constexpr absl::Duration kWriteTimeout = absl::Seconds(10);

 private:
  model::JsonObject ProgressOf(const jobdef::RunBoard::Snapshot& s, absl::Time now) const;

  const std::shared_ptr<const store::JobExecutionStore> executions_;
  const model::ObjectID id_;
  const absl::Time started_;
  const std::shared_ptr<const jobdef::LogCollector> log_;
  const std::shared_ptr<const jobdef::RunBoard> board_;
  const std::function<absl::Time()> clock_;

  std::mutex mu_;  // one write at a time
  size_t lines_written_ = 0;
  uint64_t changes_written_ = 0;
};

// Calls `tick` once per `period` on a thread of its own, from a period after its construction
// until its destruction, which waits for a tick under way.
class LiveTicker {
 public:
  LiveTicker(absl::Duration period, std::function<void()> tick);
  ~LiveTicker();
  LiveTicker(const LiveTicker&) = delete;
  LiveTicker& operator=(const LiveTicker&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace sc::executor
