/*
 * Checks on real time and threads that a cancel travels down the tree but not up, that a parent's
 * earlier deadline caps a child's, and that a cancel ends a sleep early.
 */
#include "pkg/context/context.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/errors/testing.h"

namespace sc {
namespace {

TEST(ContextTest, CancelPropagatesToChildrenOnly) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto [grandchild, cancel_grandchild] = Context::WithTimeout(child, absl::Hours(1));
  EXPECT_OK(grandchild.Err());

  cancel_child();
  EXPECT_TRUE(child.Err().Is(kCanceled));
  EXPECT_TRUE(grandchild.Err().Is(kCanceled));
  EXPECT_OK(parent.Err());

  cancel_parent();
  // Made after the cancel, so it never joins the parent's list; Make copies the stored error into
  // it.
  auto [late, cancel_late] = Context::WithCancel(parent);
  EXPECT_TRUE(late.Err().Is(kCanceled)) << "a child of a done context starts done";
  cancel_late();
  cancel_grandchild();
}

TEST(ContextTest, DeadlineIsInheritedAndReported) {
  auto [parent, cancel] = Context::WithTimeout(Context::Background(), absl::Milliseconds(30));
  // The hour is cut to the parent's 30 ms, which also ends the 10 s sleep below.
  auto [child, cancel_child] = Context::WithTimeout(parent, absl::Hours(1));
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  EXPECT_TRUE(child.SleepFor(absl::Seconds(10)).Is(kDeadlineExceeded));
  EXPECT_TRUE(child.Err().Is(kDeadlineExceeded));
  cancel();
  cancel_child();
}

TEST(ContextTest, SleepWakesOnCancel) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c();
  });
  absl::Time start = absl::Now();
  EXPECT_TRUE(ctx.SleepFor(absl::Seconds(30)).Is(kCanceled));
  // Lies between the 20 ms cancel and the 30 s sleep, so a slow machine still passes but a missed
  // wake does not.
  EXPECT_LT(absl::Now() - start, absl::Seconds(10));
  t.join();
  EXPECT_OK(Context::Background().SleepFor(absl::Milliseconds(1)));
}

}  // namespace
}  // namespace sc
