/*
 * Checks the settings loader against the real process environment and real `.env` files in a
 * scratch directory. Most tests run in a fixture that moves the process into that directory, put
 * variables and files in place, call `Load` and compare the resulting `Config`, its warnings or
 * the environment itself. Because `Load` leaves what it took from the files in the environment,
 * state would pass from one case to the next unless it is removed between them. The parsing of a
 * retention text and the trimming of white space are tested apart, without the fixture.
 */
#include "pkg/config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace sc::config {
namespace {

namespace fs = std::filesystem;

// A variable set by one case would keep a later case's file from setting it, since existing
// variables win; names used by the file cases therefore belong in this list. `export A` is a real
// entry: the loader takes the whole text before the `=` as the key. A test that uses a variable
// not listed here has to unset it itself.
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
                             "EXECUTION_RETENTION",
                             "WORKER_RELOAD_INTERVAL",
                             "WORKER_MAX_CONCURRENT_RUNS",
                             "API_MAX_HANDLER_THREADS",
                             "EXECUTION_TOTAL_CAP",
                             "API_LISTEN_ADDRESS",
                             "API_MAX_CONNECTIONS_PER_CLIENT",
                             "API_HEADER_TIMEOUT",
                             "API_CORS_ORIGINS",
                             "MIN_PASSWORD_LENGTH",
                             "HEARTBEAT_INTERVAL",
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
    // Kept before the move, as the working directory belongs to the whole process and must be
    // given back.
    old_cwd_ = fs::current_path();
    // The process id keeps test processes that run side by side out of each other's directory.
    // Tests within one process share the name, so it is emptied first.
    dir_ = fs::temp_directory_path() / ("cfgtest-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // `LoadEnvFiles` opens its files by relative name, so the working directory decides which ones
    // it finds.
    fs::current_path(dir_);
    Clear();
  }
  void TearDown() override {
    Clear();
    // The process leaves the directory before it is deleted; otherwise it would be left with a
    // working directory that no longer exists.
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }
  // Also called between the cases of a table, so it empties the directory but keeps it, as it is
  // still the working directory. `dir_` must exist by then, or the iterator throws.
  void Clear() {
    for (const char* k : kKeys) ::unsetenv(k);
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
  }
  static void Write(const std::string& name, const std::string& text) {
    // Binary mode keeps line endings as written, and streaming a `std::string` writes NUL bytes
    // too. The temporary stream is closed at the end of the statement, so the text is in the file
    // before `Load` reads it.
    std::ofstream(name, std::ios::binary) << text;
  }
  fs::path old_cwd_, dir_;
};

// Relies on the fixture having removed these variables; a value inherited from the shell that runs
// the tests would otherwise show up here.
TEST_F(ConfigTest, DefaultsWithoutVariablesOrFiles) {
  Config c = Load();
  EXPECT_EQ(c.http_port, 10090);
  EXPECT_EQ(c.worker_http_port, 10091);
  EXPECT_EQ(c.mongo_host, "127.0.0.1");
  EXPECT_EQ(c.mongo_port, 27017);
  EXPECT_EQ(c.mongo_username, "");
  EXPECT_EQ(c.mongo_password, "");
  EXPECT_EQ(c.mongo_auth_source, "admin");
  EXPECT_EQ(c.business_mongo_database, "im_business");
  EXPECT_EQ(c.scheduler_mongo_database, "scheduler_center");
  EXPECT_EQ(c.redis_addr, "");
  EXPECT_EQ(c.default_admin_password, "koala907");
}

