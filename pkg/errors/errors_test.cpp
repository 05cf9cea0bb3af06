#include "pkg/errors/errors.h"

#include <gtest/gtest.h>

namespace sc {
namespace {

TEST(ErrorTest, OkAndWrapping) {
  Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_FALSE(ok);
  EXPECT_TRUE(ok.Wrap("ignored").ok());

  const Error sentinel = Error::New("invalid password");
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
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 4);
  EXPECT_TRUE(good.error().ok());
  Result<std::string> bad = Error::Format("bad %d", 7);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "bad 7");
}

}  // namespace
}  // namespace sc
