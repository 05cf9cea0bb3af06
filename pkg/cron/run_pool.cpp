#include "pkg/cron/run_pool.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace sc::cron {

struct RunPool::State {
  std::mutex mu;
  std::condition_variable work_cv;  // idle threads wait here for jobs or for Close
  std::condition_variable done_cv;  // WaitForRunning waits here
  std::deque<std::function<void()>> queue;
  int idle = 0;     // threads waiting on work_cv
  int pending = 0;  // jobs queued or running
  bool closed = false;
  absl::Duration idle_timeout;
};

namespace {

// Waits longer than this are cut to it: a steady-clock deadline must not overflow.
std::chrono::nanoseconds WaitSpan(absl::Duration d) {
  return absl::ToChronoNanoseconds(std::clamp(d, absl::ZeroDuration(), absl::Hours(24 * 365 * 50)));
}

void Work(const std::shared_ptr<RunPool::State>& s) {
  std::unique_lock<std::mutex> lock(s->mu);
  for (;;) {
    if (!s->queue.empty()) {
      std::function<void()> job = std::move(s->queue.front());
      s->queue.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
        // Nothing may escape a pool thread: it would end the process.
      }
      job = nullptr;  // the job's captures die before it counts as finished
      lock.lock();
      if (--s->pending == 0) s->done_cv.notify_all();
      continue;
    }
    if (s->closed) return;
    ++s->idle;
    const bool woke = s->work_cv.wait_for(lock, WaitSpan(s->idle_timeout),
                                          [&] { return !s->queue.empty() || s->closed; });
    --s->idle;
    if (!woke) return;
  }
}

}  // namespace

RunPool::RunPool(absl::Duration idle_timeout) : state_(std::make_shared<State>()) {
  state_->idle_timeout = idle_timeout;
}

RunPool::~RunPool() { Close(); }

Error RunPool::Submit(std::function<void()> job) {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->closed) return Error::New("run pool is closed");
  state_->queue.push_back(std::move(job));
  ++state_->pending;
  // Each waiting thread can take one queued job; start a thread for every job beyond that.
  if (state_->queue.size() <= static_cast<size_t>(state_->idle)) {
    state_->work_cv.notify_one();
    return Error();
  }
  try {
    std::thread(Work, state_).detach();
  } catch (const std::system_error& e) {
    state_->queue.pop_back();
    --state_->pending;
    return Error::Format("start run thread: %s", e.what());
  }
  return Error();
}

void RunPool::Close() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->closed = true;
  }
  state_->work_cv.notify_all();
}

int RunPool::WaitForRunning(absl::Duration timeout) {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->done_cv.wait_for(lock, WaitSpan(timeout), [&] { return state_->pending == 0; });
  return state_->pending;
}

}  // namespace sc::cron
