/*
 * Checks the decoding of one file's text, the sync of a directory and the listing of its paths,
 * using real temporary files and a fake store. The decoding table needs neither files nor store.
 * The other tests share a fixture: Write and File lay out the input, Sync runs the loader and
 * collects its log lines, and Upserted and Keys read from the fake's call log what was written and
 * in which order. Log lines and recorded calls pile up within a test, so a loop over cases has to
 * clear or replace whatever it counts.
 */
#include "internal/jobdef/loader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "internal/store/fakes/fakes.h"
#include "pkg/errors/testing.h"

namespace sc::jobdef {
namespace {

namespace fs = std::filesystem;

// A case with an empty `error` must decode and match `want` field by field; any other must fail
// with exactly that message, and its `want` is not looked at.
TEST(DecodeJobConfigFileTest, Table) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;  // empty: decodes
    model::JobConfig want;
  };
  auto job = [](const char* name, const char* key, const char* type, const char* value,
                const char* params) {
    model::JobConfig j;
    j.name = name;
    j.handler_key = key;
    j.schedule_type = type;
    j.schedule_value = value;
    j.default_params = params;
    return j;
  };
  const Case cases[] = {
      {"all members",
       R"({"name":"Nightly","handlerKey":"sample-handler","scheduleType":"interval",
           "scheduleValue":"90s","defaultParams":"{\"limit\":10}"})",
       "", job("Nightly", "sample-handler", "interval", "90s", R"({"limit":10})")},
      {"a time limit, kept as written", R"({"handlerKey":"k","timeout":"90s"})", "",
       [&] {
         // Starts from the common fields and adds the one that job() has no argument for; the
         // lambda is called on the spot to give the value.
         model::JobConfig j = job("", "k", "", "", "");
         j.timeout = "90s";
         return j;
       }()},
      {"an overlap policy, kept as written", R"({"handlerKey":"k","overlap":"forbid"})", "",
       [&] {
         model::JobConfig j = job("", "k", "", "", "");
         j.overlap = "forbid";
         return j;
       }()},
      {"names in another case", R"({"HandlerKey":"k","NAME":"n","ScheduleType":"cron"})", "",
       job("n", "k", "cron", "", "")},
      {"null and missing members, unknown ones ignored",
       R"({"handlerKey":"k","name":null,"enabled":true,"extra":{"a":[1,2]}})", "",
       job("", "k", "", "", "")},
      {"missing handler key is left to the caller", R"({"name":"n"})", "",
       job("n", "", "", "", "")},
      {"params as an object",
       R"({"handlerKey":"k","defaultParams":{"limit":10}})",
       "json: cannot unmarshal object into Go struct field configFile.defaultParams of type string",
       {}},
      {"number for a text",
       R"({"handlerKey":"k","name":5})",
       "json: cannot unmarshal number into Go struct field configFile.name of type string",
       {}},
      {"text after the object",
       R"({"handlerKey":"k"} x)",
       "invalid character 'x' after top-level value",
       {}},
      {"syntax error wins over a type error", R"({"name":5,)", "unexpected end of JSON input", {}},
      {"empty file", "", "unexpected end of JSON input", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<model::JobConfig> got = DecodeJobConfigFile(c.text);
    if (*c.error != '\0') {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_OK(got) << got.error().message();
    EXPECT_EQ(got->name, c.want.name);
    EXPECT_EQ(got->handler_key, c.want.handler_key);
    EXPECT_EQ(got->schedule_type, c.want.schedule_type);
    EXPECT_EQ(got->schedule_value, c.want.schedule_value);
    EXPECT_EQ(got->default_params, c.want.default_params);
    EXPECT_EQ(got->timeout, c.want.timeout);
    EXPECT_EQ(got->overlap, c.want.overlap);
    // One case has "enabled":true in its text, so this also shows that a file cannot switch a job
    // on: the decoder knows no such member and skips it.
    EXPECT_FALSE(got->enabled);
    EXPECT_TRUE(got->id.IsZero());
  }
}

// Holds a directory, a fake store and the captured log lines. GoogleTest builds a new fixture
// object for each test, so the store and the lines start out empty without any work in SetUp.
class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("loader-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  // Takes the key first, then the name, and pastes both in without escaping, so neither may hold a
  // quote or a backslash. File("ka", "A") yields a job named "A" with handlerKey "ka", run every
  // "1m".
  static std::string File(const std::string& key, const std::string& name) {
    return R"({"name":")" + name + R"(","handlerKey":")" + key +
           R"(","scheduleType":"interval","scheduleValue":"1m"})";
  }
  Error Sync(const std::string& dir) {
    log::Logger logger([this](std::string_view line) { lines_.emplace_back(line); });
    return SyncJobConfigs(Context(), dir, *store_, logger);
  }
  // The jobs the sync wrote, in order.
  std::vector<model::JobConfig> Upserted() const {
    // Upserts that the fake was told to refuse are filtered out, which lets Keys() stand for what
    // was stored rather than what was tried.
    return store_->ArgsOf(store_->upserts, store::fakes::Calls::kSucceeded);
  }
  std::vector<std::string> Keys() const {
    std::vector<std::string> keys;
    for (const auto& j : Upserted()) keys.push_back(j.handler_key);
    return keys;
  }
  // Each store gets its own call log, so replacing store_ also restarts the list that Keys()
  // returns.
  static std::shared_ptr<store::fakes::FakeJobStore> NewStore() {
    return std::make_shared<store::fakes::FakeJobStore>(std::make_shared<store::fakes::CallLog>());
  }

  fs::path dir_;
  std::shared_ptr<store::fakes::FakeJobStore> store_ = NewStore();
  std::vector<std::string> lines_;
};

