#include "internal/instance/log_retention.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "pkg/errors/testing.h"

namespace sc::instance {
namespace {

namespace fs = std::filesystem;

constexpr char kOldName[] = "65f0c0ffee0123456789abcd.log";
constexpr char kYoungName[] = "65f0c0ffee0123456789abce.log";

class PruneLogFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            absl::StrCat("log-retention-test-", ::getpid(), "-",
                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(dir());
    fs::create_directories(root_ / "elsewhere");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path dir() const { return root_ / "logs" / "joblog"; }

  // A file with content, last modified `age` ago.
  static void Write(const fs::path& path, std::chrono::hours age) {
    std::ofstream(path) << "line\n";
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
  }

  std::set<std::string> Left() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir())) names.insert(e.path().filename());
    return names;
  }

  fs::path root_;
};

// Only old regular files named like the log collector's files go; links, folders and their
// contents, files of other names and young files stay, and so does what a link points to.
TEST_F(PruneLogFilesTest, DeletesOnlyOldLogFilesOfTheFolderItself) {
  const std::chrono::hours old(48), young(1);
  Write(dir() / kOldName, old);
  Write(dir() / kYoungName, young);
  const std::set<std::string> kept_names = {
      "65F0C0FFEE0123456789ABCD.log",   // upper case: not a name the collector writes
      "65f0c0ffee0123456789abc.log",    // 23 digits
      "65f0c0ffee0123456789abcd.log~",  // an editor's copy
      "65f0c0ffee0123456789abcd.txt",  "notes.log", "keep.txt",
  };
  for (const std::string& name : kept_names) Write(dir() / name, old);
  // A link named like a log file, to an old log file outside the folder.
  const fs::path outside = root_ / "elsewhere" / "65f0c0ffee0123456789abcf.log";
  Write(outside, old);
  fs::create_symlink(outside, dir() / "65f0c0ffee0123456789abd0.log");
  // A link to a file in the folder: the file goes by its own name only.
  fs::create_symlink(dir() / kYoungName, dir() / "65f0c0ffee0123456789abd1.log");
  // A folder named like a log file, holding an old log file.
  const fs::path sub = dir() / "65f0c0ffee0123456789abd2.log";
  fs::create_directory(sub);
  Write(sub / kOldName, old);
  fs::last_write_time(sub, fs::file_time_type::clock::now() - old);

  auto deleted = PruneLogFiles(Context(), dir().string(), absl::Now() - absl::Hours(24));
  ASSERT_OK(deleted);
  EXPECT_EQ(*deleted, 1);
  std::set<std::string> want = kept_names;
  want.insert({kYoungName, "65f0c0ffee0123456789abd0.log", "65f0c0ffee0123456789abd1.log",
               "65f0c0ffee0123456789abd2.log"});
  EXPECT_EQ(Left(), want);
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(sub / kOldName));

  // A second pass finds nothing left to delete.
  deleted = PruneLogFiles(Context(), dir().string(), absl::Now() - absl::Hours(24));
  ASSERT_OK(deleted);
  EXPECT_EQ(*deleted, 0);
}

TEST_F(PruneLogFilesTest, MissingFolderCancellationAndUnreadableFolder) {
  // No full log was ever written: nothing to do, no error.
  auto missing = PruneLogFiles(Context(), (root_ / "nothing" / "here").string(), absl::Now());
  ASSERT_OK(missing);
  EXPECT_EQ(*missing, 0);

  // A stopped program deletes nothing more.
  Write(dir() / kOldName, std::chrono::hours(48));
  auto [ctx, cancel] = Context::WithCancel(Context());
  cancel();
  auto canceled = PruneLogFiles(ctx, dir().string(), absl::Now());
  ASSERT_FALSE(canceled.ok());
  EXPECT_TRUE(canceled.error().Is(kCanceled));
  EXPECT_TRUE(fs::exists(dir() / kOldName));

  // A file where the folder should be is a failure to report, not an empty folder.
  Write(root_ / "plain", std::chrono::hours(48));
  EXPECT_FALSE(PruneLogFiles(Context(), (root_ / "plain").string(), absl::Now()).ok());
}

}  // namespace
}  // namespace sc::instance
