#include "pkg/log/log.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace sc::log {
namespace {

TEST(LoggerTest, LineForm) {
  std::vector<std::string> lines;
  absl::TimeZone berlin;
  ASSERT_TRUE(absl::LoadTimeZone("Europe/Berlin", &berlin));
  Logger logger([&](std::string_view l) { lines.emplace_back(l); },
                [] { return absl::FromUnixMillis(1714552200123); }, berlin);
  logger.Info("scheduler worker starting", {{"db", "scheduler_center"}, {"healthAddr", ":10091"}});
  logger.Debug("dropped");
  logger.Error("demofill failed",
               {{"error", Error::New("connection refused")}, {"n", 3}, {"ok", false}});
  logger.Warn("w");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "time=2024-05-01T10:30:00.123+02:00 level=INFO msg=\"scheduler worker starting\" "
            "db=scheduler_center healthAddr=:10091\n");
  EXPECT_EQ(lines[1],
            "time=2024-05-01T10:30:00.123+02:00 level=ERROR msg=\"demofill failed\" "
            "error=\"connection refused\" n=3 ok=false\n");
  EXPECT_EQ(lines[2], "time=2024-05-01T10:30:00.123+02:00 level=WARN msg=w\n");
}

TEST(LoggerTest, ValueQuoting) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "back\\slash"},
      {"line\nbreak\ttab", "\"line\\nbreak\\ttab\""},
      {std::string("nul\0", 4), "\"nul\\x00\""},
      {"\x7f", "\"\\x7f\""},
      {"ObjectID(\"66a1\")", "\"ObjectID(\\\"66a1\\\")\""},
      {"<nil>", "<nil>"},
      {"中文日志", "中文日志"},
      {"non\xC2\xA0"
       "breaking",
       "\"non\\u00a0breaking\""},
      {"bad\xff", "\"bad\\xff\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    AppendValue(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(LoggerTest, ConcurrentLinesDoNotInterleave) {
  std::string all;
  Logger logger([&](std::string_view l) { all.append(l); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < 200; ++i) logger.Info("tick", {{"thread", t}, {"i", i}});
    });
  }
  for (auto& th : threads) th.join();
  size_t count = 0;
  for (size_t pos = 0; (pos = all.find('\n', pos)) != std::string::npos; ++pos) ++count;
  EXPECT_EQ(count, 800u);
  EXPECT_EQ(all.find("time=", 1) != std::string::npos, true);
  for (size_t start = 0; start < all.size();) {
    size_t end = all.find('\n', start);
    ASSERT_EQ(all.compare(start, 5, "time="), 0);
    start = end + 1;
  }
}

}  // namespace
}  // namespace sc::log
