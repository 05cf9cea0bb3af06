#include "internal/executor/detached_runs.h"

#include <exception>
#include <utility>

namespace sc::executor {

DetachedRuns::DetachedRuns(std::function<void(std::string_view what)> on_exception)
    : s_(std::make_shared<State>()), pool_(std::make_shared<WorkPool>()) {
  s_->on_exception = std::move(on_exception);
}

bool DetachedRuns::Start(std::function<void(const Context&)> run) const {
  Error err = pool_->Submit([s = s_, run = std::move(run)] {
    // An exception must not pass unseen: the run's record then stays "running" as it would after
    // a synchronous run, until liveness marks it.
    try {
      run(s->ctx.first);
    } catch (const std::exception& e) {
      if (s->on_exception) s->on_exception(e.what());
    } catch (...) {
      if (s->on_exception) s->on_exception("unknown exception");
    }
  });
  return err.ok();
}

bool DetachedRuns::Stop(absl::Duration wait) const {
  pool_->Close();
  s_->ctx.second();
  return pool_->WaitForRunning(wait) == 0;
}

}  // namespace sc::executor
