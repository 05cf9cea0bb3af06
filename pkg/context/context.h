// Cancellation and deadlines carried through a call chain.
//
// A `Context` is a cheap handle (one shared pointer). A child made with `WithCancel`,
// `WithTimeout` or `WithDeadline` is done when its own cancel function runs, when its deadline
// passes, or when its parent is done. Safe for concurrent use: any thread may cancel while
// others poll `Err()` or sleep in `SleepFor`.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "pkg/errors/errors.h"

namespace sc {

class Context {
 public:
  // The background context: never cancelled, no deadline.
  Context() = default;
  static Context Background() { return Context(); }

  using CancelFunc = std::function<void()>;
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, absl::Time deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, absl::Duration timeout);

  // Ok while the context is live; `kCanceled` or `kDeadlineExceeded` once it is done.
  Error Err() const;
  bool Done() const { return !Err().ok(); }
  // The earliest deadline of this context and its ancestors.
  std::optional<absl::Time> Deadline() const;
  // Sleeps for `d` or until the context is done, whichever comes first; returns `Err()`.
  Error SleepFor(absl::Duration d) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  static std::pair<Context, CancelFunc> Make(const Context& parent,
                                             std::optional<absl::Time> deadline);
  std::shared_ptr<State> s_;
};

}  // namespace sc
