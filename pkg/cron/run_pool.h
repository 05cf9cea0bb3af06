// An unbounded pool of reusable threads for task runs.
//
// Every submitted job starts at once: on a thread that is waiting for work if there is one, on a
// new thread otherwise, so nothing limits how many jobs run together. Threads that find no work
// for `idle_timeout` end. Threads are detached and share the pool's state, so jobs still running
// when the pool is destroyed finish safely on their own. Safe for concurrent use.
#pragma once

#include <functional>
#include <memory>

#include "absl/time/time.h"
#include "pkg/errors/errors.h"

namespace sc::cron {

class RunPool {
 public:
  explicit RunPool(absl::Duration idle_timeout = absl::Seconds(60));
  // Closes the pool without waiting for jobs in progress.
  ~RunPool();

  RunPool(const RunPool&) = delete;
  RunPool& operator=(const RunPool&) = delete;

  // Starts `job`. Fails after `Close` or when no thread can be created. Exceptions escaping the
  // job are swallowed; callers that care catch them inside the job.
  [[nodiscard]] Error Submit(std::function<void()> job);

  // Refuses further jobs and lets idle threads end; jobs already submitted still run.
  void Close();

  // Waits up to `timeout` of real time for every submitted job to finish (its callable
  // destroyed included); returns how many are still running.
  [[nodiscard]] int WaitForRunning(absl::Duration timeout);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace sc::cron
