/*
 * Contexts form a tree of shared State nodes: a child holds its parent strongly, a parent holds
 * its children weakly, and cancelling a node walks down to its live descendants. Deadlines are not
 * pushed down; each node stores the earliest one on its path when it is made, and Err and SleepFor
 * compare that with the clock. A handle without a State is the background context.
 */
#include "pkg/context/context.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace sc {

struct Context::State {
  // Keeps a middle context alive after its handles are gone, so a cancel from above still reaches
  // the contexts below it.
  std::shared_ptr<State> parent;
  std::optional<absl::Time> deadline;  // already the minimum with the parent's

  std::mutex mu;
  std::condition_variable cv;
  Error err;                                   // set once, guarded by mu
  std::vector<std::weak_ptr<State>> children;  // guarded by mu

  void Cancel(const Error& why) {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard<std::mutex> lock(mu);
      // The first reason stays; later cancels end here.
      if (!err.ok()) return;
      err = why;
      kids.swap(children);
    }
    cv.notify_all();
    // Runs after mu is released, so a parent's lock is never held while a child's is taken.
    for (auto& weak : kids) {
      if (auto kid = weak.lock()) kid->Cancel(why);
    }
  }
};

std::pair<Context, Context::CancelFunc> Context::Make(const Context& parent,
                                                      std::optional<absl::Time> deadline) {
  auto state = std::make_shared<State>();
  state->parent = parent.s_;
  std::optional<absl::Time> inherited = parent.Deadline();
  if (inherited && (!deadline || *inherited < *deadline)) deadline = inherited;
  state->deadline = deadline;
  if (parent.s_) {
    Error parent_err;
    {
      // Testing err and joining the list under one lock leaves no gap: a concurrent cancel either
      // comes first and is copied below, or finds the new child in the list.
      std::lock_guard<std::mutex> lock(parent.s_->mu);
      parent_err = parent.s_->err;
      if (parent_err.ok()) {
        auto& kids = parent.s_->children;
        // Drop children that are gone so long-lived parents do not grow without bound.
        std::erase_if(kids, [](const std::weak_ptr<State>& w) { return w.expired(); });
        kids.push_back(state);
      }
    }
    if (!parent_err.ok()) state->Cancel(parent_err);
  }
  // Weak, so a kept cancel function does not keep the state alive; once that is gone, calling it
  // does nothing.
  std::weak_ptr<State> weak = state;
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->Cancel(kCanceled);
  };
  return {Context(std::move(state)), std::move(cancel)};
}

std::pair<Context, Context::CancelFunc> Context::WithCancel(const Context& parent) {
  return Make(parent, std::nullopt);
}

std::pair<Context, Context::CancelFunc> Context::WithDeadline(const Context& parent,
                                                              absl::Time deadline) {
  return Make(parent, deadline);
}

std::pair<Context, Context::CancelFunc> Context::WithTimeout(const Context& parent,
                                                             absl::Duration timeout) {
  return Make(parent, absl::Now() + timeout);
}

Error Context::Err() const {
  if (!s_) return Error();
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (!s_->err.ok()) return s_->err;
  }
  if (s_->deadline && absl::Now() >= *s_->deadline) return kDeadlineExceeded;
  return Error();
}

std::optional<absl::Time> Context::Deadline() const {
  if (!s_) return std::nullopt;
  return s_->deadline;
}

Error Context::SleepFor(absl::Duration d) const {
  absl::Time until = absl::Now() + d;
  if (!s_) {
    absl::SleepFor(d);
    return Error();
  }
  bool by_deadline = false;
  // With 30 ms left and a `d` of 10 s, the wait is cut to 30 ms, and the flag reports the deadline
  // without reading the clock again.
  if (s_->deadline && *s_->deadline <= until) {
    until = *s_->deadline;
    by_deadline = true;
  }
  std::unique_lock<std::mutex> lock(s_->mu);
  s_->cv.wait_until(lock, absl::ToChronoTime(until), [&] { return !s_->err.ok(); });
  if (!s_->err.ok()) return s_->err;
  lock.unlock();
  if (by_deadline || (s_->deadline && absl::Now() >= *s_->deadline)) return kDeadlineExceeded;
  return Error();
}

}  // namespace sc
