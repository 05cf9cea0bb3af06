#include "pkg/httpserver/elastic_pool.h"

#include <utility>

namespace sc {

ElasticThreadPool::ElasticThreadPool(absl::Duration idle_timeout) : idle_timeout_(idle_timeout) {}

ElasticThreadPool::~ElasticThreadPool() {
  std::vector<std::thread> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    for (auto& [id, t] : threads_) all.push_back(std::move(t));
    threads_.clear();
    for (auto& t : finished_) all.push_back(std::move(t));
    finished_.clear();
  }
  work_cv_.notify_all();
  for (auto& t : all) t.join();
}

bool ElasticThreadPool::Submit(std::function<void()> task) {
  bool spawn = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return false;
    queue_.push_back(std::move(task));
    // Every queued task needs a waiting thread of its own; otherwise start one.
    spawn = idle_ < queue_.size();
    if (spawn) {
      std::thread t([this] { Loop(); });
      const std::thread::id id = t.get_id();
      threads_.emplace(id, std::move(t));
    }
  }
  if (!spawn) work_cv_.notify_one();
  JoinFinished();
  return true;
}

void ElasticThreadPool::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) return;
      ++idle_;
      const bool woke = work_cv_.wait_for(lock, absl::ToChronoNanoseconds(idle_timeout_),
                                          [this] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woke) {
        // Idle for too long: retire. The destructor or a later Submit joins this thread.
        if (!stopping_) {
          auto it = threads_.find(std::this_thread::get_id());
          if (it != threads_.end()) {
            finished_.push_back(std::move(it->second));
            threads_.erase(it);
          }
        }
        return;
      }
      continue;
    }
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
      // The pool's callers catch what they can report; nothing escapes to end the thread.
    }
    task = nullptr;  // release what the task holds before waiting again
    lock.lock();
  }
}

void ElasticThreadPool::JoinFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    done.swap(finished_);
  }
  for (auto& t : done) t.join();
}

size_t ElasticThreadPool::thread_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return threads_.size();
}

size_t ElasticThreadPool::idle_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return idle_;
}

}  // namespace sc
