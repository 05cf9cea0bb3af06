#include "internal/store/model/words.h"

#include <string>

#include "gtest/gtest.h"

namespace sc::model {
namespace {

TEST(WordsTest, EveryWordParsesBackAndNothingElseDoes) {
  for (auto k : {ScheduleKind::kManual, ScheduleKind::kInterval, ScheduleKind::kCron}) {
    EXPECT_EQ(ParseScheduleKind(Word(k)), k) << Word(k);
  }
  for (auto k : {TriggerKind::kSchedule, TriggerKind::kManual}) {
    EXPECT_EQ(ParseTriggerKind(Word(k)), k) << Word(k);
  }
  for (auto s : {RunStatus::kIdle, RunStatus::kRunning, RunStatus::kSuccess, RunStatus::kFailed}) {
    EXPECT_EQ(ParseRunStatus(Word(s)), s) << Word(s);
  }
  // Stored words are compared exactly: another case, a space or an empty text is no word.
  for (const std::string text : {"", "Manual", "cron ", " interval", "SUCCESS", "fail", "idle\n"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseScheduleKind(text).has_value());
    EXPECT_FALSE(ParseTriggerKind(text).has_value());
    EXPECT_FALSE(ParseRunStatus(text).has_value());
  }
}

}  // namespace
}  // namespace sc::model
