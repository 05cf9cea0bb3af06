// GoogleTest assertions for error values that print the error's text when they fail, instead of
// the bare "false" of EXPECT_TRUE(x.ok()). For tests only.
//
//   EXPECT_OK(store.Create(ctx, job));           // an Error or a Result<T>
//   ASSERT_OK(list) << "while listing";          // further text may be streamed as usual
//   EXPECT_ERROR_IS(err, kCanceled);             // identity through any number of wraps
#pragma once

#include <gtest/gtest.h>

#include "pkg/errors/errors.h"

namespace sc::errors_testing {

inline const Error& ErrorOf(const Error& err) { return err; }
template <typename T>
const Error& ErrorOf(const Result<T>& result) {
  return result.error();
}

template <typename T>
::testing::AssertionResult IsOk(const char* expr, const T& value) {
  const Error& err = ErrorOf(value);
  if (err.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expr << " failed: " << err.message();
}

template <typename T>
::testing::AssertionResult IsError(const char* expr, const char* target_expr, const T& value,
                                   const Error& target) {
  const Error& err = ErrorOf(value);
  if (err.Is(target)) return ::testing::AssertionSuccess();
  if (err.ok()) return ::testing::AssertionFailure() << expr << " is ok, not " << target_expr;
  return ::testing::AssertionFailure() << expr << " is \"" << err.message() << "\", not "
                                       << target_expr << " (\"" << target.message() << "\")";
}

}  // namespace sc::errors_testing

#define EXPECT_OK(expr) EXPECT_PRED_FORMAT1(::sc::errors_testing::IsOk, expr)
#define ASSERT_OK(expr) ASSERT_PRED_FORMAT1(::sc::errors_testing::IsOk, expr)
#define EXPECT_ERROR_IS(expr, target) \
  EXPECT_PRED_FORMAT2(::sc::errors_testing::IsError, expr, target)
#define ASSERT_ERROR_IS(expr, target) \
  ASSERT_PRED_FORMAT2(::sc::errors_testing::IsError, expr, target)
