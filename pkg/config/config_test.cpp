#include "pkg/config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <vector>

namespace sc::config {
namespace {

namespace fs = std::filesystem;

const char* const kKeys[] = {"HTTP_PORT",
                             "WORKER_HTTP_PORT",
                             "MONGO_HOST",
                             "MONGO_PORT",
                             "MONGO_USERNAME",
                             "MONGO_PASSWORD",
                             "MONGO_AUTHSOURCE",
                             "MONGO_DATABASE",
                             "SCHEDULER_MONGO_DATABASE",
                             "REDIS_ADDR",
                             "REDIS_USERNAME",
                             "REDIS_PASSWORD",
                             "DEFAULT_ADMIN_PASSWORD",
                             "ADMIN_TOKEN_SECRET",
                             "ADMIN_TOKEN_TTL",
                             "APP_ENV",
                             "GO_ENV",
                             "ENV",
                             "A",
                             "B",
                             "C",
                             "export A",
                             "SEEN"};

// Runs each case in a fresh working directory with none of the keys above in the environment.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("cfgtest-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
    Clear();
  }
  void TearDown() override {
    Clear();
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }
  void Clear() {
    for (const char* k : kKeys) ::unsetenv(k);
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
  }
  static void Write(const std::string& name, const std::string& text) {
    std::ofstream(name, std::ios::binary) << text;
  }
  fs::path old_cwd_, dir_;
};

TEST_F(ConfigTest, DefaultsWithoutVariablesOrFiles) {
  Config c = Load();
  EXPECT_EQ(c.HTTPPort, 10090);
  EXPECT_EQ(c.WorkerHTTPPort, 10091);
  EXPECT_EQ(c.MongoHost, "127.0.0.1");
  EXPECT_EQ(c.MongoPort, 27017);
  EXPECT_EQ(c.MongoUsername, "");
  EXPECT_EQ(c.MongoPassword, "");
  EXPECT_EQ(c.MongoAuthSource, "admin");
  EXPECT_EQ(c.BusinessMongoDatabase, "im_business");
  EXPECT_EQ(c.SchedulerMongoDatabase, "scheduler_center");
  EXPECT_EQ(c.RedisAddr, "");
  EXPECT_EQ(c.DefaultAdminPassword, "koala907");
  EXPECT_EQ(c.MongoURI(), "mongodb://:@127.0.0.1:27017/?authSource=admin");
}

