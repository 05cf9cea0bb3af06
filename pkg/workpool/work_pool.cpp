#include "pkg/workpool/work_pool.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace sc {
namespace {

// One pool thread. A job is handed to an idle worker directly and the worker is woken on its own
// condition, so that waking many workers at once does not make them fight over the pool's lock.
struct Worker {
  std::mutex mu;
  std::condition_variable cv;
  bool handed = false;        // guarded by mu; a job (or, if empty, the order to end) is there
  std::function<void()> job;  // guarded by mu
};

// Waits longer than this are cut to it: a steady-clock deadline must not overflow.
std::chrono::nanoseconds WaitSpan(absl::Duration d) {
  return absl::ToChronoNanoseconds(std::clamp(d, absl::ZeroDuration(), absl::Hours(24 * 365 * 50)));
}

}  // namespace

struct WorkPool::State {
  mutable std::mutex mu;
  std::condition_variable done_cv;            // WaitForRunning waits here
  std::vector<std::shared_ptr<Worker>> idle;  // guarded by mu; the most recently idle last
  int pending = 0;                            // guarded by mu; jobs submitted, not finished
  size_t threads = 0;                         // guarded by mu; threads alive
  bool closed = false;                        // guarded by mu
  // Jobs waiting for a thread, oldest first; only with a bound.
  std::deque<std::function<void()>> queue;  // guarded by mu
  absl::Duration idle_timeout;
  size_t max_threads = 0;  // 0: no bound
};

namespace {

void Hand(Worker& w, std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(w.mu);
    w.job = std::move(job);
    w.handed = true;
  }
  w.cv.notify_one();
}

void Work(const std::shared_ptr<WorkPool::State>& s, const std::shared_ptr<Worker>& w,
          std::function<void()> job) {
  for (;;) {
    try {
      job();
    } catch (...) {
      // Nothing may escape a pool thread: it would end the process.
    }
    job = nullptr;  // the job's captures die before it counts as finished
    {
      std::lock_guard<std::mutex> lock(s->mu);
      if (--s->pending == 0) s->done_cv.notify_all();
      if (!s->queue.empty()) {
        job = std::move(s->queue.front());
        s->queue.pop_front();
        continue;
      }
      if (s->closed) {
        --s->threads;
        return;
      }
      s->idle.push_back(w);
    }
    std::unique_lock<std::mutex> lock(w->mu);
    if (!w->cv.wait_for(lock, WaitSpan(s->idle_timeout), [&] { return w->handed; })) {
      lock.unlock();
      {
        std::lock_guard<std::mutex> pool_lock(s->mu);
        auto it = std::find(s->idle.begin(), s->idle.end(), w);
        if (it != s->idle.end()) {
          s->idle.erase(it);
          --s->threads;
          return;
        }
      }
      // A job was handed over just as the wait ran out; it is on its way.
      lock.lock();
      w->cv.wait(lock, [&] { return w->handed; });
    }
    w->handed = false;
    job = std::move(w->job);
    if (!job) break;  // the pool closed
  }
  std::lock_guard<std::mutex> lock(s->mu);
  --s->threads;
}

}  // namespace

WorkPool::WorkPool(absl::Duration idle_timeout, size_t max_threads)
    : state_(std::make_shared<State>()) {
  state_->idle_timeout = idle_timeout;
  state_->max_threads = max_threads;
}

WorkPool::~WorkPool() { Close(); }

Error WorkPool::Submit(std::function<void()> job) {
  return Enqueue([job = std::move(job)](bool) { job(); });
}

Error WorkPool::Enqueue(std::function<void(bool waited)> told) {
  std::shared_ptr<Worker> idle;
  std::function<void()> job;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->closed) return Error::New("work pool is closed");
    ++state_->pending;
    if (!state_->idle.empty()) {
      idle = std::move(state_->idle.back());
      state_->idle.pop_back();
    } else if (state_->max_threads == 0 || state_->threads < state_->max_threads) {
      ++state_->threads;
    } else {
      state_->queue.emplace_back([told = std::move(told)] { told(true); });
      return Error();
    }
  }
  job = [told = std::move(told)] { told(false); };
  if (idle) {
    Hand(*idle, std::move(job));
    return Error();
  }
  try {
    std::thread(Work, state_, std::make_shared<Worker>(), std::move(job)).detach();
  } catch (const std::system_error& e) {
    std::lock_guard<std::mutex> lock(state_->mu);
    --state_->threads;
    if (--state_->pending == 0) state_->done_cv.notify_all();
    return Error::Format("start run thread: %s", e.what());
  }
  return Error();
}

void WorkPool::Close() {
  std::vector<std::shared_ptr<Worker>> idle;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->closed = true;
    idle.swap(state_->idle);
  }
  for (const std::shared_ptr<Worker>& w : idle) Hand(*w, nullptr);
}

int WorkPool::WaitForRunning(absl::Duration timeout) {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->done_cv.wait_for(lock, WaitSpan(timeout), [&] { return state_->pending == 0; });
  return state_->pending;
}

int WorkPool::Shutdown(absl::Duration timeout) {
  Close();
  return WaitForRunning(timeout);
}

size_t WorkPool::thread_count() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->threads;
}

size_t WorkPool::idle_count() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->idle.size();
}

size_t WorkPool::queued_count() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->queue.size();
}

}  // namespace sc
