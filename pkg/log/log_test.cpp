#include "pkg/log/log.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"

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

// The time text of a second is reused for the records within it: each still shows its own
// milliseconds and its zone's offset, across seconds, before 1970 and over a change of offset.
TEST(LoggerTest, TimeTextOfEachRecord) {
  absl::TimeZone berlin;
  ASSERT_TRUE(absl::LoadTimeZone("Europe/Berlin", &berlin));
  struct Case {
    int64_t unix_millis;
    const char* want;
  } cases[] = {
      {1714552200123, "2024-05-01T10:30:00.123+02:00"},
      {1714552200999, "2024-05-01T10:30:00.999+02:00"},
      {1714552200000, "2024-05-01T10:30:00.000+02:00"},
      {1714552201005, "2024-05-01T10:30:01.005+02:00"},
      {1714552200123, "2024-05-01T10:30:00.123+02:00"},  // back to an earlier second
      {-500, "1970-01-01T00:59:59.500+01:00"},
      {-1, "1970-01-01T00:59:59.999+01:00"},
      // The end of summer time in 2024: the same wall-clock hour twice, another offset.
      {1729990799250, "2024-10-27T02:59:59.250+02:00"},
      {1729990800250, "2024-10-27T02:00:00.250+01:00"},
  };
  int64_t now = 0;
  std::vector<std::string> lines;
  Logger logger([&](std::string_view l) { lines.emplace_back(l); },
                [&now] { return absl::FromUnixMillis(now); }, berlin);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    now = c.unix_millis;
    lines.clear();
    logger.Info("m");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], absl::StrCat("time=", c.want, " level=INFO msg=m\n"));
  }
}

// Buffered records are held while a flusher runs and keep their place among the others: a record
// written with Log, Flush and the logger's end each write out what is held first.
TEST(LoggerTest, BufferedRecordsKeepTheirOrderAndAreNeverLost) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> writes;
  auto sink = [&](std::string_view l) {
    std::lock_guard<std::mutex> lock(mu);
    writes.emplace_back(l);
    cv.notify_all();
  };
  auto taken = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return std::exchange(writes, {});
  };
  const auto clock = [] { return absl::FromUnixMillis(1714552200123); };
  {
    Logger logger(sink, clock, absl::UTCTimeZone());
    // Without a flusher a buffered record goes out at once.
    logger.Buffered(Level::kInfo, "a");
    logger.Buffered(Level::kDebug, "dropped");
    EXPECT_EQ(taken().size(), 1u);

    // A flusher that never gets its turn during the test: only the writes below move the lines.
    logger.StartFlusher(absl::Hours(1));
    logger.Buffered(Level::kInfo, "b");
    logger.Buffered(Level::kInfo, "c");
    EXPECT_TRUE(taken().empty());
    logger.Warn("d");
    std::vector<std::string> got = taken();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0],
              "time=2024-05-01T08:30:00.123Z level=INFO msg=b\n"
              "time=2024-05-01T08:30:00.123Z level=INFO msg=c\n");
    EXPECT_EQ(got[1], "time=2024-05-01T08:30:00.123Z level=WARN msg=d\n");

    logger.Buffered(Level::kInfo, "e");
    logger.Flush();
    EXPECT_EQ(taken().size(), 1u);
    logger.Flush();  // nothing held: nothing written
    EXPECT_TRUE(taken().empty());
    logger.Buffered(Level::kInfo, "f");
  }
  std::vector<std::string> last = taken();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_NE(last[0].find("msg=f"), std::string::npos);

  // A flusher with a short period writes the held lines out on its own.
  Logger logger(sink, clock, absl::UTCTimeZone());
  logger.StartFlusher(absl::Milliseconds(10));
  logger.Buffered(Level::kInfo, "g");
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [&] { return !writes.empty(); });
  EXPECT_NE(writes[0].find("msg=g"), std::string::npos);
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
