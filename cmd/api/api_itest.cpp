// The real `api` program against the test MongoDB and Redis, driven over HTTP.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/time/civil_time.h"
#include "absl/time/clock.h"
#include "internal/store/mongo/admin_user_store.h"
#include "internal/store/mongo/bson_codec.h"
#include "internal/store/mongo/global_config_store.h"
#include "internal/store/mongo/job_config_store.h"
#include "internal/store/mongo/job_execution_store.h"
#include "internal/testutil/hanging_job.h"
#include "internal/testutil/http.h"
#include "internal/testutil/testutil.h"
#include "pkg/auth/role.h"
#include "pkg/auth/token.h"
#include "pkg/errors/testing.h"
#include "pkg/httpserver/curl_test_util.h"
#include "pkg/httpserver/http_message.h"
#include "pkg/httpserver/raw_client_test_util.h"
#include "pkg/json/json.h"

namespace sc {
namespace {

// Given to the child as ADMIN_TOKEN_SECRET and to the signer in TokensAreRequired, so that test
// can issue tokens whose signature the server accepts.
constexpr char kSecret[] = "api-itest-secret";
// The child's TZ and the zone in which the dashboard tests work out "today". The two must agree,
// or the expected counts are cut at another midnight than the server's.
constexpr char kZone[] = "Asia/Shanghai";  // +08:00 all year
// How long a test waits for a state the api must reach; only a guard against a hung test.
constexpr absl::Duration kPatience = absl::Seconds(180);

class CurlEnvironment : public ::testing::Environment {
 public:
  // The global set-up of libcurl is done once, before any test runs, because some tests later use
  // curl from a second thread.
  void SetUp() override {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // The child gets our zone below; a TZ of our own would come first in its environment.
    ::unsetenv("TZ");
  }
  void TearDown() override { curl_global_cleanup(); }
};
// Registered during static initialisation, so it is in place before the tests are run. Googletest
// owns the object and deletes it; the pointer exists only to give the call a place to run.
[[maybe_unused]] ::testing::Environment* const kCurlEnv =
    ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

using testutil::Eventually;
using testutil::Reply;

// The `api` program on a free port in a temporary working directory, with databases of its own.
class ApiServer {
 public:
  explicit ApiServer(const std::string& tag, std::map<std::string, std::string> extra = {})
      : cfg_(testutil::ServiceConfig(tag)), dir_("api-itest") {
    std::filesystem::create_directories(dir() + "/logs/joblog");
    port_ = testutil::FreePort();
    cfg_.http_port = port_;
    env_ = testutil::EnvFor(cfg_);
    env_["TZ"] = kZone;
    env_["ADMIN_TOKEN_SECRET"] = kSecret;
    // The tests of other things set short passwords; the minimum has a test of its own.
    env_["MIN_PASSWORD_LENGTH"] = "1";
    for (auto& [k, v] : extra) env_[k] = v;
  }
  // Starts the program and waits until it answers.
  void Start() {
    proc_ = std::make_unique<testutil::Process>(testutil::BinaryPath("cmd/api/api"), env_, dir());
    ASSERT_TRUE(proc_->WaitForOutput("scheduler api starting", kPatience)) << proc_->Output();
    ASSERT_TRUE(Eventually([&] { return Do("OPTIONS", "/").status == 204; }, kPatience))
        << "the api does not answer: " << proc_->Output();
  }

  Reply Do(const std::string& method, const std::string& target, const std::string& body = "",
           const std::vector<std::string>& headers = {}) {
    Reply reply = testutil::Call(port_, method, target, body, headers);
    bodies_.push_back(reply.body);
    return reply;
  }

  // As Do, with the bearer token of the last login.
  Reply Auth(const std::string& method, const std::string& target, const std::string& body = "",
             std::vector<std::string> headers = {}) {
    headers.push_back("Authorization: Bearer " + token);
    return Do(method, target, body, headers);
  }

  // A refused login leaves the earlier token in place, so tests can try wrong passwords and carry
  // on with the session they had. Only a 200 replaces it.
  Reply Login(const std::string& account, const std::string& password) {
    Reply r = Do("POST", "/admin/account/login",
                 absl::StrCat(R"({"account":)", json::Quote(account), R"(,"password":)",
                              json::Quote(password), "}"));
    if (r.status == 200) token = r.Str("token");
    return r;
  }

  const config::Config& cfg() const { return cfg_; }
  const std::string& dir() const { return dir_.path(); }
  int port() const { return port_; }
  testutil::Process& proc() { return *proc_; }
  const std::vector<std::string>& bodies() const { return bodies_; }

  // Public so that a test can save it and put it back, switching between users without logging in
  // again.
  std::string token;

 private:
  config::Config cfg_;
  testutil::WorkDir dir_;
  int port_ = 0;
  std::map<std::string, std::string> env_;
  std::unique_ptr<testutil::Process> proc_;
  std::vector<std::string> bodies_;
};

// The whole error body, for exact comparison: an extra member or a stray space in the reply fails
// the test too.
std::string ErrorJSON(std::string_view text) {
  return absl::StrCat(R"({"error":)", json::Quote(text), "}");
}

absl::TimeZone Shanghai() {
  absl::TimeZone tz;
  // An EXPECT because ASSERT needs a function returning void. If the zone cannot be loaded, tz
  // stays UTC and the test is already marked failed.
  EXPECT_TRUE(absl::LoadTimeZone(kZone, &tz));
  return tz;
}

// Whether a test that counts "today" in `tz` from a fixture placed up to `after` past the last
// midnight may run now: not within `after` of that midnight, and not so close to the next one
// that the day could turn while the test runs.
bool FarFromMidnight(absl::Time now, absl::TimeZone tz, absl::Duration after) {
  const absl::CivilDay today = absl::ToCivilDay(now, tz);
  const absl::Time midnight = absl::FromCivil(absl::CivilSecond(today), tz);
  const absl::Time next = absl::FromCivil(absl::CivilSecond(today + 1), tz);
  // With `after` at 20 minutes, a test may run from 00:20 to 23:45 local time. The lower bound
  // keeps the fixture's newest record out of the future, the upper one keeps the server's "today"
  // equal to the test's.
  return now - midnight >= after && next - now >= absl::Minutes(15);
}

TEST(ApiStartTest, FailuresEndTheProgram) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string job_file;  // written to job-config-list/bad.json when set
    int exit_code;
    std::string record;
  };
  const std::string nowhere = std::to_string(testutil::FreePort());
  const Case cases[] = {
      {"mongo unreachable",
       {{"MONGO_PORT", nowhere}},
       "",
       1,
       "level=ERROR msg=\"scheduler api mongo connect failed\" error="},
      {"redis unreachable",
       {{"REDIS_ADDR", "127.0.0.1:" + nowhere}},
       "",
       1,
       "level=ERROR msg=\"scheduler api redis connect failed\" error="},
      {"redis needs a password",
       {{"REDIS_ADDR", testutil::RequireEnv("SC_TEST_REDIS_AUTH_ADDR")}},
       "",
       1,
       "level=ERROR msg=\"scheduler api redis connect failed\" error="},
      {"a job file without handler key",
       {},
       R"({"name":"x"})",
       1,
       "level=ERROR msg=\"sync job configs failed\" error=\"job-config-list/bad.json: handlerKey "
       "is required\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApiServer api("apistart", c.env);
    if (!c.job_file.empty()) {
      std::filesystem::create_directories(api.dir() + "/job-config-list");
      std::ofstream(api.dir() + "/job-config-list/bad.json") << c.job_file;
    }
    testutil::Process p(
        testutil::BinaryPath("cmd/api/api"),
        [&] {
          auto env = testutil::EnvFor(api.cfg());
          for (auto& [k, v] : c.env) env[k] = v;
          return env;
        }(),
        api.dir());
    testutil::ProcessResult res = p.Wait(kPatience);
    EXPECT_EQ(res.exit_code, c.exit_code) << res.output;
    EXPECT_NE(res.output.find(c.record), std::string::npos) << res.output;
    EXPECT_EQ(res.output.find("scheduler api starting"), std::string::npos);
  }
}

TEST(ApiStartTest, PortInUseEndsWithStatusZero) {
  ApiServer first("apiport");
  first.Start();
  auto env = testutil::EnvFor(first.cfg());
  testutil::ProcessResult res =
      testutil::Run(testutil::BinaryPath("cmd/api/api"), env, kPatience, first.dir());
  EXPECT_EQ(res.exit_code, 0) << res.output;
  EXPECT_NE(res.output.find("msg=\"scheduler api stopped\" error="), std::string::npos)
      << res.output;
  EXPECT_NE(res.output.find(absl::StrCat("addr=:", first.cfg().http_port)), std::string::npos);
}

// One client cannot hold the api's connections: beyond API_MAX_CONNECTIONS_PER_CLIENT its new
// connections are answered 429 while another client's are served.
TEST(ApiStartTest, OneClientCannotHoldEveryConnection) {
  // A head limit far beyond the test, so that the held connections stay.
  ApiServer api("apiconns",
                {{"API_MAX_CONNECTIONS_PER_CLIENT", "3"}, {"API_HEADER_TIMEOUT", "5m"}});
  api.Start();
  // Three kept-alive connections, each proven served by an answer. A connection of the start's
  // readiness checks may still be counted for a moment after its answer: a refused one is
  // made again.
  std::vector<std::unique_ptr<http_testing::RawClient>> held;
  for (int tries = 0; held.size() < 3 && tries < 100; ++tries) {
    auto c = std::make_unique<http_testing::RawClient>(api.port());
    c->Send("OPTIONS / HTTP/1.1\r\nHost: t\r\n\r\n");
    if (c->ReadUntil("\r\n\r\n").starts_with("HTTP/1.1 204 No Content\r\n")) {
      held.push_back(std::move(c));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ASSERT_EQ(held.size(), 3u);
  auto ask = [&](const char* source) {
    http_testing::RawClient c(api.port(), 10, source);
    c.Send("OPTIONS / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    bool closed = false;
    return c.ReadToClose(&closed);
  };
  const std::string refused = ask(nullptr);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 429 Too Many Requests\r\n")) << refused;
  const std::string other = ask("127.0.0.2");
  EXPECT_TRUE(other.starts_with("HTTP/1.1 204 No Content\r\n")) << other;
}

// API_LISTEN_ADDRESS binds the api to that address alone, and a head never finished is closed
// at API_HEADER_TIMEOUT, without an answer, long before the body's limit.
TEST(ApiStartTest, ListenAddressAndHeadLimit) {
  ApiServer api("apilisten", {{"API_LISTEN_ADDRESS", "127.0.0.1"}, {"API_HEADER_TIMEOUT", "1s"}});
  api.Start();
  EXPECT_NE(api.proc().Output().find(absl::StrCat("addr=127.0.0.1:", api.port())),
            std::string::npos)
      << api.proc().Output();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in elsewhere{};
  elsewhere.sin_family = AF_INET;
  elsewhere.sin_port = htons(static_cast<uint16_t>(api.port()));
  ASSERT_EQ(::inet_pton(AF_INET, "127.0.0.2", &elsewhere.sin_addr), 1);
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&elsewhere), sizeof(elsewhere)), 0)
      << "the api answers on another address";
  ::close(fd);

  // The guard is far past the limit: a connection still open at it was never closed.
  http_testing::RawClient slow(api.port(), 30);
  slow.Send("GET /admin/scheduler/jobs HTTP/1.1\r\nHost: t\r\n");
  bool closed = false;
  EXPECT_EQ(slow.ReadToClose(&closed), "");
  EXPECT_TRUE(closed);
}

// With API_CORS_ORIGINS only the listed origins are allowed to read the api's answers in a
// browser: a page of any other origin gets no Access-Control-Allow-Origin, its preflight of a
// login included.
TEST(ApiStartTest, CorsOriginsSettingAllowsOnlyTheListedOrigins) {
  ApiServer api("apicors",
                {{"API_CORS_ORIGINS", "https://console.example, http://127.0.0.1:8080"}});
  api.Start();
  struct Case {
    const char* method;
    const char* origin;  // none: no Origin header
    const char* allowed;
  } cases[] = {
      {"OPTIONS", "https://console.example", "https://console.example"},
      {"OPTIONS", "https://evil.example", ""},
      {"POST", "http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"POST", "https://evil.example", ""},
      {"POST", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::StrCat(c.method, " from ", c.origin ? c.origin : "no origin"));
    std::vector<std::string> headers;
    if (c.origin) headers.push_back(absl::StrCat("Origin: ", c.origin));
    Reply r =
        api.Do(c.method, "/admin/account/login", R"({"account":"admin","password":"x"})", headers);
    EXPECT_EQ(r.status, std::string_view(c.method) == "OPTIONS" ? 204 : 401);
    EXPECT_EQ(r.headers.Get("Access-Control-Allow-Origin"), c.allowed);
    EXPECT_EQ(r.headers.Get("Vary"), "Origin");
    EXPECT_EQ(r.headers.Get("Access-Control-Allow-Headers"), "Content-Type, Authorization");
  }
}

// Account records an operator would misread are refused: a status or role the system does not
// know, an account name another account has (the profile's included), a password shorter than
// MIN_PASSWORD_LENGTH, a name longer than a name can be; and a user stored with another status
// than "active" (by other means than the api) does not sign in.
TEST(ApiStartTest, AccountRecordsHoldWhatTheSystemKnows) {
  ApiServer api("apirecords", {{"MIN_PASSWORD_LENGTH", "8"}});
  api.Start();
  ASSERT_EQ(api.Login("admin", "koala907").status, 200);
  Reply ops = api.Auth("POST", "/admin/admin-users",
                       R"({"account":"ops","nickname":"Ops","password":"long-enough"})");
  ASSERT_EQ(ops.status, 201) << ops.body;
  const std::string big(257, 'n');
  struct Case {
    const char* method;
    std::string path;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"POST", "/admin/admin-users", R"({"account":"a1","nickname":"A","status":"locked"})", 400,
       R"(invalid status "locked": must be active or disabled)"},
      {"POST", "/admin/admin-users", R"({"account":"a1","nickname":"A","role":"root"})", 400,
       R"(invalid role "root": must be super_admin, operator or viewer)"},
      {"POST", "/admin/admin-users", R"({"account":"ops","nickname":"Twin"})", 409,
       R"(account "ops" is taken)"},
      {"POST", "/admin/admin-users", R"({"account":"admin","nickname":"Twin"})", 409,
       R"(account "admin" is taken)"},
      {"POST", "/admin/admin-users", R"({"account":"a1","nickname":"A","password":"short"})", 400,
       "password must be at least 8 characters"},
      {"POST", "/admin/admin-users/" + ops.Str("id") + "/change-password",
       R"({"newPassword":"7chars!"})", 400, "password must be at least 8 characters"},
      {"PUT", "/admin/account/profile", R"({"account":"ops","nickname":"Me"})", 409,
       R"(account "ops" is taken)"},
      {"POST", "/admin/scheduler/jobs",
       absl::StrCat(R"({"name":")", big, R"(","handlerKey":"k","scheduleType":"manual"})"), 400,
       "name must be at most 256 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    Reply r = api.Auth(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.body, ErrorJSON(c.error));
  }
  // A password of eight characters, some of them not ASCII, is long enough.
  EXPECT_EQ(api.Auth("POST", "/admin/admin-users/" + ops.Str("id") + "/change-password",
                     R"({"newPassword":"pässwörd"})")
                .status,
            200);
  EXPECT_EQ(api.Login("ops", "pässwörd").status, 200);

  // Stored by other means, a status the api would refuse keeps the user out.
  mongo::Databases dbs = testutil::MustConnect(api.cfg());
  mongo::ScopedBson filter, set, update;
  BSON_APPEND_UTF8(filter.get(), "account", "ops");
  BSON_APPEND_UTF8(set.get(), "status", "Disabled");
  BSON_APPEND_DOCUMENT(update.get(), "$set", set.get());
  ASSERT_OK(dbs.meta_db.collection("admin_users")
                .UpdateOne(Context(), *filter.get(), *update.get())
                .error());
  EXPECT_EQ(api.Login("ops", "pässwörd").status, 401);
}

TEST(ApiStartTest, StopsOnSignalAndWarnsAboutAMissingSecret) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    ApiServer api("apisignal", {{"ADMIN_TOKEN_SECRET", ""}});
    api.Start();
    EXPECT_NE(api.proc().Output().find("level=WARN msg=\"admin token secret not set"),
              std::string::npos);
    // The access line of the last answer before the stop is written out, not lost with the
    // process.
    ASSERT_EQ(api.Do("GET", "/before-the-stop").status, 404);
    api.proc().Signal(sig);
    testutil::ProcessResult res = api.proc().Wait(kPatience);
    EXPECT_EQ(res.exit_code, 0) << res.output;
    EXPECT_NE(res.output.find("status=404"), std::string::npos) << res.output;
    EXPECT_NE(res.output.find("path=/before-the-stop"), std::string::npos) << res.output;
  }
}

