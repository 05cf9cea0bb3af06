#include "internal/executor/detached_runs.h"

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

namespace sc::executor {

DetachedRuns::DetachedRuns(std::function<void(std::string_view what)> on_exception)
    : s_(std::make_shared<State>()) {
  s_->on_exception = std::move(on_exception);
}

bool DetachedRuns::Start(std::function<void(const Context&)> run) const {
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (s_->stopping) return false;
    ++s_->running;
  }
  auto body = [s = s_, run = std::move(run)] {
    // An exception must not end the process from a thread nobody joins; the run's record then
    // stays "running" as it would after a synchronous run, until liveness marks it.
    try {
      run(s->ctx.first);
    } catch (const std::exception& e) {
      if (s->on_exception) s->on_exception(e.what());
    } catch (...) {
      if (s->on_exception) s->on_exception("unknown exception");
    }
    std::lock_guard<std::mutex> lock(s->mu);
    --s->running;
    s->ended.notify_all();
  };
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> lock(s_->mu);
    --s_->running;
    s_->ended.notify_all();
    return false;
  }
  return true;
}

bool DetachedRuns::Stop(absl::Duration wait) const {
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->stopping = true;
  }
  s_->ctx.second();
  std::unique_lock<std::mutex> lock(s_->mu);
  return s_->ended.wait_for(lock, absl::ToChronoNanoseconds(wait),
                            [&] { return s_->running == 0; });
}

}  // namespace sc::executor