// Compares the environment after `Load`, not the `Config`, because precedence between the files is
// settled entirely by which variables get set.
TEST_F(ConfigTest, FilesAndEnvironment) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;                  // process environment before loading
    std::map<std::string, std::string> files;                // file name -> content
    std::map<std::string, std::optional<std::string>> want;  // variable -> value (nullopt: unset)
  };
  // As long as the whole limit, so with `C=` in front and a line feed behind, the line is
  // certainly refused.
  const std::string long_line(65536, 'x');
  // The accepted 64 KiB line is exact: `A=` is 2 bytes, the value 65533 and the line feed 1,
  // together 65536. In the overlong case A and B keep their values, while SEEN, though short, is
  // not set because reading stops at the line before it. Texts with a NUL are built with an
  // explicit length (15 and 12), since a plain literal would end at the NUL. In the last case the
  // refused A leaves room for `.env.local` to set it.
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
    // Removes the variables and files of the case before, including those that `Load` itself put
    // into the environment.
    Clear();
    // `files` can only describe regular files, so the name of the case asks for the directory;
    // renaming that case without its first word would drop what it tests.
    if (std::string(c.name).starts_with("directory")) fs::create_directory(".env");
    // Overwriting is on, so the case's value holds whatever was there; this has to come before
    // `Load`, which gives existing variables precedence.
    for (const auto& [k, v] : c.env) ::setenv(k.c_str(), v.c_str(), 1);
    for (const auto& [f, text] : c.files) Write(f, text);
    (void)Load();
    for (const auto& [k, v] : c.want) {
      const char* got = ::getenv(k.c_str());
      // Unset and empty are different results: an empty variable gives a pointer to an empty
      // string, not null.
      if (!v) {
        EXPECT_EQ(got, nullptr) << k;
      } else {
        // Has to be an `ASSERT`: going on would build a `std::string` from a null pointer. It also
        // leaves the test, so the cases after a failure here do not run.
        ASSERT_NE(got, nullptr) << k;
        EXPECT_EQ(std::string(got), *v) << k;
      }
    }
  }
}

TEST_F(ConfigTest, OptInSettings) {
  // With neither variables nor files, features that delete records or create indexes must be off.
  Config defaults = Load();
  EXPECT_EQ(defaults.execution_retention, std::nullopt);
  EXPECT_FALSE(defaults.create_business_indexes);
  EXPECT_FALSE(defaults.apply_global_config);
  EXPECT_EQ(defaults.min_password_length, 8u);
  struct Case {
    const char* value;
    bool want;
  } bools[] = {{"true", true},   {"TRUE", true}, {" yes ", true}, {"1", true},      {"on", true},
               {"false", false}, {"0", false},   {"no", false},   {"maybe", false}, {"", false}};
  // ` yes ` and `TRUE` show the trimming and the lower-casing. `maybe` and the empty text are not
  // read as false; they give the field's initial value, which happens to be false.
  for (const Case& c : bools) {
    SCOPED_TRACE(c.value);
    ::setenv("CREATE_BUSINESS_INDEXES", c.value, 1);
    EXPECT_EQ(Load().create_business_indexes, c.want);
  }
  ::unsetenv("CREATE_BUSINESS_INDEXES");
  ::setenv("EXECUTION_RETENTION", "720h", 1);
  EXPECT_EQ(Load().execution_retention, absl::Hours(720));
  ::unsetenv("EXECUTION_RETENTION");
}

// The worker's and api's operating settings: nothing changes unless they are given.
TEST_F(ConfigTest, OperatingSettings) {
  // `WORKER_CLUSTER`, `WORKER_ID`, `API_ID`, `METRICS_ENABLED` and `CONSOLE_ENABLED` are not in
  // `kKeys`, so the fixture does not remove them and this test does so itself, before and after.
  const char* const keys[] = {
      "WORKER_RELOAD_INTERVAL", "WORKER_CLUSTER",  "WORKER_ID",      "API_ID",
      "HEARTBEAT_INTERVAL",     "METRICS_ENABLED", "CONSOLE_ENABLED"};
  for (const char* k : keys) ::unsetenv(k);
  Config d = Load();
  EXPECT_EQ(d.worker_reload_interval, std::nullopt);
  EXPECT_FALSE(d.worker_cluster);
  EXPECT_EQ(d.worker_id, "");
  EXPECT_EQ(d.api_id, "");
  EXPECT_EQ(d.heartbeat_interval, absl::Seconds(10));
  EXPECT_FALSE(d.metrics_enabled);
  EXPECT_FALSE(d.console_enabled);

  // Three settings come from a file and four from the process, so both ways into the environment
  // are covered by one `Load`.
  Write(".env", "WORKER_RELOAD_INTERVAL=15s\nWORKER_CLUSTER=yes\nWORKER_ID=w-1\n");
  ::setenv("API_ID", "api-1", 1);
  ::setenv("HEARTBEAT_INTERVAL", "2s", 1);
  ::setenv("METRICS_ENABLED", "true", 1);
  ::setenv("CONSOLE_ENABLED", "true", 1);
  Config c = Load();
  EXPECT_EQ(c.worker_reload_interval, absl::Seconds(15));
  EXPECT_TRUE(c.worker_cluster);
  EXPECT_EQ(c.worker_id, "w-1");
  EXPECT_EQ(c.api_id, "api-1");
  EXPECT_EQ(c.heartbeat_interval, absl::Seconds(2));
  EXPECT_TRUE(c.metrics_enabled);
  EXPECT_TRUE(c.console_enabled);
  // Every value given above is usable, so none may leave a warning behind.
  EXPECT_TRUE(c.warnings.empty());
  // Also needed for the variables that came from the file: they remain in the process environment
  // after the file is deleted.
  for (const char* k : keys) ::unsetenv(k);
}