// The full logs of manual runs are written in the api's own folder, and the api prunes them by
// the retention age: only old files named as the log collector names them. A retention that
// cannot be read is warned about once and deletes nothing. The stop signal ends the pruning
// thread with the process.
TEST(ApiStartTest, PrunesItsOwnLogFolder) {
  namespace fs = std::filesystem;
  struct Case {
    const char* retention;
    bool prunes;
  } cases[] = {{"24h", true}, {"a month", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retention);
    ApiServer api("apilogs", {{"EXECUTION_RETENTION", c.retention}});
    const fs::path logs = fs::path(api.dir()) / "logs" / "joblog";
    const auto now = fs::file_time_type::clock::now();
    const std::string old_log = "65f0c0ffee0123456789abcd.log";
    const std::string young_log = "65f0c0ffee0123456789abce.log";
    for (const std::string& name : {old_log, young_log, std::string("notes.txt")}) {
      std::ofstream(logs / name) << "line\n";
      fs::last_write_time(
          logs / name, now - (name == young_log ? std::chrono::hours(1) : std::chrono::hours(48)));
    }
    api.Start();
    if (c.prunes) {
      ASSERT_TRUE(api.proc().WaitForOutput("msg=\"old log files deleted\" count=1", kPatience))
          << api.proc().Output();
    } else {
      const std::string out = api.proc().Output();
      const std::string warning =
          "level=WARN msg=\"execution retention not usable, keeping every log file\"";
      const size_t first = out.find(warning);
      EXPECT_NE(first, std::string::npos) << out;
      EXPECT_EQ(out.find(warning, first + 1), std::string::npos) << out;
    }
    EXPECT_EQ(fs::exists(logs / old_log), !c.prunes);
    EXPECT_TRUE(fs::exists(logs / young_log));
    EXPECT_TRUE(fs::exists(logs / "notes.txt"));
    api.proc().Signal(SIGTERM);
    testutil::ProcessResult res = api.proc().Wait(kPatience);
    EXPECT_EQ(res.exit_code, 0) << res.output;
  }
}

// The schedule preview reads cron expressions that name no zone in CRON_TIMEZONE, as the workers
// do, not in the api's own zone (Asia/Shanghai here); a name that is not a zone ends the start.
TEST(ApiStartTest, CronTimezoneIsThePreviewsZone) {
  ApiServer bad("apicronzonebad");
  auto env = testutil::EnvFor(bad.cfg());
  env["CRON_TIMEZONE"] = "Mars/Olympus_Mons";
  testutil::ProcessResult res =
      testutil::Run(testutil::BinaryPath("cmd/api/api"), env, kPatience, bad.dir());
  EXPECT_EQ(res.exit_code, 1) << res.output;
  EXPECT_NE(res.output.find("level=ERROR msg=\"cron timezone not usable\""), std::string::npos)
      << res.output;
  EXPECT_NE(res.output.find("value=Mars/Olympus_Mons"), std::string::npos) << res.output;

  ApiServer api("apicronzone", {{"CRON_TIMEZONE", "Asia/Kathmandu"}});
  api.Start();
  ASSERT_EQ(api.Login("admin", "koala907").status, 200);
  Reply r = api.Auth("GET",
                     "/admin/scheduler/schedule-preview?scheduleType=cron&scheduleValue=0%209%20*"
                     "%20*%20*&count=2");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value body = r.JSON();
  const json::Value* next = body.is_object() ? body.as_object().Find("next") : nullptr;
  ASSERT_TRUE(next && next->is_array() && next->as_array().size() == 2u) << r.body;
  for (const json::Value& v : next->as_array()) {
    absl::Time t;
    std::string err;
    ASSERT_TRUE(absl::ParseTime(absl::RFC3339_full, v.as_string(), &t, &err)) << err;
    // 09:00 in Kathmandu (+05:45) is 03:15 UTC; in Shanghai it would be 01:00.
    const absl::CivilMinute utc = absl::ToCivilMinute(t, absl::UTCTimeZone());
    EXPECT_EQ(utc.hour(), 3) << v.as_string();
    EXPECT_EQ(utc.minute(), 15) << v.as_string();
  }
}

