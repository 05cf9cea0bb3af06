// A pool of reusable threads for blocking work, with or without an upper bound.
//
// Without a bound every submitted job starts at once: on a thread that is waiting for work if
// there is one, on a new thread otherwise, so a job that blocks for hours never delays another.
// With `max_threads`, a job submitted while that many threads are busy waits in a queue, first
// in first out, for the next thread to finish its job. Threads that find no work for
// `idle_timeout` end. Threads are detached and share the pool's state, so jobs still
// running when the pool is destroyed finish safely on their own; an owner whose jobs refer to it
// calls Shutdown before it goes away, with a time-out as long as it is willing to wait.
// Safe for concurrent use.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "absl/time/time.h"
#include "pkg/errors/errors.h"

namespace sc {

class WorkPool {
 public:
  // `max_threads` 0: no bound.
  explicit WorkPool(absl::Duration idle_timeout = absl::Seconds(60), size_t max_threads = 0);
  // Closes the pool without waiting for jobs in progress.
  ~WorkPool();

  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Starts `job`. Fails after `Close` or when no thread can be created; the job is then
  // destroyed without running. Exceptions escaping the job are swallowed and its thread lives
  // on; callers that care catch them inside the job.
  [[nodiscard]] Error Submit(std::function<void()> job);
  // As Submit; the job is told whether it waited in the queue before it started.
  [[nodiscard]] Error Enqueue(std::function<void(bool waited)> told);

  // Refuses further jobs and lets idle threads end; jobs already submitted, queued ones
  // included, still run.
  void Close();

  // Waits up to `timeout` of real time (infinite: for as long as it takes) for every submitted
  // job to finish, its callable destroyed included; returns how many are still running.
  [[nodiscard]] int WaitForRunning(absl::Duration timeout);

  // The owner's shutdown: Close, then WaitForRunning(timeout). Called again, it waits again for
  // what is left. Called from a job, it counts that job among those it waits for.
  [[nodiscard]] int Shutdown(absl::Duration timeout);

  // Threads alive now, and those of them waiting for work. For tests and diagnostics.
  size_t thread_count() const;
  size_t idle_count() const;
  // Jobs waiting in the queue for a thread.
  size_t queued_count() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace sc
