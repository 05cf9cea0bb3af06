/*
 * Table tests for the retry waits and for the combined check of a job's run-control members. The
 * waits go through ReadRetryPolicy and then RetryWait, so parsing, the default delay and the cap
 * are tested together. The error cases compare whole messages, so a change of wording in the
 * readers shows up here.
 */
#include "internal/store/model/rerun_policy.h"

#include <gtest/gtest.h>

#include "absl/strings/str_cat.h"
#include "pkg/errors/testing.h"

namespace sc::model {
namespace {

// The wait before each attempt doubles from the delay and stops at an hour; a delay longer than
// that is cut to it.
TEST(RerunPolicyTest, RetryWaitsDoubleUpToAnHour) {
  // Attempt 11 is the last one a job with ten retries can reach: from "1s" the wait has then
  // doubled nine times, to 512 seconds.
  struct Case {
    const char* delay;
    int64_t attempt;
    absl::Duration want;
  } cases[] = {
      {"", 2, absl::Seconds(10)},        {"", 3, absl::Seconds(20)},
      {"", 4, absl::Seconds(40)},        {"1s", 2, absl::Seconds(1)},
      {"1s", 11, absl::Seconds(512)},    {"20m", 2, absl::Minutes(20)},
      {"20m", 3, absl::Minutes(40)},     {"20m", 4, kMaxRetryDelay},
      {"20m", 11, kMaxRetryDelay},       {"3h", 2, kMaxRetryDelay},
      {"1ms", 2, absl::Milliseconds(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::StrCat(c.delay, " before attempt ", c.attempt));
    Result<RetryPolicy> policy = ReadRetryPolicy(10, c.delay);
    ASSERT_OK(policy);
    EXPECT_EQ(RetryWait(*policy, c.attempt), c.want);
  }
}

TEST(RerunPolicyTest, RunControlMembersAreChecked) {
  struct Case {
    const char* name;
    JobConfig job;
    const char* error;  // empty: accepted
  };
  // Applies a change to a default job, so that each case names just the members it sets.
  auto with = [](auto set) {
    JobConfig job;
    set(job);
    return job;
  };
  // "None" is refused because the word is matched exactly; it then goes to the duration parser,
  // whose error ends the message.
  const Case cases[] = {
      {"nothing set", {}, ""},
      {"all set", with([](JobConfig& j) {
         j.timeout = "1m";
         j.retries = 10;
         j.retry_delay = "5s";
         j.catch_up = "2h";
       }),
       ""},
      {"catch-up none", with([](JobConfig& j) { j.catch_up = "none"; }), ""},
      {"too many retries", with([](JobConfig& j) { j.retries = 11; }),
       "retries must be between 0 and 10, got 11"},
      {"a bad time limit first", with([](JobConfig& j) {
         j.timeout = "0s";
         j.retries = 11;
       }),
       "invalid timeout \"0s\": must be positive"},
      {"a negative delay", with([](JobConfig& j) { j.retry_delay = "-5s"; }),
       "invalid retryDelay \"-5s\": must be positive"},
      {"a zero window", with([](JobConfig& j) { j.catch_up = "0s"; }),
       "invalid catchUp \"0s\": must be positive, or none"},
      {"a window in another case", with([](JobConfig& j) { j.catch_up = "None"; }),
       "invalid catchUp \"None\": time: invalid duration \"None\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Error err = CheckRunControl(c.job);
    // An accepted job is mapped to the empty text, so accepted and refused cases share one
    // comparison.
    EXPECT_EQ(err.ok() ? "" : err.message(), c.error);
  }
}

}  // namespace
}  // namespace sc::model