// While the built-in admin password is in force, every start says so; a password of the
// operator's silences it.
TEST(ApiStartTest, WarnsWhileTheBuiltinAdminPasswordIsInForce) {
  struct Case {
    const char* password;  // DEFAULT_ADMIN_PASSWORD; empty: unset
    bool warns;
  } cases[] = {{"", true}, {"koala907", true}, {"an-operator-secret", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    ApiServer api("apiadminpw", {{"DEFAULT_ADMIN_PASSWORD", c.password}});
    api.Start();
    const std::string out = api.proc().Output();
    // Compares presence with the expectation, so a warning too many fails as well as a missing
    // one.
    EXPECT_EQ(out.find("level=WARN msg=\"default admin password in force: set "
                       "DEFAULT_ADMIN_PASSWORD before exposing the api\"") != std::string::npos,
              c.warns)
        << out;
    EXPECT_EQ(out.find("koala907"), std::string::npos) << "the password itself is never logged";
  }
}

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_ = std::make_unique<ApiServer>("api");
    api_->Start();
    // Built from the server's own configuration, so both sides look at the same databases.
    dbs_ = testutil::MustConnect(api_->cfg());
  }
  void TearDown() override {
    if (api_) {
      // Goes through every reply the test received, so each test also checks that no password hash
      // leaks, without doing anything for it.
      for (const std::string& body : api_->bodies()) {
        // The first letter is left out so that both passwordHash and PasswordHash match. The next
        // check looks for the start of an encoded Argon2 hash, which catches one under any other
        // member name.
        EXPECT_EQ(body.find("asswordHash"), std::string::npos) << body;
        EXPECT_EQ(body.find("$argon2"), std::string::npos) << body;
      }
    }
  }

  // Logs in as the default profile.
  void Admin() { ASSERT_EQ(api_->Login("admin", "koala907").status, 200); }

  int64_t Count(const char* collection) {
    mongo::ScopedBson filter;
    auto n = dbs_.meta_db.collection(collection).Count(Context(), *filter.get());
    return n.ok() ? *n : -1;
  }

  std::unique_ptr<ApiServer> api_;
  mongo::Databases dbs_;
};

TEST_F(ApiTest, FreshDatabaseLoginCreatesTheProfile) {
  // Zero although the server is already up: the profile is made by the first login, not by the
  // start.
  EXPECT_EQ(Count("admin_profiles"), 0);
  Reply r = api_->Login("admin", "koala907");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.Str("account"), "admin");
  EXPECT_EQ(r.Str("nickname"), "调度管理员");
  EXPECT_EQ(r.Str("avatar"), "");
  EXPECT_EQ(r.Str("remark"), "default admin profile");
  EXPECT_EQ(r.Str("id").size(), 24u);
  EXPECT_EQ(r.Str("createdAt"), r.Str("updatedAt"));
  EXPECT_TRUE(r.Str("createdAt").ends_with("+08:00")) << r.body;
  EXPECT_TRUE(r.Str("expiresAt").ends_with("+08:00")) << r.body;
  // A profile's login has no status member; an admin user's login does, as
  // AdminUsersAndTheirTokens checks.
  EXPECT_FALSE(r.Has("status"));
  EXPECT_EQ(Count("admin_profiles"), 1);

  // Read back later, the stored times are UTC.
  Reply profile = api_->Auth("GET", "/admin/account/profile");
  EXPECT_EQ(profile.Str("id"), r.Str("id"));
  EXPECT_TRUE(profile.Str("createdAt").ends_with("Z")) << profile.body;

  EXPECT_EQ(api_->Login("admin", "wrong").body, ErrorJSON("invalid account or password"));
  // Account names are compared with their case, so "Admin" is a different account.
  EXPECT_EQ(api_->Login("Admin", "koala907").status, 401);
  // An empty password is refused as missing, before any comparison, and the message uses the
  // request's field names instead of the JSON ones.
  EXPECT_EQ(api_->Do("POST", "/admin/account/login", R"({"account":"admin","password":""})").body,
            ErrorJSON("Key: 'loginRequest.Password' Error:Field validation for 'Password' failed "
                      "on the 'required' tag"));
}

// Guessing costs: after five failed sign-ins of an account, each further attempt waits longer
// (429 with Retry-After, the right password too, and without hashing), every failure is logged
// with its account, and once the wait is over the right password signs in and clears the count.
TEST_F(ApiTest, FailedSignInsAreThrottledAndLogged) {
  for (int i = 1; i <= 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(api_->Login("admin", "wrong").status, 401);
  }
  for (const char* password : {"wrong", "koala907"}) {
    SCOPED_TRACE(password);
    Reply waited = api_->Login("admin", password);
    EXPECT_EQ(waited.status, 429);
    EXPECT_EQ(waited.body, ErrorJSON("too many failed sign-ins: try again later"));
    EXPECT_EQ(waited.headers.Get("Retry-After"), "1");
  }
  // Six failures, six lines, each naming the account and the client; a refused wait is none.
  auto failures_logged = [&] {
    size_t lines = 0;
    const std::string out = api_->proc().Output();
    for (size_t at = out.find("msg=\"sign-in failed\" account=admin client=127.0.0.1");
         at != std::string::npos; at = out.find("msg=\"sign-in failed\"", at + 1)) {
      ++lines;
    }
    return lines;
  };
  EXPECT_TRUE(Eventually([&] { return failures_logged() == 6; }, kPatience))
      << api_->proc().Output();
  EXPECT_TRUE(
      Eventually([&] { return api_->Login("admin", "koala907").status == 200; }, kPatience));
  EXPECT_EQ(api_->Login("admin", "wrong").status, 401) << "the success cleared the account";
}