TEST_F(ConfigTest, FilesAndEnvironment) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;                  // process environment before loading
    std::map<std::string, std::string> files;                // file name -> content
    std::map<std::string, std::optional<std::string>> want;  // variable -> value (nullopt: unset)
  };
  const std::string long_line(65536, 'x');
  const std::vector<Case> cases = {
      {"env wins over every file",
       {{"A", "3"}},
       {{".env", "A=1\n"}, {".env.local", "A=2\n"}},
       {{"A", "3"}}},
      {".env wins over .env.local",
       {},
       {{".env", "A=1\n"}, {".env.local", "A=2\nB=5"}},
       {{"A", "1"}, {"B", "5"}}},
      {"empty env value still blocks files", {{"A", ""}}, {{".env", "A=1\n"}}, {{"A", ""}}},
      {"empty file value blocks later files",
       {},
       {{".env", "A=\n"}, {".env.local", "A=2\n"}},
       {{"A", ""}}},
      {"trimming, quotes, extra equals, comments, CRLF",
       {},
       {{".env", "  A = \"x\" \r\n B=b=c # not a comment\n   # C=1\nC\n=7\nexport A=9\n"}},
       {{"A", "\"x\""}, {"B", "b=c # not a comment"}, {"C", std::nullopt}, {"export A", "9"}}},
      {"APP_ENV from .env selects its file",
       {},
       {{".env", "APP_ENV=staging\n"}, {".env.staging", "A=s\n"}, {".env.local", "A=l\n"}},
       {{"A", "s"}}},
      {"APP_ENV is trimmed",
       {{"APP_ENV", "  staging  "}},
       {{".env.staging", "A=s\n"}},
       {{"A", "s"}}},
      {"empty APP_ENV falls to GO_ENV",
       {{"APP_ENV", "  "}, {"GO_ENV", "dev"}, {"ENV", "prod"}},
       {{".env.dev", "A=d\n"}, {".env.prod", "A=p\n"}},
       {{"A", "d"}}},
      {"ENV is the last choice", {{"ENV", "prod"}}, {{".env.prod", "A=p\n"}}, {{"A", "p"}}},
      {"overlong third line stops the file",
       {},
       {{".env", "A=1\nB=2\nC=" + long_line + "\nSEEN=1\n"}},
       {{"A", "1"}, {"B", "2"}, {"C", std::nullopt}, {"SEEN", std::nullopt}}},
      {"line of exactly 64 KiB with its line feed is read",
       {},
       {{".env", "A=" + std::string(65536 - 3, 'y') + "\nB=2"}},
       {{"A", std::string(65536 - 3, 'y')}, {"B", "2"}}},
      {"directory named .env is skipped", {}, {{".env.local", "A=l\n"}}, {{"A", "l"}}},
      {"binary noise is harmless",
       {},
       {{".env", std::string("\0=\x01\n=\n\xff\xfe=1\nA=ok", 15)}},
       {{"A", "ok"}}},
      {"a value holding a NUL is skipped, not cut short",
       {},
       {{".env", std::string("A=ab\0cd\nB=2\n", 12)}, {".env.local", "A=later\n"}},
       {{"A", "later"}, {"B", "2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    if (std::string(c.name).starts_with("directory")) fs::create_directory(".env");
    for (const auto& [k, v] : c.env) ::setenv(k.c_str(), v.c_str(), 1);
    for (const auto& [f, text] : c.files) Write(f, text);
    (void)Load();
    for (const auto& [k, v] : c.want) {
      const char* got = ::getenv(k.c_str());
      if (!v) {
        EXPECT_EQ(got, nullptr) << k;
      } else {
        ASSERT_NE(got, nullptr) << k;
        EXPECT_EQ(std::string(got), *v) << k;
      }
    }
  }
}

TEST_F(ConfigTest, OptInSettings) {
  Config defaults = Load();
  EXPECT_EQ(defaults.ExecutionRetention, "");
  EXPECT_FALSE(defaults.CreateBusinessIndexes);
  struct Case {
    const char* value;
    bool want;
  } bools[] = {{"true", true},   {"TRUE", true}, {" yes ", true}, {"1", true},      {"on", true},
               {"false", false}, {"0", false},   {"no", false},   {"maybe", false}, {"", false}};
  for (const Case& c : bools) {
    SCOPED_TRACE(c.value);
    ::setenv("CREATE_BUSINESS_INDEXES", c.value, 1);
    EXPECT_EQ(Load().CreateBusinessIndexes, c.want);
  }
  ::unsetenv("CREATE_BUSINESS_INDEXES");
  ::setenv("EXECUTION_RETENTION", "720h", 1);
  EXPECT_EQ(Load().ExecutionRetention, "720h");
  ::unsetenv("EXECUTION_RETENTION");
}

// The worker's and api's operating settings: nothing changes unless they are given.
TEST_F(ConfigTest, OperatingSettings) {
  const char* const keys[] = {
      "WORKER_RELOAD_INTERVAL", "WORKER_CLUSTER",  "WORKER_ID",      "API_ID",
      "HEARTBEAT_INTERVAL",     "METRICS_ENABLED", "CONSOLE_ENABLED"};
  for (const char* k : keys) ::unsetenv(k);
  Config d = Load();
  EXPECT_EQ(d.WorkerReloadInterval, "");
  EXPECT_FALSE(d.WorkerCluster);
  EXPECT_EQ(d.WorkerID, "");
  EXPECT_EQ(d.ApiID, "");
  EXPECT_EQ(d.HeartbeatInterval, "10s");
  EXPECT_FALSE(d.MetricsEnabled);
  EXPECT_FALSE(d.ConsoleEnabled);

  Write(".env", "WORKER_RELOAD_INTERVAL=15s\nWORKER_CLUSTER=yes\nWORKER_ID=w-1\n");
  ::setenv("API_ID", "api-1", 1);
  ::setenv("HEARTBEAT_INTERVAL", "2s", 1);
  ::setenv("METRICS_ENABLED", "true", 1);
  ::setenv("CONSOLE_ENABLED", "true", 1);
  Config c = Load();
  EXPECT_EQ(c.WorkerReloadInterval, "15s");
  EXPECT_TRUE(c.WorkerCluster);
  EXPECT_EQ(c.WorkerID, "w-1");
  EXPECT_EQ(c.ApiID, "api-1");
  EXPECT_EQ(c.HeartbeatInterval, "2s");
  EXPECT_TRUE(c.MetricsEnabled);
  EXPECT_TRUE(c.ConsoleEnabled);
  for (const char* k : keys) ::unsetenv(k);
}

TEST_F(ConfigTest, Settings) {
  struct Case {
    const char* value;
    int64_t want;
  } ints[] = {
      {"abc", 10090},
      {"", 10090},
      {" 8080", 10090},
      {"8080 ", 10090},
      {"+8080", 8080},
      {"-5", -5},
      {"0", 0},
      {"1.5", 10090},
      {"+", 10090},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 10090},
      {"-9223372036854775808", INT64_MIN},
      {"0x10", 10090},
  };
  for (const Case& c : ints) {
    SCOPED_TRACE(c.value);
    ::setenv("HTTP_PORT", c.value, 1);
    EXPECT_EQ(Load().HTTPPort, c.want);
  }
  ::unsetenv("HTTP_PORT");
  Write(".env", "HTTP_PORT = 8080\nMONGO_USERNAME=u\nMONGO_PASSWORD=p%40ss\nMONGO_DATABASE=\n");
  ::setenv("MONGO_HOST", " db.local ", 1);
  Config c = Load();
  EXPECT_EQ(c.HTTPPort, 8080);
  EXPECT_EQ(c.MongoHost, " db.local ") << "text settings from the environment are not trimmed";
  EXPECT_EQ(c.BusinessMongoDatabase, "im_business") << "an emptied text setting falls back";
  EXPECT_EQ(c.MongoURI(), "mongodb://u:p%40ss@ db.local :27017/?authSource=admin");
}

TEST(TrimSpaceTest, UnicodeSpaces) {
  EXPECT_EQ(TrimSpace("\xC2\xA0 a b\t\xE3\x80\x80"), "a b");
  EXPECT_EQ(TrimSpace("\xE3\x80"), "\xE3\x80");  // a cut sequence is not a space
  EXPECT_EQ(TrimSpace(" \v\f "), "");
}

}  // namespace
}  // namespace sc::config
