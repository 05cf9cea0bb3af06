#include "pkg/errors/errors.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "pkg/errors/testing.h"

namespace sc {
namespace {

TEST(ErrorTest, OkAndWrapping) {
  Error ok;
  EXPECT_OK(ok);
  EXPECT_FALSE(ok);
  EXPECT_OK(ok.Wrap("ignored"));

  const Error sentinel = Error::New("invalid password");
  // Two wraps make a chain of three nodes, so the two cause() calls below step from "user bob:
  // ..." through "login: ..." to the sentinel's own node.
  Error wrapped = sentinel.Wrap("login").Wrapf("user %s", "bob");
  EXPECT_EQ(wrapped.message(), "user bob: login: invalid password");
  EXPECT_TRUE(wrapped.Is(sentinel));
  EXPECT_FALSE(wrapped.Is(Error::New("invalid password")));  // identity, not text
  EXPECT_FALSE(wrapped.Is(kCanceled));
  EXPECT_TRUE(Error::WithCause("stop: context canceled", kCanceled).Is(kCanceled));
  EXPECT_TRUE(Is(wrapped.cause().cause(), sentinel));
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> good = 4;
  ASSERT_OK(good);
  EXPECT_EQ(*good, 4);
  // A held value makes error() return its static ok instead of reading the variant's other
  // alternative.
  EXPECT_OK(good.error());
  Result<std::string> bad = Error::Format("bad %d", 7);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "bad 7");
}

// An ok Error says nothing about why there is no value: a debug build stops at the fault, a release
// build hands the caller a failure it can see (never an ok Result without a value).
TEST(ResultDeathTest, RefusesAnOkError) {
#ifdef NDEBUG
  const Result<std::string> from_ok = Error();
  ASSERT_FALSE(from_ok.ok());
  EXPECT_ERROR_IS(from_ok, kResultFromOkError);
  EXPECT_EQ(from_ok.error().message(), "Result built from an OK error");
#else
  EXPECT_DEATH({ Result<std::string> from_ok = Error(); }, "Result built from an OK error");
  const Error wrapped_ok = Error().Wrap("load");
  EXPECT_DEATH({ Result<int> from_ok(wrapped_ok); }, "Result built from an OK error");
#endif
}

}  // namespace
// The test assertions print the error's text, and see identity through wraps.
TEST(ErrorsTestingTest, AssertionsPrintTheErrorText) {
  const Error boom = Error::New("boom");
  // The match is by substring, so the expression text printed before "failed:" can be left out.
  EXPECT_NONFATAL_FAILURE(EXPECT_OK(boom.Wrap("save")), "failed: save: boom");
  EXPECT_NONFATAL_FAILURE(EXPECT_OK(Result<int>(boom)), "failed: boom");
  EXPECT_OK(Result<int>(7));
  EXPECT_ERROR_IS(boom.Wrap("outer"), boom);
  EXPECT_NONFATAL_FAILURE(EXPECT_ERROR_IS(Error::New("other"), boom),
                          "is \"other\", not boom (\"boom\")");
  // Ok has no message to quote, so IsError reports it in a separate, shorter form.
  EXPECT_NONFATAL_FAILURE(EXPECT_ERROR_IS(Error(), boom), "is ok, not boom");
}

}  // namespace sc