TEST_F(ApiTest, TokensAreRequired) {
  Admin();
  Reply profile = api_->Auth("GET", "/admin/account/profile");
  ASSERT_EQ(profile.status, 200);
  const auth::Subject subject{auth::AccountKind::kProfile, profile.Str("id")};

  auto same = auth::TokenSigner::Create(kSecret, absl::Hours(12));
  auto other = auth::TokenSigner::Create("not the secret", absl::Hours(12));
  ASSERT_TRUE(same.ok() && other.ok());
  // The fingerprint needs the stored hash, which only the server knows; a token with the right
  // secret but a stale fingerprint is refused after the signature check.
  auto forged = (*other)->Issue(subject, "x", absl::Now());
  // Issued 13 hours ago with a life of 12, so it ended an hour ago. Its fingerprint "x" is made up
  // as well, and the answer "token expired" shows that the expiry is judged first.
  auto expired = (*same)->Issue(subject, "x", absl::Now() - absl::Hours(13));
  ASSERT_TRUE(forged.ok() && expired.ok());

  struct Case {
    std::string name;
    std::vector<std::string> headers;
    std::string want;
  };
  const Case cases[] = {
      {"no token", {}, "missing bearer token"},
      {"forged", {"Authorization: Bearer " + forged->token}, "invalid token signature"},
      {"expired", {"Authorization: Bearer " + expired->token}, "token expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = api_->Do("GET", "/admin/scheduler/jobs", "", c.headers);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, ErrorJSON(c.want));
    // Refusals carry the header too; without it a browser page from another origin could not read
    // the error.
    EXPECT_EQ(r.headers.Get("Access-Control-Allow-Origin"), "*");
  }
  EXPECT_EQ(api_->Auth("GET", "/admin/scheduler/jobs").status, 200);

  // The refusal comes on the head alone: a body announced and never sent is not waited for.
  http_testing::RawClient raw(api_->port(), 60);
  ASSERT_TRUE(raw.connected());
  raw.Send("POST /admin/scheduler/jobs HTTP/1.1\r\nHost: t\r\nContent-Length: 10485760\r\n\r\n");
  bool closed = false;
  const std::string got = raw.ReadToClose(&closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << got;
  EXPECT_NE(got.find("\r\nAccess-Control-Allow-Origin: *\r\n"), std::string::npos) << got;
  // The announced body was never read, so the connection cannot be used for another request and
  // the server has to close it.
  EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\n" + ErrorJSON("missing bearer token"))) << got;
}

TEST_F(ApiTest, RouterConventions) {
  Admin();
  Reply options = api_->Do("OPTIONS", "/no/such/path");
  EXPECT_EQ(options.status, 204);
  EXPECT_EQ(options.body, "");
  EXPECT_EQ(options.headers.Get("Access-Control-Allow-Methods"),
            "GET, POST, PUT, PATCH, DELETE, OPTIONS");
  EXPECT_EQ(options.headers.Get("Access-Control-Allow-Headers"), "Content-Type, Authorization");

  Reply missing = api_->Auth("GET", "/admin/nothing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found");
  EXPECT_EQ(missing.headers.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(api_->Auth("DELETE", "/admin/scheduler/jobs/65f0c0ffee0123456789abcd").status, 404);

  Reply redirect = api_->Auth("GET", "/admin/scheduler/jobs/");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.headers.Get("Location"), "/admin/scheduler/jobs");
  EXPECT_EQ(api_->Auth("POST", "/admin/scheduler/jobs/", "{}").status, 307);

  for (const std::string id :
       {"65f0c0ffee0123456789abc", "65f0c0ffee0123456789abcde", "65f0c0ffee0123456789abcx"}) {
    EXPECT_EQ(api_->Auth("GET", "/admin/scheduler/jobs/" + id).body, ErrorJSON("invalid id"));
  }
  EXPECT_EQ(api_->Auth("GET", "/admin/scheduler/jobs/65F0C0FFEE0123456789ABCD").body,
            ErrorJSON("job not found"));

  // One access-log line per request. The lines are written out together now and then, so each
  // is waited for: one flush may come between two of them.
  EXPECT_TRUE(api_->proc().WaitForOutput("msg=\"http request\" status=404", kPatience));
  EXPECT_TRUE(api_->proc().WaitForOutput("method=DELETE path=/admin/scheduler/jobs/", kPatience));
}

TEST_F(ApiTest, JobsAndManualRuns) {
  Admin();
  Reply handlers = api_->Auth("GET", "/admin/scheduler/handlers");
  ASSERT_EQ(handlers.status, 200);
  EXPECT_NE(handlers.body.find(R"("key":"sample-handler")"), std::string::npos);
  EXPECT_FALSE(handlers.Has("total"));

  Reply created =
      api_->Auth("POST", "/admin/scheduler/jobs",
                 R"({"name":"demo","handlerKey":"sample-handler","scheduleType":"manual",)"
                 R"("defaultParams":"{\"a\":1, \"b\":2}"})");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.Str("lastStatus"), "idle");
  EXPECT_FALSE(created.Has("lastRunAt"));
  EXPECT_FALSE(created.Has("nextRunAt"));
  // The request did not mention `enabled`, and a new job is then disabled.
  EXPECT_FALSE(created.JSON().as_object().Find("enabled")->as_bool());
  const std::string id = created.Str("id");
  const std::string path = "/admin/scheduler/jobs/" + id;

  EXPECT_EQ(api_->Auth("POST", "/admin/scheduler/jobs",
                       R"({"name":"n","handlerKey":"k","scheduleType":"x","defaultParams":{}})")
                .status,
            400);
  // The body is malformed too, so the answer shows that the job is looked up before the body is
  // parsed.
  EXPECT_EQ(api_->Auth("PUT", "/admin/scheduler/jobs/65f0c0ffee0123456789abcd", "{bad").body,
            ErrorJSON("job not found"));
  EXPECT_EQ(api_->Auth("POST", path + "/toggle", "").body, ErrorJSON("EOF"));
  EXPECT_EQ(api_->Auth("POST", path + "/toggle", R"({"enabled":true})").body,
            R"({"success":true})");
  EXPECT_TRUE(api_->Auth("GET", path).JSON().as_object().Find("enabled")->as_bool());
  // A missing `enabled` counts as false, so "{}" switches the job off again for the run below.
  ASSERT_EQ(api_->Auth("POST", path + "/toggle", "{}").status, 200);

  // A disabled job runs, with the request's params merged over the defaults.
  Reply run = api_->Auth("POST", path + "/run", R"({"params":{"c":3,"b":"<"}})");
  ASSERT_EQ(run.status, 200) << run.body;
  EXPECT_EQ(run.Str("status"), "success");
  EXPECT_EQ(run.Str("resultSummary"), "manual execution succeeded");
  EXPECT_EQ(run.Str("errorMessage"), "");
  const std::string exec_id = run.Str("executionID");
  Reply detail = api_->Auth("GET", "/admin/scheduler/executions/" + exec_id);
  ASSERT_EQ(detail.status, 200);
  EXPECT_EQ(detail.Str("paramsSnapshot"), R"({"a":1,"b":"\u003c","c":3})");
  EXPECT_EQ(detail.Str("triggerType"), "manual");
  EXPECT_EQ(detail.Str("scheduleType"), "manual");
  EXPECT_EQ(detail.Str("jobConfigId"), id);
  EXPECT_NE(detail.Str("logText").find("sample handler executed: jobID=" + id), std::string::npos);
  EXPECT_TRUE(detail.Str("startedAt").ends_with("Z"));

  Reply job = api_->Auth("GET", path);
  EXPECT_EQ(job.Str("lastStatus"), "success");
  EXPECT_TRUE(job.Has("lastRunAt"));

  // Invalid params change nothing.
  EXPECT_EQ(api_->Auth("POST", path + "/run", R"({"params":[1]})").body,
            ErrorJSON("params must be valid JSON"));

  // Update keeps the run state; the job now names a handler that does not exist.
  Reply updated =
      api_->Auth("PUT", path, R"({"name":"demo","handlerKey":"nope","scheduleType":"manual"})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(updated.Str("lastStatus"), "success");
  Reply failed = api_->Auth("POST", path + "/run", "");
  // A run that fails is still a successful request: the outcome is in the body. The empty body is
  // allowed as well, unlike for toggle, which answers EOF.
  ASSERT_EQ(failed.status, 200);
  EXPECT_EQ(failed.Str("status"), "failed");
  EXPECT_EQ(failed.Str("errorMessage"), "handler nope not found");
  EXPECT_EQ(failed.Str("resultSummary"), "manual execution failed");
  EXPECT_EQ(api_->Auth("GET", path).Str("lastStatus"), "failed");

  Reply list = api_->Auth("GET", "/admin/scheduler/executions");
  // Two runs, the successful and the failed one: the request with bad params left no record
  // behind.
  EXPECT_EQ(list.Num("total"), 2);
  EXPECT_EQ(list.JSON().as_object().Find("list")->as_array()[0].as_object().Find("id")->as_string(),
            failed.Str("executionID"));
  EXPECT_EQ(api_->Auth("GET", "/admin/scheduler/jobs").Num("total"), 1);
}

TEST_F(ApiTest, LogFileDownload) {
  Admin();
  // A run whose log went to a file, written the way the runners write one.
  mongo::JobExecutionStore store(dbs_.meta_db);
  auto recorded = testutil::RecordRunWithLogFile(dbs_);
  ASSERT_OK(recorded);
  model::JobExecution exec = *recorded;
  std::string whole;
  for (int i = 1; i <= 2001; ++i) absl::StrAppend(&whole, "line ", i, "\n");
  std::ofstream(api_->dir() + "/logs/joblog/" + exec.log_file) << whole;

  const std::string path = "/admin/scheduler/executions/" + exec.id.Hex() + "/logfile";
  Reply file = api_->Auth("GET", path);
  ASSERT_EQ(file.status, 200);
  EXPECT_EQ(file.body, whole);
  EXPECT_EQ(file.headers.Get("Content-Disposition"),
            "attachment; filename=\"" + exec.log_file + "\"");
  EXPECT_EQ(file.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(file.headers.Get("Accept-Ranges"), "bytes");

  Reply range = api_->Auth("GET", path, "", {"Range: bytes=7-13"});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "line 2\n");
  EXPECT_EQ(range.headers.Get("Content-Range"), absl::StrCat("bytes 7-13/", whole.size()));
  Reply last = api_->Auth("GET", path, "", {"Range: bytes=-10"});
  EXPECT_EQ(last.body, "line 2001\n");
  EXPECT_EQ(api_->Auth("GET", path, "", {"Range: bytes=999999-"}).status, 416);
  EXPECT_EQ(api_->Auth("GET", path, "",
                       {"If-Modified-Since: " + std::string(file.headers.Get("Last-Modified"))})
                .status,
            304);

  // The record names a file that is not there, or no file, or one outside the log directory.
  std::filesystem::remove(api_->dir() + "/logs/joblog/" + exec.log_file);
  EXPECT_EQ(api_->Auth("GET", path).body, ErrorJSON("log file not found on disk"));
  for (const char* name : {"", "../../etc/passwd"}) {
    exec.log_file = name;
    ASSERT_OK(store.UpdateResult(Context(), exec));
    EXPECT_EQ(api_->Auth("GET", path).body, ErrorJSON("log file not found"));
  }
  EXPECT_EQ(api_->Auth("GET", "/admin/scheduler/executions/65f0c0ffee0123456789abcd/logfile").body,
            ErrorJSON("log file not found"));
}

TEST_F(ApiTest, DashboardCountsAroundLocalMidnight) {
  Admin();
  const absl::TimeZone tz = Shanghai();
  const absl::Time now = absl::Now();
  const absl::Time midnight = absl::FromCivil(absl::CivilSecond(absl::ToCivilDay(now, tz)), tz);
  if (!FarFromMidnight(now, tz, absl::Seconds(30))) {
    GTEST_SKIP() << "too close to midnight in " << kZone;
  }

  mongo::JobConfigStore jobs(dbs_.meta_db);
  model::JobConfig job = model::NewJobConfig("dash", "sample-handler");
  job.last_status = "failed";
  ASSERT_OK(jobs.Create(Context(), job));
  mongo::JobExecutionStore store(dbs_.meta_db);
  struct Exec {
    absl::Duration from_midnight;
    std::string status;
  };
  // Oldest first, so that the newest comes first in the list.
  const Exec data[] = {{-absl::Seconds(1), "failed"}, {absl::ZeroDuration(), "failed"},
                       {absl::Seconds(1), "failed"},  {absl::Seconds(2), "running"},
                       {absl::Seconds(3), "success"}, {absl::Seconds(4), "success"},
                       {absl::Seconds(5), "success"}};
  for (const Exec& d : data) {
    model::JobExecution e;
    e.job_config_id = job.id;
    e.trigger_type = "schedule";
    e.status = d.status;
    e.created_at = midnight + d.from_midnight;
    e.started_at = e.created_at;
    ASSERT_OK(store.Create(Context(), e));
  }
  Reply r = api_->Auth("GET", "/admin/dashboard/overview");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Num("jobTotal"), 1);
  EXPECT_EQ(r.Num("enabledJobTotal"), 0);
  EXPECT_EQ(r.Num("executionToday"), 5);
  EXPECT_EQ(r.Num("failedToday"), 1);
  EXPECT_EQ(r.Num("failedJobTotal"), 1);
  EXPECT_EQ(r.Num("adminUserTotal"), 1) << "listing creates the default admin user";
  EXPECT_EQ(r.Num("systemConfigTotal"), 0);
  EXPECT_EQ(
      r.Str("lastExecutionAt"),
      absl::FormatTime("%Y-%m-%dT%H:%M:%SZ", midnight + absl::Seconds(5), absl::UTCTimeZone()));
  const json::Value v = r.JSON();
  const auto& recent = v.as_object().Find("recentExecutions")->as_array();
  ASSERT_EQ(recent.size(), 5u);
  EXPECT_EQ(recent[0].as_object().Find("jobName")->as_string(), "dash");
  EXPECT_EQ(recent[0].as_object().Find("scheduleType"), nullptr);
}

// A history of a few hundred records around local midnight, with ties in creation time, three
// jobs (one deleted) and every status: the dashboard's figures and every page of the history,
// under each filter, against answers worked out here from the fixture itself.
TEST_F(ApiTest, HistoryPagesAndDashboardAgainstAFixture) {
  Admin();
  const absl::TimeZone tz = Shanghai();
  const absl::Time now = absl::Now();
  const absl::Time midnight = absl::FromCivil(absl::CivilSecond(absl::ToCivilDay(now, tz)), tz);
  if (!FarFromMidnight(now, tz, absl::Minutes(20))) {
    GTEST_SKIP() << "too close to midnight in " << kZone;
  }

  mongo::JobConfigStore job_store(dbs_.meta_db);
  std::vector<model::JobConfig> jobs;
  for (const char* name : {"alpha", "beta", "gone"}) {
    model::JobConfig job = model::NewJobConfig(name, "sample-handler");
    job.schedule_type = "interval";
    job.schedule_value = "1m";
    ASSERT_OK(job_store.Create(Context(), job));
    jobs.push_back(job);
  }
  const std::string gone = jobs[2].id.Hex();
  // The third job is deleted: its records show its id as the job's name.
  {
    mongo::ScopedBson by_id;
    mongo::AppendIDFilter(by_id.get(), jobs[2].id);
    auto coll = dbs_.meta_db.collection("job_configs");
    ASSERT_OK(coll.DeleteMany(Context(), *by_id.get()));
  }

  // 300 records from 3 h before midnight to about 10 min after it, three to a millisecond now
  // and then; statuses and jobs in a fixed pattern; some never started.
  const char* statuses[] = {"success", "failed", "running"};
  std::vector<model::JobExecution> fixture;
  mongo::JobExecutionStore store(dbs_.meta_db);
  for (int i = 0; i < 300; ++i) {
    model::JobExecution e;
    e.job_config_id = jobs[static_cast<size_t>(i % 3)].id;
    e.trigger_type = i % 2 ? "manual" : "schedule";
    e.status = statuses[(i / 3 + i) % 3];
    e.created_at = midnight - absl::Hours(3) + absl::Seconds(38 * (i / 3 * 3));
    if (i % 7 != 0) e.started_at = e.created_at;
    e.params_snapshot = R"({"x":1})";
    e.log_text = std::string(200, 'l');
    ASSERT_OK(store.Create(Context(), e));
    fixture.push_back(e);
  }
  // The order of every page: newest created first, ties by id, newest first.
  std::vector<model::JobExecution> ordered = fixture;
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
    if (a.created_at != b.created_at) return a.created_at > b.created_at;
    return b.id < a.id;
  });

  // The dashboard.
  int64_t today = 0, failed_today = 0;
  for (const auto& e : fixture) {
    if (e.created_at > midnight) {
      ++today;
      if (e.status == "failed") ++failed_today;
    }
  }
  std::string last_start;
  for (const auto& e : ordered) {
    if (e.started_at) {
      last_start = absl::FormatTime("%Y-%m-%dT%H:%M:%SZ", *e.started_at, absl::UTCTimeZone());
      break;
    }
  }
  Reply dash = api_->Auth("GET", "/admin/dashboard/overview");
  ASSERT_EQ(dash.status, 200) << dash.body;
  EXPECT_EQ(dash.Num("jobTotal"), 2);
  EXPECT_EQ(dash.Num("executionToday"), today);
  EXPECT_EQ(dash.Num("failedToday"), failed_today);
  EXPECT_EQ(dash.Str("lastExecutionAt"), last_start);
  const json::Value dash_json = dash.JSON();
  const auto& recent = dash_json.as_object().Find("recentExecutions")->as_array();
  ASSERT_EQ(recent.size(), 5u);
  for (size_t i = 0; i < recent.size(); ++i) {
    // The newest five are the records of the last creation times, whose ties may come in any
    // order on the stand-in for the whole list; the dashboard must show exactly those.
    const std::string id = recent[i].as_object().Find("id")->as_string();
    auto it = std::find_if(ordered.begin(), ordered.begin() + 6,
                           [&](const auto& e) { return e.id.Hex() == id; });
    EXPECT_NE(it, ordered.begin() + 6) << id;
  }

  // Every page under every filter, following `next` to the end.
  struct Filter {
    std::string query;
    std::function<bool(const model::JobExecution&)> match;
  };
  const std::vector<Filter> filters = {
      {"", [](const auto&) { return true; }},
      {"&jobId=" + jobs[0].id.Hex(), [&](const auto& e) { return e.job_config_id == jobs[0].id; }},
      {"&status=failed", [](const auto& e) { return e.status == "failed"; }},
      {"&jobId=" + gone + "&status=running",
       [&](const auto& e) { return e.job_config_id == jobs[2].id && e.status == "running"; }},
  };
  for (const Filter& f : filters) {
    SCOPED_TRACE(f.query);
    std::vector<std::string> want;
    for (const auto& e : ordered) {
      if (f.match(e)) want.push_back(e.id.Hex());
    }
    std::vector<std::string> got;
    std::string before;
    for (int page = 0; page < 100; ++page) {
      Reply r = api_->Auth("GET", "/admin/scheduler/executions?limit=37" + f.query +
                                      (before.empty() ? "" : "&before=" + before));
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.Num("total"), static_cast<double>(want.size()));
      const json::Value v = r.JSON();
      for (const json::Value& item : v.as_object().Find("list")->as_array()) {
        const json::Object& o = item.as_object();
        got.push_back(o.Find("id")->as_string());
        const std::string job_name = o.Find("jobName")->as_string();
        EXPECT_TRUE(job_name == "alpha" || job_name == "beta" || job_name == gone) << job_name;
        if (job_name != gone) {
          EXPECT_EQ(o.Find("scheduleType")->as_string(), "interval");
        }
      }
      before = r.Str("next");
      if (before.empty()) break;
      EXPECT_EQ(before, got.back());
    }
    EXPECT_EQ(got, want);
    // Without the cap no page says its total is capped, and the count route agrees with it.
    Reply counted = api_->Auth("GET", "/admin/scheduler/executions/count?" + f.query);
    ASSERT_EQ(counted.status, 200) << counted.body;
    EXPECT_EQ(counted.body, absl::StrCat(R"({"total":)", want.size(), "}"));
  }
  Reply first = api_->Auth("GET", "/admin/scheduler/executions?limit=5");
  EXPECT_FALSE(first.Has("totalCapped")) << first.body;

  // Without parameters: the whole list as before, newest first.
  Reply whole = api_->Auth("GET", "/admin/scheduler/executions");
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.Num("total"), 300);
  EXPECT_FALSE(whole.Has("next"));

  // Bad values.
  struct Bad {
    std::string query, text;
  } bad[] = {
      {"limit=0", "invalid limit: must be a whole number from 1 to 500"},
      {"limit=501", "invalid limit: must be a whole number from 1 to 500"},
      {"before=nothex", "invalid before: must be an execution id"},
      {"before=" + jobs[0].id.Hex(), "invalid before: no such execution"},
      {"jobId=1", "invalid jobId: must be a job id"},
      {"status=done", "invalid status: must be running, success, failed or skipped"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.query);
    Reply r = api_->Auth("GET", "/admin/scheduler/executions?" + b.query);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, ErrorJSON(b.text));
    if (b.query.starts_with("before=") && b.query != "before=nothex") continue;
    Reply c = api_->Auth("GET", "/admin/scheduler/executions/count?" + b.query);
    EXPECT_EQ(c.status, 400);
    EXPECT_EQ(c.body, ErrorJSON(b.text));
  }
}