// The files are created out of order. Sorted by byte, '.' (0x2E) comes before 'B' (0x42), which
// comes before 'a' (0x61), hence khidden, kB, ka, kb.
TEST_F(SyncTest, FilesInByteOrderAndOnlyJsonOnes) {
  Write("b.json", File("kb", "B"));
  Write("a.json", File("ka", "A"));
  Write(".hidden.json", File("khidden", "Hidden"));
  Write("B.json", File("kB", "upper"));
  Write("README.txt", "not json at all");
  // The suffix test is case-sensitive and looks at the very end of the name. This file and
  // d.json.bak hold invalid JSON, so picking up either would fail the sync instead of passing
  // unnoticed.
  Write("c.JSON", "not json either");
  Write("d.json.bak", "{");
  fs::create_directories(dir_ / "sub");
  // A valid job, so a search of subdirectories would show up as an extra key "ksub".
  std::ofstream(dir_ / "sub" / "e.json") << File("ksub", "Sub");

  ASSERT_OK(Sync(dir_.string()));
  EXPECT_EQ(Keys(), (std::vector<std::string>{"khidden", "kB", "ka", "kb"}));
  // One line per synced file and no closing summary; index 2 is therefore ka, the third in byte
  // order.
  ASSERT_EQ(lines_.size(), 4u);
  EXPECT_NE(
      lines_[2].find(R"(level=INFO msg="synced job config" handlerKey=ka name=A file=a.json)"),
      std::string::npos)
      << lines_[2];
  const model::JobConfig a = Upserted()[2];
  EXPECT_EQ(a.schedule_type, "interval");
  EXPECT_EQ(a.schedule_value, "1m");
  EXPECT_FALSE(a.enabled);
}

TEST_F(SyncTest, NoFilesIsNoError) {
  struct Case {
    const char* name;
    std::string dir;
  } cases[] = {
      {"empty directory", dir_.string()},
      {"missing directory", (dir_ / "missing").string()},
      {"a file, not a directory", (dir_ / "plain").string()},
      {"a link to nowhere", (dir_ / "dangling").string()},
  };
  // The table above holds only path strings, so what they point to can be created afterwards.
  // "missing" and "nowhere" are never created.
  Write("plain", "x");
  fs::create_directory_symlink(dir_ / "nowhere", dir_ / "dangling");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case expects exactly one line, which lines kept from the case before would spoil.
    lines_.clear();
    ASSERT_OK(Sync(c.dir));
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_NE(lines_[0].find("level=INFO msg=\"no job config files found\" dir=" + c.dir),
              std::string::npos)
        << lines_[0];
  }
  // All the cases share one store, so a single check after the loop covers them.
  EXPECT_TRUE(Upserted().empty());
}

TEST_F(SyncTest, UnreadableDirectoryIsNoError) {
  // Permissions do not hold back the super-user, so only another user can see this.
  if (::geteuid() == 0) GTEST_SKIP() << "runs as root: every directory is readable";
  const fs::path locked = dir_ / "locked";
  fs::create_directories(locked);
  std::ofstream(locked / "a.json") << File("ka", "A");
  fs::permissions(locked, fs::perms::none);
  const Error err = Sync(locked.string());
  // The result is kept and checked only after the permissions are back: a failing ASSERT leaves
  // the test at once, and TearDown could not then empty the locked directory.
  fs::permissions(locked, fs::perms::owner_all);
  ASSERT_OK(err);
  EXPECT_TRUE(Upserted().empty());
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("msg=\"no job config files found\""), std::string::npos) << lines_[0];
}

