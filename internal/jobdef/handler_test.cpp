/*
 * Tests the collector around its line cap, with a log directory that cannot be created, with no
 * collector and with several threads appending, then the registry's lookup. The collector tests
 * share a fixture whose scratch directory is removed before and after each test, so Flush has to
 * create the directories it writes to.
 */
#include "internal/jobdef/handler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/jobdef/registry.h"

namespace sc::jobdef {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LogCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("joblog-test-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(LogCollectorTest, FlushAtTheLineCap) {
  const std::string id = "65f0c0ffee0123456789abcd";
  struct Case {
    // The cap itself still fits the record: 2000 lines produce no file, 2001 do.
    size_t lines;
    bool file;
  } cases[] = {{0, false}, {1, false}, {2000, false}, {2001, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    fs::remove_all(dir_);
    LogCollector log;
    for (size_t i = 1; i <= c.lines; ++i) log.Appendf("line %d", static_cast<int>(i));
    auto flushed = log.Flush(id, (dir_ / "logs/joblog").string());
    if (c.lines == 0) {
      EXPECT_EQ(flushed.log_text, "");
      EXPECT_EQ(flushed.log_file, "");
    } else if (!c.file) {
      EXPECT_EQ(flushed.log_file, "");
      EXPECT_EQ(flushed.log_text, log.String());
      EXPECT_FALSE(fs::exists(dir_ / "logs"));
    } else {
      EXPECT_EQ(flushed.log_file, id + ".log");
      std::string want = "[完整日志: " + id + ".log (2001行)]";
      for (int i = 2; i <= 2001; ++i) want += "\nline " + std::to_string(i);
      EXPECT_EQ(flushed.log_text, want);
      const fs::path file = dir_ / "logs/joblog" / (id + ".log");
      // The file ends every line with a line feed, while String only puts them between lines,
      // hence the one added here.
      EXPECT_EQ(ReadFile(file), log.String() + "\n");
      // Exactly 0644 here and 0755 below, whatever umask the test runs under, since Flush sets
      // both modes explicitly.
      EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                    fs::perms::others_read);
      EXPECT_EQ(fs::status(dir_ / "logs/joblog").permissions() & fs::perms::all,
                fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                    fs::perms::others_read | fs::perms::others_exec);
    }
  }
}

TEST_F(LogCollectorTest, UnwritableDirectoryStillGivesTheText) {
  fs::create_directories(dir_);
  // A plain file named "logs" makes both the directory creation and the opening of the log file
  // fail.
  std::ofstream(dir_ / "logs") << "a file where the directory should be";
  LogCollector log;
  for (int i = 0; i < 2001; ++i) log.Appendf("%d", i);
  auto flushed = log.Flush("65f0c0ffee0123456789abcd", (dir_ / "logs/joblog").string());
  EXPECT_EQ(flushed.log_file, "65f0c0ffee0123456789abcd.log");
  // Searching backwards from position 0 is a prefix test. The lines run from 0 to 2000, so the
  // kept text begins with 1 right after the header.
  EXPECT_EQ(flushed.log_text.rfind("[完整日志: 65f0c0ffee0123456789abcd.log (2001行)]\n1\n", 0),
            0u);
}

TEST_F(LogCollectorTest, NullCollectorAndMultilineAndConcurrency) {
  std::shared_ptr<LogCollector> none;
  Appendf(none, "ignored %d", 1);
  EXPECT_EQ(Flush(none, "x").log_text, "");

  auto log = NewLogCollector();
  Appendf(log, "a\nb");
  EXPECT_EQ(log->Lines().size(), 1u);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread holds its own reference to the collector and appends without any locking here,
    // relying on the collector's mutex.
    threads.emplace_back([log] {
      for (int i = 0; i < 500; ++i) log->Appendf("t %d", i);
    });
  }
  for (auto& th : threads) th.join();
  // The text "a\nb" counts once, and 4 threads add 500 lines each: 1 + 2000. A lost append would
  // lower the sum.
  EXPECT_EQ(log->Lines().size(), 2001u);
}

// Its name is set apart from its key, so the test can tell which of two handlers with the same key
// was kept.
class FakeHandler : public Handler {
 public:
  FakeHandler(std::string key, std::string name) : key_(std::move(key)), name_(std::move(name)) {}
  std::string Description() const override { return "fake"; }
  std::string Key() const override { return key_; }
  std::string Name() const override { return name_; }
  Error Run(const Context&, Runtime, ExecuteRequest) const override { return Error(); }

 private:
  std::string key_, name_;
};

TEST(RegistryTest, LaterHandlerWinsAndLookupIsExact) {
  auto reg = NewRegistry({std::make_shared<FakeHandler>("k", "first"),
                          std::make_shared<FakeHandler>("other", "o"),
                          std::make_shared<FakeHandler>("k", "second")});
  ASSERT_NE(reg->Get("k"), nullptr);
  EXPECT_EQ(reg->Get("k")->Name(), "second");
  EXPECT_EQ(reg->Get("K"), nullptr);
  EXPECT_EQ(reg->Get(" k"), nullptr);
  // Three handlers went in, but the two under "k" share one entry.
  EXPECT_EQ(reg->List().size(), 2u);
}

}  // namespace
}  // namespace sc::jobdef
