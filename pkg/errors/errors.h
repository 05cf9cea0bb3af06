// Errors as values: a message, an optional cause and an identity.
//
// An `Error` is either ok (no error) or holds an immutable message. Wrapping with a prefix keeps
// the cause reachable, so `Is(err, kCanceled)` still answers true after any number of wraps.
// Error values are cheap to copy (one shared pointer) and safe to share between threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "absl/strings/str_format.h"

namespace sc {

class [[nodiscard]] Error {
 public:
  // The ok value.
  Error() = default;

  // A new error with the given text and no cause.
  static Error New(std::string message);
  // A new error whose text is formatted printf style.
  template <typename... Args>
  static Error Format(const absl::FormatSpec<Args...>& format, const Args&... args) {
    return New(absl::StrFormat(format, args...));
  }
  // An error whose text is `message` and whose cause is `cause` (the text usually embeds the
  // cause's text). A nil cause gives a plain error.
  static Error WithCause(std::string message, const Error& cause);

  bool ok() const { return rep_ == nullptr; }
  // True when this holds an error, so that `if (err) return err;` reads naturally.
  explicit operator bool() const { return rep_ != nullptr; }

  // The full text; empty for ok.
  const std::string& message() const;
  // The wrapped cause, or ok.
  Error cause() const;

  // "prefix: <this message>", keeping this error as the cause. Ok stays ok.
  Error Wrap(std::string_view prefix) const;
  template <typename... Args>
  Error Wrapf(const absl::FormatSpec<Args...>& format, const Args&... args) const {
    return Wrap(absl::StrFormat(format, args...));
  }

  // Whether `target` is this error or any of its causes (identity, not text).
  bool Is(const Error& target) const;

  // Identity comparison of the outermost error.
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

// Sentinels of the platform.
extern const Error kCanceled;          // "context canceled"
extern const Error kDeadlineExceeded;  // "context deadline exceeded"

// What a Result built from an ok Error holds instead: "Result built from an OK error". Such a
// Result would claim to fail without a reason, and one read as ok would have no value to give.
extern const Error kResultFromOkError;

namespace errors_internal {
// Aborts in a debug build, with the caller's fault named; in a release build the Result holds
// kResultFromOkError, so the caller sees a failure rather than undefined behaviour.
Error OkErrorInResult();
}  // namespace errors_internal

// Either a value or an error, like absl::StatusOr. Building one from an ok Error is a programming
// fault (see kResultFromOkError).
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value)
      : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error err)                                      // NOLINT(google-explicit-constructor)
      : v_(std::in_place_index<1>, err.ok() ? errors_internal::OkErrorInResult() : std::move(err)) {
  }

  bool ok() const { return v_.index() == 0; }
  const Error& error() const {
    static const Error kOk;
    return v_.index() == 1 ? std::get<1>(v_) : kOk;
  }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace sc
