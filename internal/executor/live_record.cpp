/*
 * Compares the log collector and the run board with what was last stored, and writes both to the
 * run's record when either has moved on. The handler's side fills these two objects while a ticker
 * thread calls the flush at intervals. The ticker must be destroyed before whatever its callback
 * refers to.
 */
#include "internal/executor/live_record.h"

#include <chrono>
#include <utility>

namespace sc::executor {

// The id and start time are copied out of `exec`, so a flush on another thread never reads the
// record its owner goes on changing.
LiveRecord::LiveRecord(std::shared_ptr<const store::JobExecutionStore> executions,
                       const model::JobExecution& exec,
                       std::shared_ptr<const jobdef::LogCollector> log,
                       std::shared_ptr<const jobdef::RunBoard> board,
                       std::function<absl::Time()> clock)
    : executions_(std::move(executions)),
      id_(exec.id),
      started_(exec.started_at.value_or(exec.created_at)),
      log_(std::move(log)),
      board_(std::move(board)),
      clock_(std::move(clock)) {}

model::JsonObject LiveRecord::ProgressOf(const jobdef::RunBoard::Snapshot& s,
                                         absl::Time now) const {
  if (!s.has_progress) return {};
  const double seconds = absl::ToDoubleSeconds(now - started_);
  // 50 items done after 20 seconds give a rate of 2.5; at the start instant the rate is 0 instead
  // of a division by zero.
  const double rate = seconds > 0 ? static_cast<double>(s.progress.done) / seconds : 0;
  return jobdef::ProgressJSON(s.progress, rate);
}

model::JsonObject LiveRecord::Progress(absl::Time now) const {
  return ProgressOf(board_->Read(), now);
}

model::JsonObject LiveRecord::Result() const {
  const jobdef::RunBoard::Snapshot s = board_->Read();
  return s.has_result ? jobdef::ResultJSON(s.result) : model::JsonObject{};
}

bool LiveRecord::Flush(const Context& ctx) {
  std::lock_guard lock(mu_);
  const jobdef::RunBoard::Snapshot s = board_->Read();
  jobdef::LogCollector::Tail tail = log_->Last();
  // Both counters start at zero and move only after a successful write. With 3 lines written and 5
  // appended, the record is written and the counter becomes 5; after a failure it stays 3, so the
  // next call tries again.
  if (tail.appended == lines_written_ && s.changes == changes_written_) return false;
  model::JobExecution exec;
  exec.id = id_;
  exec.log_text = std::move(tail.text);
  // Only a run that reports progress has its rate's time asked for.
  exec.progress = s.has_progress ? ProgressOf(s, clock_()) : model::JsonObject{};
  auto [write_ctx, cancel] = Context::WithTimeout(ctx, kWriteTimeout);
  const Error err = executions_->UpdateLive(write_ctx, exec);
  cancel();
  if (err) return false;
  lines_written_ = tail.appended;
  changes_written_ = s.changes;
  return true;
}

LiveTicker::LiveTicker(absl::Duration period, std::function<void()> tick) {
  thread_ = std::thread([this, period, tick = std::move(tick)] {
    std::unique_lock lock(mu_);
    // The wait answers false when the period passes without a stop. The lock is released during
    // the tick, so the next period counts from the tick's end: a 3 s period and a 1 s tick give
    // starts 4 s apart.
    while (!cv_.wait_for(lock, absl::ToChronoNanoseconds(period), [this] { return stop_; })) {
      lock.unlock();
      tick();
      lock.lock();
    }
  });
}

LiveTicker::~LiveTicker() {
  {
    // Set under the lock, so the thread cannot check the flag and then miss the notification.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

}  // namespace sc::executor
