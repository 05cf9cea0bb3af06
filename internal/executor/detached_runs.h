// Runs that go on apart from whatever started them (a manual run whose caller does not wait for
// it), each on a thread of a pool without bound, until they end or the process stops them.
//
// Safe for concurrent use. A run keeps the shared state it needs alive, so a run that outlives
// `Stop`'s wait, or the object itself, stays safe.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "absl/time/time.h"
#include "pkg/context/context.h"
#include "pkg/workpool/work_pool.h"

namespace sc::executor {

class DetachedRuns {
 public:
  // `on_exception` (may be null) is told the text of an exception that escaped a run, on that
  // run's thread; the process goes on.
  explicit DetachedRuns(std::function<void(std::string_view what)> on_exception = nullptr);

  // Runs `run` on a thread of its own under a context that only `Stop` cancels. False, with
  // `run` never called, once `Stop` was called or when no thread could be started.
  [[nodiscard]] bool Start(std::function<void(const Context&)> run) const;

  // Refuses new runs, cancels the context of those going, and waits up to `wait` for them to end;
  // true when none is left.
  bool Stop(absl::Duration wait) const;

 private:
  // What a run uses, shared with it.
  struct State {
    std::pair<Context, Context::CancelFunc> ctx = Context::WithCancel(Context::Background());
    std::function<void(std::string_view)> on_exception;
  };
  std::shared_ptr<State> s_;
  std::shared_ptr<WorkPool> pool_;
};

}  // namespace sc::executor