// With EXECUTION_TOTAL_CAP a page counts no further than the cap and says so when more match;
// the count route still has the exact number.
TEST(ApiHistoryCapTest, PagesCapTheirTotalAndTheCountIsExact) {
  ApiServer api("apicap", {{"EXECUTION_TOTAL_CAP", "20"}});
  api.Start();
  ASSERT_EQ(api.Login("admin", "koala907").status, 200);
  mongo::Databases dbs = testutil::MustConnect(api.cfg());
  mongo::JobExecutionStore store(dbs.meta_db);
  const model::ObjectID busy = model::ObjectID::New(), quiet = model::ObjectID::New();
  const absl::Time start = absl::Now() - absl::Hours(1);
  // 35 runs: 28 of the busy job (every fourth failed), 7 of the quiet one.
  for (int i = 0; i < 35; ++i) {
    model::JobExecution e;
    e.job_config_id = i % 5 == 0 ? quiet : busy;
    e.trigger_type = "schedule";
    e.status = i % 4 == 0 ? "failed" : "success";
    e.created_at = start + absl::Seconds(i);
    ASSERT_OK(store.Create(Context(), e));
  }
  struct Case {
    std::string filter;
    int64_t page_total;  // what a page says
    bool capped;
    int64_t exact;  // what the count route says
  };
  const Case cases[] = {
      {"", 20, true, 35},
      {"jobId=" + busy.Hex(), 20, true, 28},
      {"jobId=" + quiet.Hex(), 7, false, 7},
      {"status=failed", 9, false, 9},
      {"jobId=" + busy.Hex() + "&status=success", 20, true, 21},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    std::string before;
    int64_t seen = 0;
    for (int page = 0; page < 10; ++page) {
      Reply r = api.Auth("GET", "/admin/scheduler/executions?limit=8&" + c.filter +
                                    (before.empty() ? "" : "&before=" + before));
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.Num("total"), static_cast<double>(c.page_total));
      EXPECT_EQ(r.Has("totalCapped"), c.capped) << r.body;
      if (c.capped) {
        EXPECT_NE(r.body.find(R"("totalCapped":true)"), std::string::npos) << r.body;
      }
      seen += static_cast<int64_t>(r.JSON().as_object().Find("list")->as_array().size());
      before = r.Str("next");
      if (before.empty()) break;
    }
    EXPECT_EQ(seen, c.exact) << "the pages still reach every record";
    Reply counted = api.Auth("GET", "/admin/scheduler/executions/count?" + c.filter);
    ASSERT_EQ(counted.status, 200) << counted.body;
    EXPECT_EQ(counted.body, absl::StrCat(R"({"total":)", c.exact, "}"));
  }
}

TEST_F(ApiTest, AdminUsersAndTheirTokens) {
  Admin();
  // Saved because the login as "ops" below replaces the current token.
  const std::string admin_token = api_->token;
  Reply list = api_->Auth("GET", "/admin/admin-users");
  ASSERT_EQ(list.status, 200);
  // Nobody has been created yet: the default admin user appears with the listing itself.
  EXPECT_EQ(list.Num("total"), 1);
  EXPECT_NE(list.body.find(R"("account":"admin","nickname":"调度管理员","status":"active",)"
                           R"("role":"super_admin","remark":"default admin user")"),
            std::string::npos)
      << list.body;

  Reply created = api_->Auth("POST", "/admin/admin-users", R"({"account":"ops","nickname":"Ops"})");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.Str("status"), "active");
  EXPECT_EQ(created.Str("role"), "super_admin");
  EXPECT_TRUE(created.Str("createdAt").ends_with("+08:00"));
  const std::string id = created.Str("id");

  // The new user signs in with the default password and gets its own token.
  Reply ops = api_->Login("ops", "koala907");
  ASSERT_EQ(ops.status, 200) << ops.body;
  EXPECT_EQ(ops.Str("status"), "active");
  EXPECT_FALSE(ops.Has("avatar"));
  const std::string ops_token = api_->token;
  EXPECT_EQ(api_->Auth("GET", "/admin/scheduler/jobs").status, 200);

  // Disabled through the API: its token and its login stop at once.
  api_->token = admin_token;
  Reply disabled = api_->Auth("PUT", "/admin/admin-users/" + id,
                              R"({"account":"ops","nickname":"Ops","status":"disabled"})");
  ASSERT_EQ(disabled.status, 200) << disabled.body;
  EXPECT_TRUE(disabled.Str("createdAt").ends_with("Z"));
  EXPECT_TRUE(disabled.Str("updatedAt").ends_with("+08:00"));
  api_->token = ops_token;
  EXPECT_EQ(api_->Auth("GET", "/admin/scheduler/jobs").status, 401);
  // The same words as for a wrong password, so the reply does not tell that the account is
  // disabled.
  EXPECT_EQ(api_->Login("ops", "koala907").body, ErrorJSON("invalid account or password"));

  // Enabled again with a new password: the old token stays refused.
  api_->token = admin_token;
  // The request names no status, and the user becomes active again, as the successful login at the
  // end confirms.
  ASSERT_EQ(
      api_->Auth("PUT", "/admin/admin-users/" + id, R"({"account":"ops","nickname":"Ops"})").status,
      200);
  ASSERT_EQ(api_->Auth("POST", "/admin/admin-users/" + id + "/change-password",
                       R"({"newPassword":"s3cret"})")
                .body,
            R"({"success":true})");
  api_->token = ops_token;
  // The user is active again, so the refusal comes from the password change: a token's fingerprint
  // depends on the stored hash.
  EXPECT_EQ(api_->Auth("GET", "/admin/scheduler/jobs").status, 401);
  EXPECT_EQ(api_->Login("ops", "s3cret").status, 200);

  api_->token = admin_token;
  EXPECT_EQ(api_->Auth("PUT", "/admin/admin-users/65f0c0ffee0123456789abcd", "{bad").body,
            ErrorJSON("admin user not found"));
  EXPECT_EQ(api_->Auth("POST", "/admin/admin-users/65f0c0ffee0123456789abcd/change-password",
                       R"({"newPassword":"x"})")
                .body,
            R"({"success":true})");
}

