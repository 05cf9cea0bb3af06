/*
 * Builds errors as immutable nodes linked from each wrapper to its cause; copies and wraps share
 * those nodes, a null pointer means ok, and a node's address is its identity.
 */
#include "pkg/errors/errors.h"

#include <cstdio>
#include <cstdlib>

namespace sc {

Error Error::New(std::string message) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), nullptr}));
}

Error Error::WithCause(std::string message, const Error& cause) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), cause.rep_}));
}

const std::string& Error::message() const {
  static const std::string kEmpty;
  return rep_ ? rep_->message : kEmpty;
}

Error Error::cause() const { return rep_ ? Error(rep_->cause) : Error(); }

Error Error::Wrap(std::string_view prefix) const {
  if (!rep_) return Error();
  std::string text;
  // The 2 is for ": "; wrapping "invalid password" with "login" reserves 5 + 2 + 16 = 23 bytes.
  text.reserve(prefix.size() + 2 + rep_->message.size());
  text.append(prefix).append(": ").append(rep_->message);
  return WithCause(std::move(text), *this);
}

bool Error::Is(const Error& target) const {
  // Ok has no node for the walk below to meet, so without this test ok would not match ok.
  if (!target.rep_) return !rep_;
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r == target.rep_.get()) return true;
  }
  return false;
}

const Error kCanceled = Error::New("context canceled");
const Error kDeadlineExceeded = Error::New("context deadline exceeded");
const Error kResultFromOkError = Error::New("Result built from an OK error");

namespace errors_internal {

Error OkErrorInResult() {
#ifndef NDEBUG
  std::fputs("fatal: Result built from an OK error\n", stderr);
  std::abort();
#endif
  return kResultFromOkError;
}

}  // namespace errors_internal

}  // namespace sc