// Durations and limits are read once, at load: a usable text gives its value, an unusable one
// the setting's fallback and exactly one warning, with the text the programs log.
TEST_F(ConfigTest, DurationsAndLimits) {
  using Attrs = std::vector<std::pair<std::string, std::string>>;
  // One table serves fields of different types because `taken` is a predicate that picks the field
  // and compares it. A refused value is checked by the field's default together with the warning.
  // For limits, `many` gives the default without a warning, as it is no number, while `-3` is a
  // number out of range and gives one. Positive is enough for the reload interval, so `250ms` is
  // taken, but the heartbeat needs a full second and refuses `900ms`.
  struct Case {
    const char* variable;
    const char* value;
    std::function<bool(const Config&)> taken;
    const char* message;  // empty: no warning
    Attrs attrs;
  } cases[] = {
      {"ADMIN_TOKEN_TTL",
       "30m",
       [](const Config& c) { return c.admin_token_ttl == absl::Minutes(30); },
       "",
       {}},
      {"ADMIN_TOKEN_TTL",
       "1h30m",
       [](const Config& c) { return c.admin_token_ttl == absl::Minutes(90); },
       "",
       {}},
      {"ADMIN_TOKEN_TTL",
       "",
       [](const Config& c) { return c.admin_token_ttl == absl::Hours(12); },
       "",
       {}},
      {"ADMIN_TOKEN_TTL",
       "abc",
       [](const Config& c) { return c.admin_token_ttl == absl::Hours(12); },
       "admin token ttl not usable, using the default",
       {{"error", "parse ADMIN_TOKEN_TTL: time: invalid duration \"abc\""}, {"ttl", "12h"}}},
      {"ADMIN_TOKEN_TTL",
       "12",
       [](const Config& c) { return c.admin_token_ttl == absl::Hours(12); },
       "admin token ttl not usable, using the default",
       {{"error", "parse ADMIN_TOKEN_TTL: time: missing unit in duration \"12\""}, {"ttl", "12h"}}},
      {"ADMIN_TOKEN_TTL",
       "500ms",
       [](const Config& c) { return c.admin_token_ttl == absl::Hours(12); },
       "admin token ttl not usable, using the default",
       {{"error", "ADMIN_TOKEN_TTL 500ms is under one second"}, {"ttl", "12h"}}},
      {"ADMIN_TOKEN_TTL",
       "-1h",
       [](const Config& c) { return c.admin_token_ttl == absl::Hours(12); },
       "admin token ttl not usable, using the default",
       {{"error", "ADMIN_TOKEN_TTL -1h is under one second"}, {"ttl", "12h"}}},
      {"EXECUTION_RETENTION",
       "1h30m",
       [](const Config& c) { return c.execution_retention == absl::Minutes(90); },
       "",
       {}},
      {"EXECUTION_RETENTION",
       "0s",
       [](const Config& c) { return !c.execution_retention; },
       "execution retention not usable, keeping everything",
       {{"error", "retention must be a positive duration, not 0s"}, {"retention", "0s"}}},
      {"EXECUTION_RETENTION",
       "a month",
       [](const Config& c) { return !c.execution_retention; },
       "execution retention not usable, keeping everything",
       {{"error", "time: invalid duration \"a month\""}, {"retention", "a month"}}},
      {"WORKER_RELOAD_INTERVAL",
       "250ms",
       [](const Config& c) { return c.worker_reload_interval == absl::Milliseconds(250); },
       "",
       {}},
      {"WORKER_RELOAD_INTERVAL",
       "-5s",
       [](const Config& c) { return !c.worker_reload_interval; },
       "worker reload interval not usable, reading the jobs once",
       {{"error", "not a positive duration"}, {"value", "-5s"}}},
      {"WORKER_RELOAD_INTERVAL",
       "soon",
       [](const Config& c) { return !c.worker_reload_interval; },
       "worker reload interval not usable, reading the jobs once",
       {{"error", "time: invalid duration \"soon\""}, {"value", "soon"}}},
      {"HEARTBEAT_INTERVAL",
       "1s",
       [](const Config& c) { return c.heartbeat_interval == absl::Seconds(1); },
       "",
       {}},
      {"HEARTBEAT_INTERVAL",
       "900ms",
       [](const Config& c) { return c.heartbeat_interval == absl::Seconds(10); },
       "heartbeat interval not usable, using the default",
       {{"error", "heartbeat interval must be at least 1s, not 900ms"},
        {"value", "900ms"},
        {"default", "10s"}}},
      {"HEARTBEAT_INTERVAL",
       "x",
       [](const Config& c) { return c.heartbeat_interval == absl::Seconds(10); },
       "heartbeat interval not usable, using the default",
       {{"error", "time: invalid duration \"x\""}, {"value", "x"}, {"default", "10s"}}},
      {"WORKER_MAX_CONCURRENT_RUNS",
       "0",
       [](const Config& c) { return c.worker_max_concurrent_runs == 0; },
       "",
       {}},
      {"WORKER_MAX_CONCURRENT_RUNS",
       "many",
       [](const Config& c) { return c.worker_max_concurrent_runs == 256; },
       "",
       {}},
      {"WORKER_MAX_CONCURRENT_RUNS",
       "-3",
       [](const Config& c) { return c.worker_max_concurrent_runs == 256; },
       "worker max concurrent runs not usable, using the default",
       {{"value", "-3"}, {"default", "256"}}},
      {"API_MAX_HANDLER_THREADS",
       "8",
       [](const Config& c) { return c.api_max_handler_threads == 8; },
       "",
       {}},
      {"API_MAX_HANDLER_THREADS",
       "-1",
       [](const Config& c) { return c.api_max_handler_threads == 256; },
       "api max handler threads not usable, using the default",
       {{"value", "-1"}, {"default", "256"}}},
      {"EXECUTION_TOTAL_CAP",
       "10000",
       [](const Config& c) { return c.execution_total_cap == 10000; },
       "",
       {}},
      {"EXECUTION_TOTAL_CAP",
       "-5",
       [](const Config& c) { return c.execution_total_cap == 0; },
       "execution total cap not usable, using the default",
       {{"value", "-5"}, {"default", "0"}}},
      {"API_LISTEN_ADDRESS",
       "127.0.0.1",
       [](const Config& c) { return c.api_listen_address == "127.0.0.1"; },
       "",
       {}},
      {"API_MAX_CONNECTIONS_PER_CLIENT",
       "0",
       [](const Config& c) { return c.api_max_connections_per_client == 0; },
       "",
       {}},
      {"API_MAX_CONNECTIONS_PER_CLIENT",
       "-2",
       [](const Config& c) { return c.api_max_connections_per_client == 256; },
       "api max connections per client not usable, using the default",
       {{"value", "-2"}, {"default", "256"}}},
      {"API_CORS_ORIGINS",
       " https://console.example , http://127.0.0.1:8080,",
       [](const Config& c) {
         // The text splits into three parts: two origins with spaces around them, which are
         // trimmed, and an empty part after the last comma, which is dropped.
         return c.api_cors_origins ==
                std::vector<std::string>{"https://console.example", "http://127.0.0.1:8080"};
       },
       "",
       {}},
      {"API_CORS_ORIGINS",
       "https://console.example, *",
       [](const Config& c) { return c.api_cors_origins.empty(); },
       "",
       {}},
      {"API_HEADER_TIMEOUT",
       "2s",
       [](const Config& c) { return c.api_header_timeout == absl::Seconds(2); },
       "",
       {}},
      {"API_HEADER_TIMEOUT",
       "0s",
       [](const Config& c) { return c.api_header_timeout == absl::Seconds(10); },
       "api header timeout not usable, using the default",
       {{"error", "must be positive"}, {"value", "0s"}, {"default", "10s"}}},
      {"API_HEADER_TIMEOUT",
       "later",
       [](const Config& c) { return c.api_header_timeout == absl::Seconds(10); },
       "api header timeout not usable, using the default",
       {{"error", "time: invalid duration \"later\""}, {"value", "later"}, {"default", "10s"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    ::setenv(c.variable, c.value, 1);
    // The result is a plain value, so the variable can be unset before the checks, and a failing
    // check cannot leave it set for the next case.
    Config got = Load();
    ::unsetenv(c.variable);
    EXPECT_TRUE(c.taken(got));
    if (*c.message == '\0') {
      EXPECT_TRUE(got.warnings.empty());
      continue;
    }
    // Guards the index below, and shows that one refused text does not warn twice.
    ASSERT_EQ(got.warnings.size(), 1u);
    EXPECT_EQ(got.warnings[0].variable, c.variable);
    EXPECT_EQ(got.warnings[0].Message(), c.message);
    // Compares the order of the attributes as well as their texts.
    EXPECT_EQ(got.warnings[0].attrs, c.attrs);
  }
}

// Each unusable text is one warning of its own, in the order of the settings.
TEST_F(ConfigTest, OneWarningEach) {
  ::setenv("HEARTBEAT_INTERVAL", "0", 1);
  ::setenv("ADMIN_TOKEN_TTL", "0", 1);
  ::setenv("EXECUTION_RETENTION", "-1h", 1);
  // The variables were set with the heartbeat first, yet the warnings follow the order in which
  // `Load` reads the settings.
  Config c = Load();
  std::vector<std::string> variables;
  for (const Warning& w : c.warnings) variables.push_back(w.variable);
  // The extra parentheses keep the preprocessor from splitting the braced list at its commas into
  // further macro arguments.
  EXPECT_EQ(variables, (std::vector<std::string>{"ADMIN_TOKEN_TTL", "EXECUTION_RETENTION",
                                                 "HEARTBEAT_INTERVAL"}));
}

// Needs no fixture, as the function works on its argument alone.
TEST(ParseRetentionTest, Table) {
  struct Case {
    const char* text;
    std::optional<absl::Duration> want;
    // Tells two empty results apart: the empty text succeeds with no retention, while `0s` is an
    // error, and both have `nullopt` in `want`. `30d` fails as well, as days are not a unit the
    // parser takes.
    bool fails;
  } cases[] = {
      {"", std::nullopt, false},           {"720h", absl::Hours(720), false},
      {"1h30m", absl::Minutes(90), false}, {"0s", std::nullopt, true},
      {"-24h", std::nullopt, true},        {"30d", std::nullopt, true},
      {"a month", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseRetention(c.text);
    // An `ASSERT` for the sake of the next lines: the result may be read only when it is a
    // success, which this comparison has then matched with the table.
    ASSERT_EQ(!got.ok(), c.fails);
    if (got.ok()) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

// The integer rows go through `HTTP_PORT`, whose fallback 10090 marks each refused text. They
// cover a space on either side, a lone sign, a fraction, a hexadecimal prefix and both ends of the
// 64-bit range: 9223372036854775807 is taken, one more is refused, yet the same magnitude with a
// minus is `INT64_MIN`.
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
    EXPECT_EQ(Load().http_port, c.want);
  }
  ::unsetenv("HTTP_PORT");
  // The spaces around `HTTP_PORT = 8080` are removed when the line is read, so the number parses,
  // whereas ` 8080` set directly in the environment was refused above. The empty `MONGO_DATABASE`
  // is set as an empty variable and then read as if unset.
  Write(".env", "HTTP_PORT = 8080\nMONGO_USERNAME=u\nMONGO_PASSWORD=p%40ss\nMONGO_DATABASE=\n");
  ::setenv("MONGO_HOST", " db.local ", 1);
  Config c = Load();
  EXPECT_EQ(c.http_port, 8080);
  EXPECT_EQ(c.mongo_host, " db.local ") << "text settings from the environment are not trimmed";
  EXPECT_EQ(c.business_mongo_database, "im_business") << "an emptied text setting falls back";
  EXPECT_EQ(c.mongo_username, "u");
  EXPECT_EQ(c.mongo_password, "p%40ss") << "percent escapes are kept for the URI";
}

TEST(TrimSpaceTest, UnicodeSpaces) {
  // The no-break space and the ASCII space go from the front, the ideographic space and then the
  // tab from the end; the space between the letters stays.
  EXPECT_EQ(TrimSpace("\xC2\xA0 a b\t\xE3\x80\x80"), "a b");
  EXPECT_EQ(TrimSpace("\xE3\x80"), "\xE3\x80");  // a cut sequence is not a space
  // Nothing but white space must give an empty view, which also shows that the trimming ends.
  EXPECT_EQ(TrimSpace(" \v\f "), "");
}

}  // namespace
}  // namespace sc::config