TEST_F(ApiTest, ProfileAndPasswordChange) {
  Admin();
  Reply updated =
      api_->Auth("PUT", "/admin/account/profile", R"({"account":"root","nickname":"R"})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(updated.Str("avatar"), "");
  EXPECT_TRUE(updated.Str("updatedAt").ends_with("+08:00"));
  EXPECT_TRUE(updated.Str("createdAt").ends_with("Z"));

  EXPECT_EQ(api_->Auth("POST", "/admin/account/change-password",
                       R"({"oldPassword":"nope","newPassword":"n"})")
                .body,
            ErrorJSON("invalid password"));
  EXPECT_EQ(api_->Auth("POST", "/admin/account/change-password",
                       R"({"oldPassword":"koala907","newPassword":"fresh"})")
                .body,
            R"({"success":true})");
  EXPECT_EQ(api_->Auth("GET", "/admin/account/profile").status, 401)
      << "a token issued under the old password";
  // The account name is already the new one, so only the old password can be the reason for the
  // refusal.
  EXPECT_EQ(api_->Login("root", "koala907").status, 401);
  EXPECT_EQ(api_->Login("root", "fresh").status, 200);
  EXPECT_EQ(api_->Auth("GET", "/admin/account/profile").Str("account"), "root");
}

TEST_F(ApiTest, SystemAndGlobalConfigs) {
  Admin();
  EXPECT_EQ(api_->Auth("GET", "/admin/system-configs").body, R"({"list":[],"total":0})");
  Reply no_type = api_->Auth("POST", "/admin/system-configs", R"({"key":"k","title":"t"})");
  EXPECT_EQ(no_type.body, ErrorJSON("Key: 'upsertSystemConfigRequest.ValueType' Error:Field "
                                    "validation for 'ValueType' failed on the 'required' tag"));
  Reply created = api_->Auth("POST", "/admin/system-configs",
                             R"({"key":"k","title":"t","valueType":"string","enabled":true})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = created.Str("id");
  EXPECT_EQ(api_->Auth("POST", "/admin/system-configs/" + id + "/toggle", "{}").body,
            R"({"success":true})");
  Reply list = api_->Auth("GET", "/admin/system-configs");
  EXPECT_NE(list.body.find(R"("enabled":false)"), std::string::npos) << list.body;
  Reply edited = api_->Auth("PUT", "/admin/system-configs/" + id,
                            R"({"key":"k2","title":"t","valueType":"int","value":"5"})");
  ASSERT_EQ(edited.status, 200) << edited.body;
  EXPECT_EQ(edited.Str("key"), "k2");
  EXPECT_EQ(edited.Str("value"), "5");
  EXPECT_TRUE(edited.Str("createdAt").ends_with("Z"));
  EXPECT_TRUE(edited.Str("updatedAt").ends_with("+08:00"));
  EXPECT_EQ(api_->Auth("PUT", "/admin/system-configs/65f0c0ffee0123456789abcd", "").body,
            ErrorJSON("system config not found"));

  Reply global = api_->Auth("GET", "/admin/scheduler/global-config");
  ASSERT_EQ(global.status, 200);
  EXPECT_EQ(global.Str("config"),
            "{\n  \"maxConcurrentJobs\": 5,\n  \"defaultTimeoutSeconds\": 300\n}");
  EXPECT_EQ(global.Str("config").size(), 60u);
  EXPECT_EQ(global.Str("updatedBy"), "");
  EXPECT_TRUE(global.Str("updatedAt").ends_with("+08:00"));
  // Without APPLY_GLOBAL_CONFIG nothing applies the config, and the answer says so.
  EXPECT_NE(global.body.find(R"("applied":false)"), std::string::npos) << global.body;
  EXPECT_TRUE(api_->Auth("GET", "/admin/scheduler/global-config").Str("updatedAt").ends_with("Z"));

  Reply spaced =
      api_->Auth("PUT", "/admin/scheduler/global-config", R"({"config": { "a" :  [1, 2] } })");
  ASSERT_EQ(spaced.status, 200);
  EXPECT_EQ(spaced.Str("config"), R"({ "a" :  [1, 2] })");
  EXPECT_EQ(spaced.Str("updatedBy"), "admin");

  // Secret members are masked in every answer, and a masked text sent back keeps them.
  Reply secret =
      api_->Auth("PUT", "/admin/scheduler/global-config",
                 R"({"config":{"secretKey":"sk-1","smtp":"smtp://ops:pw-1@m.example"}})");
  ASSERT_EQ(secret.status, 200) << secret.body;
  const std::string masked = R"({"secretKey":"******","smtp":"smtp://ops:******@m.example"})";
  EXPECT_EQ(secret.Str("config"), masked);
  EXPECT_EQ(api_->Auth("GET", "/admin/scheduler/global-config").Str("config"), masked);
  ASSERT_EQ(api_->Auth("PUT", "/admin/scheduler/global-config",
                       absl::StrCat(R"({"config":)", masked, "}"))
                .status,
            200);
  auto kept = mongo::NewGlobalConfigStore(dbs_.meta_db)->Get(Context(), "scheduler");
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->config, R"({"secretKey":"sk-1","smtp":"smtp://ops:pw-1@m.example"})");
  EXPECT_EQ(api_->Auth("PUT", "/admin/scheduler/global-config", "{}").body,
            ErrorJSON("Key: 'updateGlobalConfigRequest.Config' Error:Field validation for "
                      "'Config' failed on the 'required' tag"));
  EXPECT_EQ(api_->Auth("PUT", "/admin/scheduler/global-config", R"({"config":null})").Str("config"),
            "null");
  EXPECT_EQ(api_->Auth("GET", "/admin/scheduler/global-config").Str("config"), "null");
}

// A job whose run hangs until its context ends (see CreateHangingJob).
model::JobConfig HangingJob(const mongo::Databases& dbs, const testutil::StalledStorage& storage) {
  model::JobConfig job = model::NewJobConfig("hangs", "s3-migrate");
  EXPECT_OK(testutil::CreateHangingJob(dbs, storage, job));
  return job;
}

std::vector<model::JobExecution> Executions(const mongo::Databases& dbs) {
  auto list = mongo::JobExecutionStore(dbs.meta_db).List(Context());
  EXPECT_OK(list);
  return list.ok() ? *list : std::vector<model::JobExecution>{};
}

TEST_F(ApiTest, ClientDisconnectCancelsTheRun) {
  Admin();
  testutil::StalledStorage storage;
  model::JobConfig job = HangingJob(dbs_, storage);
  // The client gives up once the run is under way, waiting on the storage service.
  std::atomic<bool> give_up{false};
  std::thread client([&] {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
    const std::string url = absl::StrCat("http://127.0.0.1:", api_->cfg().http_port,
                                         "/admin/scheduler/jobs/", job.id.Hex(), "/run");
    curl_slist* headers =
        curl_slist_append(nullptr, ("Authorization: Bearer " + api_->token).c_str());
    curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(h.get(), CURLOPT_POST, 1L);
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(h.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h.get(), CURLOPT_XFERINFODATA, &give_up);
    curl_easy_setopt(
        h.get(), CURLOPT_XFERINFOFUNCTION,
        +[](void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
          return static_cast<std::atomic<bool>*>(flag)->load() ? 1 : 0;
        });
    EXPECT_EQ(curl_easy_perform(h.get()), CURLE_ABORTED_BY_CALLBACK);
    curl_slist_free_all(headers);
  });
  EXPECT_TRUE(Eventually([&] { return storage.dest.accepted(); }, kPatience));
  // Meanwhile other requests are served.
  EXPECT_EQ(api_->Auth("GET", "/admin/scheduler/jobs").status, 200);
  give_up = true;
  client.join();
  // The handler saw the cancellation: it dropped its upload.
  EXPECT_TRUE(Eventually([&] { return storage.dest.closedByPeer(); }, kPatience));
  // The outcome is written although the client is gone: "failed", with the cancellation's text
  // and the finish time.
  std::vector<model::JobExecution> execs;
  EXPECT_TRUE(Eventually(
      [&] {
        execs = Executions(dbs_);
        return execs.size() == 1 && execs[0].status != "running";
      },
      kPatience));
  ASSERT_EQ(execs.size(), 1u);
  EXPECT_EQ(execs[0].status, "failed");
  EXPECT_EQ(execs[0].trigger_type, "manual");
  EXPECT_NE(execs[0].error_message.find("context canceled"), std::string::npos)
      << execs[0].error_message;
  EXPECT_TRUE(execs[0].finished_at.has_value());
  auto stored = mongo::JobConfigStore(dbs_.meta_db).GetByID(Context(), job.id);
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((*stored)->last_status, "failed");
}

// An async run answers at once and goes on without its client, which has gone by the time the
// run ends; the api's stop cancels it and records why.
TEST_F(ApiTest, AsyncRunsGoOnWithoutTheClientUntilTheStop) {
  Admin();
  model::JobConfig sample = model::NewJobConfig("sample", "sample-handler");
  sample.schedule_type = "manual";
  ASSERT_OK(mongo::JobConfigStore(dbs_.meta_db).Create(Context(), sample));
  Reply quick = api_->Auth("POST", absl::StrCat("/admin/scheduler/jobs/", sample.id.Hex(), "/run"),
                           R"({"async":true})");
  ASSERT_EQ(quick.status, 202) << quick.body;
  const std::string quick_id = quick.Str("executionID");
  auto status_of = [&](const std::string& id) {
    for (const model::JobExecution& e : Executions(dbs_)) {
      if (e.id.Hex() == id) return e;
    }
    return model::JobExecution();
  };
  EXPECT_TRUE(Eventually([&] { return status_of(quick_id).status == "success"; }, kPatience));
  EXPECT_EQ(status_of(quick_id).trigger_type, "manual");

  testutil::StalledStorage storage;
  model::JobConfig job = HangingJob(dbs_, storage);
  // The answer comes while the run waits on the storage service, and its connection is closed.
  Reply hanging = api_->Auth("POST", absl::StrCat("/admin/scheduler/jobs/", job.id.Hex(), "/run"),
                             R"({"async":true})");
  ASSERT_EQ(hanging.status, 202) << hanging.body;
  const std::string id = hanging.Str("executionID");
  EXPECT_TRUE(Eventually([&] { return storage.dest.accepted(); }, kPatience));
  Reply detail = api_->Auth("GET", "/admin/scheduler/executions/" + id);
  EXPECT_EQ(detail.Str("status"), "running");

  api_->proc().Signal(SIGTERM);
  testutil::ProcessResult res = api_->proc().Wait(kPatience);
  EXPECT_FALSE(res.timed_out);
  EXPECT_EQ(res.exit_code, 0) << res.output;
  EXPECT_TRUE(storage.dest.closedByPeer()) << "the handler saw the stop";
  // The error names the stop: nothing cancelled the run before it, the gone client included.
  const model::JobExecution stopped = status_of(id);
  EXPECT_EQ(stopped.status, "failed");
  EXPECT_EQ(stopped.error_message, "run stopped: the api is shutting down");
  EXPECT_TRUE(stopped.finished_at.has_value());
}

// With APPLY_GLOBAL_CONFIG the global config's run limits hold for manual runs: a run beyond
// `maxConcurrentJobs` is refused while one goes, a job without a timeout gets
// `defaultTimeoutSeconds`, a saved config must hold usable limits and takes effect at once, and
// the answers say that the config is applied (the other tests: stored only).
TEST(ApiGlobalConfigTest, AppliedLimitsBoundManualRuns) {
  ApiServer api("apilimits", {{"APPLY_GLOBAL_CONFIG", "true"}});
  api.Start();
  ASSERT_EQ(api.Login("admin", "koala907").status, 200);
  mongo::Databases dbs = testutil::MustConnect(api.cfg());
  Reply shown = api.Auth("GET", "/admin/scheduler/global-config");
  EXPECT_NE(shown.body.find(R"("applied":true)"), std::string::npos) << shown.body;
  EXPECT_NE(api.proc().Output().find("5 runs at once, 5m0s"), std::string::npos)
      << api.proc().Output();

  struct Refused {
    const char* config;
    const char* error;
  } refused[] = {
      {R"({"maxConcurrentJobs":"1"})",
       "invalid config: maxConcurrentJobs is not a whole number from 0 to 1000000"},
      {R"([1])", "invalid config: the text is not a JSON object"},
  };
  for (const Refused& r : refused) {
    Reply put = api.Auth("PUT", "/admin/scheduler/global-config",
                         absl::StrCat(R"({"config":)", r.config, "}"));
    EXPECT_EQ(put.status, 400) << r.config;
    EXPECT_EQ(put.body, ErrorJSON(r.error));
  }
  Reply saved = api.Auth("PUT", "/admin/scheduler/global-config",
                         R"({"config":{"maxConcurrentJobs":1,"defaultTimeoutSeconds":2}})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_NE(saved.body.find(R"("applied":true)"), std::string::npos) << saved.body;

  testutil::StalledStorage storage;
  model::JobConfig job = HangingJob(dbs, storage);
  const std::string run = absl::StrCat("/admin/scheduler/jobs/", job.id.Hex(), "/run");
  Reply first = api.Auth("POST", run, R"({"async":true})");
  ASSERT_EQ(first.status, 202) << first.body;
  EXPECT_TRUE(Eventually([&] { return storage.dest.accepted(); }, kPatience));
  const std::string busy =
      ErrorJSON("the most runs at once are going (the global config's maxConcurrentJobs)");
  EXPECT_EQ(api.Auth("POST", run, R"({"async":true})").body, busy);
  Reply sync = api.Auth("POST", run, "");
  EXPECT_EQ(sync.status, 429);
  EXPECT_EQ(sync.body, busy);
  // The first run reaches the default timeout and gives its place back.
  model::JobExecution ended;
  EXPECT_TRUE(Eventually(
      [&] {
        for (const model::JobExecution& e : Executions(dbs)) {
          if (e.id.Hex() == first.Str("executionID") && e.status != "running") ended = e;
        }
        return !ended.status.empty();
      },
      kPatience));
  EXPECT_EQ(ended.status, "failed");
  EXPECT_EQ(ended.error_message,
            "run timed out after 2s (the global config's defaultTimeoutSeconds)");
  EXPECT_EQ(Executions(dbs).size(), 1u) << "the refused runs left no record";
  EXPECT_EQ(api.Auth("POST", run, R"({"async":true})").status, 202);
}

// While an async run goes on, its detail shows its log so far, the progress its handler
// reported and the time it has run; its outcome keeps the progress.
TEST_F(ApiTest, RunningRunShowsItsLogAndProgress) {
  Admin();
  testutil::StalledStorage storage;
  model::JobConfig job = HangingJob(dbs_, storage);
  Reply accepted = api_->Auth("POST", absl::StrCat("/admin/scheduler/jobs/", job.id.Hex(), "/run"),
                              R"({"async":true})");
  ASSERT_EQ(accepted.status, 202) << accepted.body;
  const std::string id = accepted.Str("executionID");
  const std::string progress =
      R"("progress":{"done":0,"total":1,"unit":"objects","rate":0,"migrated":0,"skipped":0,)"
      R"("failed":0,"bytes":0})";
  Reply detail;
  EXPECT_TRUE(Eventually(
      [&] {
        detail = api_->Auth("GET", "/admin/scheduler/executions/" + id);
        return absl::StrContains(detail.body, progress);
      },
      kPatience))
      << detail.body;
  EXPECT_EQ(detail.Str("status"), "running");
  EXPECT_TRUE(absl::StartsWith(detail.Str("logText"), "source engine=old count=1"))
      << detail.Str("logText");
  EXPECT_FALSE(detail.Has("result")) << detail.body;
  EXPECT_TRUE(storage.dest.accepted()) << "the run is in its copy";
  // The duration of a running run is the time since its start, which goes on.
  const double first = detail.Num("durationMs");
  EXPECT_TRUE(Eventually(
      [&] {
        return api_->Auth("GET", "/admin/scheduler/executions/" + id).Num("durationMs") > first;
      },
      kPatience));

  api_->proc().Signal(SIGTERM);
  testutil::ProcessResult res = api_->proc().Wait(kPatience);
  EXPECT_FALSE(res.timed_out);
  EXPECT_EQ(res.exit_code, 0) << res.output;
  std::vector<model::JobExecution> execs = Executions(dbs_);
  ASSERT_EQ(execs.size(), 1u);
  EXPECT_EQ(execs[0].status, "failed");
  EXPECT_TRUE(absl::StartsWith(execs[0].log_text, "source engine=old count=1\n"))
      << execs[0].log_text;
  // The copy cut short by the stop counts as failed.
  EXPECT_TRUE(absl::StartsWith(execs[0].progress.text, R"({"done":1,"total":1,"unit":"objects")"))
      << execs[0].progress.text;
  EXPECT_EQ(execs[0].result.text, R"({"migrated":0,"skipped":0,"failed":1,"total":1,"bytes":0})");
}

TEST_F(ApiTest, StopSignalDoesNotWaitForARun) {
  Admin();
  testutil::StalledStorage storage;
  model::JobConfig job = HangingJob(dbs_, storage);
  std::thread client([&] {
    (void)api_->Auth("POST", absl::StrCat("/admin/scheduler/jobs/", job.id.Hex(), "/run"), "");
  });
  EXPECT_TRUE(Eventually([&] { return storage.dest.accepted(); }, kPatience));
  api_->proc().Signal(SIGTERM);
  // Waiting for the run would take until the copy's stall limit, after which the run would
  // have its outcome written: the api ends instead, and the record stays as the run left it.
  testutil::ProcessResult res = api_->proc().Wait(kPatience);
  EXPECT_FALSE(res.timed_out);
  EXPECT_EQ(res.exit_code, 0) << res.output;
  client.join();
  std::vector<model::JobExecution> execs = Executions(dbs_);
  ASSERT_EQ(execs.size(), 1u);
  EXPECT_EQ(execs[0].status, "running");
}

// The route pattern of a path: each segment of 24 hexadecimal digits (an id) is ":id".
std::string Pattern(const std::string& path) {
  std::vector<std::string> parts = absl::StrSplit(path, '/');
  for (std::string& part : parts) {
    if (part.size() == 24 && part.find_first_not_of("0123456789abcdef") == std::string::npos) {
      part = ":id";
    }
  }
  return absl::StrJoin(parts, "/");
}

// Accounts with roles, and what their tokens may do, through the real program.
class ApiAccountsTest : public ApiTest {
 protected:
  // Creates an admin user (as the profile) and signs it in; returns its token and sets `id`.
  // A role the api refuses (it reads as viewer) is stored by other means, as an older version
  // or a hand could have.
  std::string NewUser(const std::string& account, const std::string& role,
                      std::string* id = nullptr) {
    Admin();
    bool known = false;
    (void)auth::RoleFromText(role, &known);
    Reply created =
        api_->Auth("POST", "/admin/admin-users",
                   absl::StrCat(R"({"account":)", json::Quote(account),
                                R"(,"nickname":"n","role":)", json::Quote(known ? role : "viewer"),
                                R"(,"password":)", json::Quote(account + "-pw"), "}"));
    EXPECT_EQ(created.status, 201) << created.body;
    if (!known) {
      mongo::ScopedBson filter, set, update;
      BSON_APPEND_UTF8(filter.get(), "account", account.c_str());
      BSON_APPEND_UTF8(set.get(), "role", role.c_str());
      BSON_APPEND_DOCUMENT(update.get(), "$set", set.get());
      EXPECT_OK(dbs_.meta_db.collection("admin_users")
                    .UpdateOne(Context(), *filter.get(), *update.get())
                    .error());
    }
    if (id != nullptr) *id = created.Str("id");
    Reply login = api_->Login(account, account + "-pw");
    EXPECT_EQ(login.status, 200) << login.body;
    return api_->token;
  }
  Reply As(const std::string& token, const std::string& method, const std::string& path,
           const std::string& body = "") {
    api_->token = token;
    return api_->Auth(method, path, body);
  }
  std::string ProfileToken() {
    Admin();
    return api_->token;
  }
};

TEST_F(ApiAccountsTest, RolesHold) {
  std::string target_id;
  NewUser("target", "viewer", &target_id);
  const std::string tokens[] = {NewUser("v", "viewer"), NewUser("o", "operator"),
                                NewUser("s", "super_admin"), NewUser("b", "Boss")};
  const char* const names[] = {"viewer", "operator", "super_admin", "viewer"};
  const std::string admin = ProfileToken();
  Reply job = As(admin, "POST", "/admin/scheduler/jobs",
                 R"({"name":"j","handlerKey":"sample-handler","scheduleType":"manual"})");
  ASSERT_EQ(job.status, 201) << job.body;
  const std::string jobs = "/admin/scheduler/jobs/" + job.Str("id");
  const std::string new_job =
      R"({"name":"k","handlerKey":"sample-handler","scheduleType":"manual"})";
  Reply config = As(admin, "POST", "/admin/system-configs",
                    R"({"key":"gone","title":"t","valueType":"string"})");
  ASSERT_EQ(config.status, 201) << config.body;

  struct Row {
    std::string method;
    std::string path;
    std::string body;  // "%r" stands for the role's index, for records that must not clash
    int want[4];       // viewer, operator, super admin, a role of another text
  };
  const Row rows[] = {
      {"GET", "/admin/scheduler/jobs", "", {200, 200, 200, 200}},
      {"GET", jobs, "", {200, 200, 200, 200}},
      {"GET", "/admin/admin-users", "", {200, 200, 200, 200}},
      {"GET", "/admin/scheduler/global-config", "", {200, 200, 200, 200}},
      {"GET", "/admin/account/profile", "", {200, 200, 200, 200}},
      {"GET", "/admin/audit", "", {403, 403, 200, 403}},
      {"GET", "/admin/audit/verify", "", {403, 403, 200, 403}},
      {"POST", "/admin/scheduler/jobs", new_job, {403, 201, 201, 403}},
      {"PUT", jobs, new_job, {403, 200, 200, 403}},
      {"POST", jobs + "/toggle", R"({"enabled":false})", {403, 200, 200, 403}},
      {"POST", jobs + "/run", "", {403, 200, 200, 403}},
      {"PUT", "/admin/scheduler/global-config", R"({"config":{}})", {403, 403, 200, 403}},
      {"POST",
       "/admin/system-configs",
       R"({"key":"k%r","title":"t","valueType":"string"})",
       {403, 403, 201, 403}},
      {"POST",
       "/admin/admin-users",
       R"({"account":"new%r","nickname":"n","role":"viewer"})",
       {403, 403, 201, 403}},
      {"PUT",
       "/admin/account/profile",
       R"({"account":"admin","nickname":"n"})",
       {403, 403, 200, 403}},
      // A super admin gets as far as the old password.
      {"POST",
       "/admin/account/change-password",
       R"({"oldPassword":"no","newPassword":"x"})",
       {403, 403, 400, 403}},
      {"POST",
       "/admin/admin-users/" + target_id + "/change-password",
       R"({"newPassword":"x"})",
       {403, 403, 200, 403}},
      {"GET", "/admin/instances", "", {200, 200, 200, 200}},
      // What a delete leaves is gone for the roles after the first that may.
      {"DELETE", "/admin/system-configs/" + config.Str("id"), "", {403, 403, 200, 403}},
      {"DELETE", "/admin/admin-users/" + target_id, "", {403, 403, 200, 403}},
      {"DELETE", jobs, "", {403, 200, 404, 403}},
  };
  for (const Row& row : rows) {
    for (int r = 0; r < 4; ++r) {
      SCOPED_TRACE(absl::StrCat(row.method, " ", row.path, " as role #", r));
      std::string body = row.body;
      if (size_t at = body.find("%r"); at != std::string::npos)
        body.replace(at, 2, std::to_string(r));
      Reply got = As(tokens[r], row.method, row.path, body);
      EXPECT_EQ(got.status, row.want[r]) << got.body;
      if (row.want[r] == 403) {
        const std::string route = Pattern(row.path);
        EXPECT_EQ(got.body, ErrorJSON(absl::StrCat("forbidden: role ", names[r], " may not ",
                                                   row.method, " ", route)));
      }
    }
  }
}

TEST_F(ApiAccountsTest, OwnPasswordNeedsTheOldOne) {
  std::string id;
  std::string other_id;
  NewUser("other", "viewer", &other_id);
  const std::string token = NewUser("v", "viewer", &id);
  const std::string path = "/admin/admin-users/" + id + "/change-password";
  EXPECT_EQ(As(token, "POST", path, R"({"newPassword":"taken"})").body,
            ErrorJSON("invalid password"));
  EXPECT_EQ(As(token, "POST", path, R"({"newPassword":"taken","oldPassword":"guess"})").body,
            ErrorJSON("invalid password"));
  EXPECT_EQ(api_->Login("v", "taken").status, 401);
  EXPECT_EQ(As(token, "POST", "/admin/admin-users/" + other_id + "/change-password",
               R"({"newPassword":"taken"})")
                .status,
            403);
  EXPECT_EQ(As(token, "POST", path, R"({"newPassword":"mine","oldPassword":"v-pw"})").body,
            R"({"success":true})");
  EXPECT_EQ(As(token, "GET", "/admin/scheduler/jobs").status, 401) << "issued under the old one";
  EXPECT_EQ(api_->Login("v", "mine").status, 200);
  // A super admin sets another's password without it.
  EXPECT_EQ(As(ProfileToken(), "POST", path, R"({"newPassword":"reset"})").body,
            R"({"success":true})");
  EXPECT_EQ(api_->Login("v", "reset").status, 200);
}

TEST_F(ApiAccountsTest, TheLastActiveSuperAdminStays) {
  const std::string admin = ProfileToken();
  Reply list = As(admin, "GET", "/admin/admin-users");
  ASSERT_EQ(list.Num("total"), 1);
  const std::string first =
      list.JSON().as_object().Find("list")->as_array()[0].as_object().Find("id")->as_string();
  const std::string refused =
      ErrorJSON("the last active super admin cannot be disabled or demoted");
  const std::string first_path = "/admin/admin-users/" + first;
  EXPECT_EQ(As(admin, "PUT", first_path,
               R"({"account":"admin","nickname":"n","role":"super_admin","status":"disabled"})")
                .body,
            refused);
  EXPECT_EQ(
      As(admin, "PUT", first_path, R"({"account":"admin","nickname":"n","role":"operator"})").body,
      refused);
  EXPECT_EQ(As(admin, "PUT", first_path, R"({"account":"admin","nickname":"n"})").body, refused)
      << "no role reads as viewer";
  EXPECT_EQ(As(admin, "PUT", first_path,
               R"({"account":"admin","nickname":"renamed","role":"super_admin"})")
                .status,
            200);

  std::string second;
  NewUser("second", "super_admin", &second);
  EXPECT_EQ(As(admin, "PUT", first_path,
               R"({"account":"admin","nickname":"n","role":"super_admin","status":"disabled"})")
                .status,
            200);
  EXPECT_EQ(As(admin, "PUT", "/admin/admin-users/" + second,
               R"({"account":"second","nickname":"n","role":"viewer"})")
                .body,
            refused);
  // Enabled again, the first may go.
  EXPECT_EQ(
      As(admin, "PUT", first_path, R"({"account":"admin","nickname":"n","role":"super_admin"})")
          .status,
      200);
  EXPECT_EQ(As(admin, "PUT", "/admin/admin-users/" + second,
               R"({"account":"second","nickname":"n","role":"viewer"})")
                .status,
            200);
}

TEST_F(ApiAccountsTest, UpdatedByNamesTheWriter) {
  const std::string chief = NewUser("chief", "super_admin");
  Reply by_chief = As(chief, "PUT", "/admin/scheduler/global-config", R"({"config":{}})");
  ASSERT_EQ(by_chief.status, 200) << by_chief.body;
  EXPECT_EQ(by_chief.Str("updatedBy"), "chief");
  EXPECT_EQ(As(chief, "GET", "/admin/scheduler/global-config").Str("updatedBy"), "chief");
  const std::string admin = ProfileToken();
  ASSERT_EQ(
      As(admin, "PUT", "/admin/account/profile", R"({"account":"root","nickname":"R"})").status,
      200);
  EXPECT_EQ(As(admin, "PUT", "/admin/scheduler/global-config", R"({"config":{}})").Str("updatedBy"),
            "root");
}

TEST_F(ApiAccountsTest, DisableAndSignOutEndTokens) {
  std::string id;
  const std::string before = NewUser("ops", "operator", &id);
  const std::string admin = ProfileToken();
  const std::string path = "/admin/admin-users/" + id;
  ASSERT_EQ(
      As(admin, "PUT", path, R"({"account":"ops","nickname":"n","status":"disabled"})").status,
      200);
  EXPECT_EQ(As(before, "GET", "/admin/scheduler/jobs").status, 401);
  ASSERT_EQ(As(admin, "PUT", path, R"({"account":"ops","nickname":"n","role":"operator"})").status,
            200);
  EXPECT_EQ(As(before, "GET", "/admin/scheduler/jobs").status, 401)
      << "a token from before the disable stays refused once the account is enabled again";

  // A sign-out ends every token of the account, and a new sign-in works.
  ASSERT_EQ(api_->Login("ops", "ops-pw").status, 200);
  const std::string one = api_->token;
  ASSERT_EQ(api_->Login("ops", "ops-pw").status, 200);
  const std::string two = api_->token;
  EXPECT_EQ(As(two, "GET", "/admin/scheduler/jobs").status, 200);
  EXPECT_EQ(As(one, "POST", "/admin/account/logout").body, R"({"success":true})");
  EXPECT_EQ(As(one, "GET", "/admin/scheduler/jobs").status, 401);
  EXPECT_EQ(As(two, "GET", "/admin/scheduler/jobs").status, 401);
  EXPECT_EQ(As(one, "POST", "/admin/account/logout").status, 401);
  ASSERT_EQ(api_->Login("ops", "ops-pw").status, 200);
  EXPECT_EQ(api_->Auth("GET", "/admin/scheduler/jobs").status, 200);

  // The profile's too.
  const std::string profile = ProfileToken();
  EXPECT_EQ(As(profile, "POST", "/admin/account/logout").body, R"({"success":true})");
  EXPECT_EQ(As(admin, "GET", "/admin/account/profile").status, 401);
  EXPECT_EQ(As(profile, "GET", "/admin/account/profile").status, 401);
  EXPECT_EQ(As(ProfileToken(), "GET", "/admin/account/profile").status, 200);
}

TEST_F(ApiAccountsTest, TheProfileOwnsItsAccountName) {
  const std::string admin = ProfileToken();
  // The empty users collection gets its default user "admin" with the default password.
  ASSERT_EQ(As(admin, "GET", "/admin/admin-users").Num("total"), 1);
  ASSERT_EQ(As(admin, "POST", "/admin/account/change-password",
               R"({"oldPassword":"koala907","newPassword":"fresh"})")
                .body,
            R"({"success":true})");
  EXPECT_EQ(api_->Login("admin", "koala907").body, ErrorJSON("invalid account or password"));
  Reply fresh = api_->Login("admin", "fresh");
  ASSERT_EQ(fresh.status, 200);
  EXPECT_TRUE(fresh.Has("avatar")) << "the profile's record: " << fresh.body;
}

TEST(ApiAccountsStartTest, RolesOfOtherTextsAreLogged) {
  ApiServer api("apiroles");
  mongo::Databases dbs = testutil::MustConnect(api.cfg());
  mongo::AdminUserStore users(dbs.meta_db, "koala907");
  for (const auto& [account, role] : std::vector<std::pair<std::string, std::string>>{
           {"ann", "Admin"}, {"bob", "operator"}, {"cy", "root"}}) {
    model::AdminUser user;
    user.account = account;
    user.nickname = account;
    user.role = role;
    ASSERT_OK(users.CreateWithPassword(Context(), user, ""));
  }
  api.Start();
  const std::string out = api.proc().Output();
  for (const char* account : {"ann", "cy"}) {
    EXPECT_NE(out.find(absl::StrCat("level=WARN msg=\"admin user role not known: read as viewer\" "
                                    "account=",
                                    account)),
              std::string::npos)
        << out;
  }
  EXPECT_EQ(out.find("account=bob"), std::string::npos) << out;
  ASSERT_EQ(api.Login("cy", "koala907").status, 200);
  EXPECT_EQ(api.Auth("PUT", "/admin/scheduler/global-config", R"({"config":{}})").body,
            ErrorJSON("forbidden: role viewer may not PUT /admin/scheduler/global-config"));
}

}  // namespace
}  // namespace sc