// Puts a bad b.json between two good files and compares the full error text. The directory case
// shows "read <path>:" twice because opening a directory read-only succeeds and reading it fails:
// ReadWholeFile words the inner part and the sync wraps it. The dangling link already fails in
// open, so its inner part begins with "open".
TEST_F(SyncTest, FirstErrorStopsTheSync) {
  const std::string d = dir_.string();
  const Error boom = Error::New("server selection timeout");
  struct Case {
    const char* name;
    std::function<void()> setup;  // writes the bad file "b.json" (or a directory of that name)
    std::string want;
  } cases[] = {
      {"directory named like a file", [&] { fs::create_directories(dir_ / "b.json"); },
       "read " + d + "/b.json: read " + d + "/b.json: is a directory"},
      {"dangling link", [&] { fs::create_symlink(dir_ / "nowhere", dir_ / "b.json"); },
       "read " + d + "/b.json: open " + d + "/b.json: no such file or directory"},
      {"invalid JSON", [&] { Write("b.json", "{\"handlerKey\":"); },
       "parse " + d + "/b.json: unexpected end of JSON input"},
      {"params as an object",
       [&] { Write("b.json", R"({"handlerKey":"kb","defaultParams":{"x":1}})"); },
       "parse " + d +
           "/b.json: json: cannot unmarshal object into Go struct field "
           "configFile.defaultParams of type string"},
      {"empty handler key", [&] { Write("b.json", R"({"name":"B","handlerKey":""})"); },
       d + "/b.json: handlerKey is required"},
      {"null handler key", [&] { Write("b.json", R"({"name":"B","handlerKey":null})"); },
       d + "/b.json: handlerKey is required"},
      {"unreadable time limit",
       [&] { Write("b.json", R"({"name":"B","handlerKey":"kb","timeout":"soon"})"); },
       d + R"(/b.json: invalid timeout "soon": time: invalid duration "soon")"},
      {"unknown overlap policy",
       [&] { Write("b.json", R"({"name":"B","handlerKey":"kb","overlap":"queue"})"); },
       d + R"(/b.json: invalid overlap "queue": must be allow, forbid or replace)"},
      {"store failure", [&] { Write("b.json", File("kfail", "B")); },
       "upsert kfail: server selection timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before may have left b.json as a directory or a link, which would get in the way of
    // writing a plain file there.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    store_ = NewStore();
    // The failure is tied to the key "kfail", so ka still succeeds, and the cases that don't use
    // that key are unaffected.
    store_->Fail("UpsertByHandlerKey", store::fakes::Failure::Always(boom).For("kfail"));
    Write("a.json", File("ka", "A"));
    Write("c.json", File("kc", "C"));
    c.setup();
    Error err = Sync(d);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(Keys(), std::vector<std::string>{"ka"}) << "a.json synced, c.json never read";
  }
  // The store's error stays reachable through the wrap.
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  // store_ is still the one from the last case, with its failure rule in place, so this first file
  // already hits it.
  Write("a.json", File("kfail", "A"));
  EXPECT_TRUE(Is(Sync(d), boom));
}

// Covers a link to a file and a link to the whole directory. What counts is the name of the entry,
// not of its target: a.json is read although it leads to target.txt, and the log shows a.json.
TEST_F(SyncTest, LinksAreFollowed) {
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "target.txt") << File("klinked", "Linked");
  const fs::path jobs = dir_ / "jobs";
  fs::create_directories(jobs);
  fs::create_symlink(elsewhere / "target.txt", jobs / "a.json");
  std::ofstream(jobs / "b.json") << File("kb", "B");
  const fs::path linked_dir = dir_ / "linked-jobs";
  fs::create_directory_symlink(jobs, linked_dir);

  ASSERT_OK(Sync(linked_dir.string()));
  EXPECT_EQ(Keys(), (std::vector<std::string>{"klinked", "kb"}));
  EXPECT_NE(lines_[0].find("file=a.json"), std::string::npos) << lines_[0];
}

// `dir` is the spelling under test and `folder` the plain place it must lead to. For
// "/./two/../one" the cleaning cancels "two" against ".." in the text alone, giving "one". No
// directory "two" exists, so opening the uncleaned path would fail.
TEST_F(SyncTest, DirectoryNameIsTakenAsItIs) {
  struct Case {
    const char* name;
    std::string dir;     // as given to the sync
    std::string folder;  // where the file is, below dir_
  } cases[] = {
      {"pattern characters", (dir_ / "x[*?").string(), "x[*?"},
      {"a backslash", (dir_ / "a\\b").string(), "a\\b"},
      {"repeated and trailing slashes", dir_.string() + "//one/", "one"},
      {"dot and dot-dot elements", dir_.string() + "/./two/../one", "one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last two cases share the folder "one"; creating it again is no error, and the file is
    // simply rewritten.
    fs::create_directories(dir_ / c.folder);
    std::ofstream(dir_ / c.folder / "a.json") << File("ka", "A");
    EXPECT_EQ(ListJobConfigFiles(c.dir),
              std::vector<std::string>{(dir_ / c.folder / "a.json").string()});
  }
  // Wildcards in the name are not expanded: "*" names no directory here.
  EXPECT_TRUE(ListJobConfigFiles((dir_ / "*").string()).empty());
}

}  // namespace
}  // namespace sc::jobdef
