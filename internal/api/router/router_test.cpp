/*
 * Drives the admin API's router in process, against in-memory fake stores: a test sends a request
 * through the fixture's Do, which builds it, hands it to the router and returns the recorded
 * answer as a Reply. SetUp wires fakes, job handlers, token signer and access guard into deps_,
 * builds the router and signs in, so that later requests carry token_. A test that changes deps_
 * calls Rebuild before its next request. The fakes share one call log, which shows the store calls
 * a request made and their order. Tests also read and edit the fakes' record vectors directly, to
 * set up records and check what was written.
 */
#include "internal/api/router/router.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "absl/algorithm/container.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "internal/api/router/account_loader.h"
#include "internal/api/router/api_metrics.h"
#include "internal/api/router/endpoints.h"
#include "internal/api/router/items.h"
#include "internal/api/router/routes.h"
#include "internal/store/fakes/fakes.h"
#include "internal/testutil/func_handler.h"
#include "pkg/errors/testing.h"
#include "pkg/json/json.h"
#include "pkg/workpool/gate_test_util.h"

namespace sc::router {
namespace {

using store::fakes::CallLog;
using store::fakes::FakeExecutionStore;
using store::fakes::FakeGlobalConfigStore;
using store::fakes::FakeJobStore;
using store::fakes::FakeProfileStore;
using store::fakes::FakeSystemConfigStore;
using store::fakes::FakeUserStore;

// Given both to the fake profile store and to the router as the default admin password. SetUp's
// login and many request bodies below spell it out inside JSON literals, so a change here has to
// be made there too.
constexpr char kDefaultPassword[] = "koala907";
// Must differ from the secret of the second signer in EveryRouteButLoginNeedsAValidToken, whose
// tokens have to be refused for their signature.
constexpr char kSecret[] = "router-test-secret";

using testutil::FuncHandler;

// An answer taken out of its recorder. It owns its status, headers and body, so tests can keep it
// and compare it after the request and the recorder are gone.
struct Reply {
  int status = 0;
  HttpHeaders headers;
  std::string body;

  // A body that does not parse marks the test as failed but does not end it: the caller goes on
  // with a default json::Value. That is why Str asks is_object before it looks a member up.
  json::Value JSON() const {
    auto v = json::Parse(body);
    EXPECT_OK(v) << body;
    return v.ok() ? *v : json::Value();
  }
  // Answers "<name missing>" when the member is absent or is not a string, so a failed comparison
  // names the member. An expected "" therefore passes only for a member that is present as an
  // empty string, as with the profile's cleared avatar.
  std::string Str(std::string_view member) const {
    json::Value v = JSON();
    const json::Value* m = v.is_object() ? v.as_object().Find(member) : nullptr;
    return m && m->is_string() ? m->as_string() : "<" + std::string(member) + " missing>";
  }
};

// Tests give only the message; the JSON around it comes from ErrorBody.
std::string ErrorJSON(std::string_view text) { return ErrorBody(text); }

// GoogleTest makes a new fixture object for each test, so stores, token, captured parameters and
// log lines start afresh. The lambdas set up below keep `this`, so nothing they are handed to may
// call them once the fixture is gone.
class RouterTest : public ::testing::Test {
 protected:
  // The order follows the dependencies: the fakes come first, as the account loader and deps_ hold
  // them, and the login comes last, as it needs a finished router. An ASSERT that fails here ends
  // SetUp, and GoogleTest then skips the test body.
  void SetUp() override {
    // One log for every fake, so calls to different stores land in one sequence. ManualRuns
    // depends on this to see that the job's run state is written before the execution's result.
    log_ = std::make_shared<CallLog>();
    jobs_ = std::make_shared<FakeJobStore>(log_);
    execs_ = std::make_shared<FakeExecutionStore>(log_);
    profiles_ = std::make_shared<FakeProfileStore>(log_, kDefaultPassword);
    users_ = std::make_shared<FakeUserStore>(log_);
    configs_ = std::make_shared<FakeSystemConfigStore>(log_);
    globals_ = std::make_shared<FakeGlobalConfigStore>(log_);

    // mkdtemp writes the unique name over the X's, so this has to be a writable array and not a
    // pointer to a literal. A folder of its own keeps tests that run at the same time apart.
    char tmpl[] = "/tmp/router-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;

    // Each handler stands for one way a run can go: with or without log lines, with or without an
    // error, with an exception, or waiting to be cancelled. HandlerList expects exactly these
    // eight, so a handler added here changes its count.
    std::vector<std::shared_ptr<const jobdef::Handler>> handlers{
        std::make_shared<FuncHandler>("ok",
                                      [](const Context&, const jobdef::ExecuteRequest& r) {
                                        // Echoes the parameters into the run's log. ManualRuns can
                                        // then compare what the handler was given with what the
                                        // record says it was given.
                                        r.log_collector->Appendf("ran with %s", r.params);
                                        return Error();
                                      }),
        std::make_shared<FuncHandler>("capture",
                                      [this](const Context&, const jobdef::ExecuteRequest& r) {
                                        // Written without a lock: the tests that use this handler
                                        // run it synchronously inside Do and read captured_ after
                                        // Do has returned.
                                        captured_ = r.params;
                                        return Error();
                                      }),
        std::make_shared<FuncHandler>(
            "silent-ok", [](const Context&, const jobdef::ExecuteRequest&) { return Error(); }),
        std::make_shared<FuncHandler>(
            "silent-fail",
            [](const Context&, const jobdef::ExecuteRequest&) { return Error::New("disk full"); }),
        std::make_shared<FuncHandler>("noisy-fail",
                                      [](const Context&, const jobdef::ExecuteRequest& r) {
                                        // Logs one text and fails with another, so a test can tell
                                        // the record's log from its error message. "silent-fail"
                                        // logs nothing, and there the error stands in both places.
                                        r.log_collector->Appendf("step %d", 1);
                                        return Error::New("step 2 failed");
                                      }),
        std::make_shared<FuncHandler>("long-log",
                                      [](const Context&, const jobdef::ExecuteRequest& r) {
                                        for (int i = 1; i <= 2001; ++i) {
                                          r.log_collector->Appendf("line %d", i);
                                        }
                                        return Error();
                                      }),
        std::make_shared<FuncHandler>("throws",
                                      [](const Context&, const jobdef::ExecuteRequest&) -> Error {
                                        // The body has no return statement, so without the
                                        // declared Error result the lambda's type would be deduced
                                        // as void and would not fit the other handlers.
                                        throw std::runtime_error("handler blew up");
                                      }),
        std::make_shared<FuncHandler>("waits",
                                      [this](const Context& ctx, const jobdef::ExecuteRequest&) {
                                        // A promise can be set only once. A test that starts a
                                        // second waiting run must first put a fresh promise into
                                        // started_, as AsyncRunsOutliveTheirRequest does;
                                        // otherwise set_value throws inside the handler.
                                        started_.set_value();
                                        // Wakes at short intervals until the context is cancelled,
                                        // then returns the context's error, so the run counts as
                                        // failed. Nothing else ends this loop: a test that starts
                                        // the handler must cancel the request or stop the detached
                                        // runs.
                                        while (!ctx.Done())
                                          (void)ctx.SleepFor(absl::Milliseconds(5));
                                        return ctx.Err();
                                      }),
    };
    // Kept so that a test can append a handler of its own and build a second registry from the
    // whole list.
    handlers_ = handlers;
    auto registry = jobdef::NewRegistry(handlers);

    // Tokens last one hour. Tests make an expired one by issuing it as of two hours ago, which
    // puts its end one hour in the past.
    auto signer = auth::TokenSigner::Create(kSecret, absl::Hours(1));
    ASSERT_OK(signer);
    this->signer_ = *signer;
    // The loader reads the profile and user fakes, so an account check can show up in the call log
    // as "profile.Get". StoreCalls leaves that entry out.
    guard_ = std::make_shared<auth::AccessGuard>(
        this->signer_, NewAccountLoader(std::shared_ptr<const store::AdminProfileStore>(profiles_),
                                        std::shared_ptr<const store::AdminUserStore>(users_)));

    deps_.registry = registry;
    deps_.job_config_store = jobs_;
    deps_.execution_store = execs_;
    deps_.profile_store = profiles_;
    deps_.admin_user_store = users_;
    deps_.config_store = configs_;
    deps_.global_config_store = globals_;
    // The executor and the router start out with the same registry. AsyncRunsOutliveTheirRequest
    // later replaces the executor's alone, so its extra handler can run without being part of the
    // listed ones.
    deps_.executor = executor::NewService(registry, jobdef::Runtime{});
    deps_.default_admin_password = kDefaultPassword;
    deps_.access = guard_;
    // Lines can arrive from a request served on another thread or from a detached run, hence the
    // mutex. The line is a view, so it is copied into lines_ before the call returns.
    deps_.logger = std::make_shared<log::Logger>([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(lines_mu_);
      lines_.emplace_back(line);
    });
    // A fixed offset makes the expected texts independent of the machine's own zone. It also lets
    // tests tell a time stamped while serving, which ends in "+08:00", from one read back from a
    // store, which ends in "Z".
    deps_.zone = absl::FixedTimeZone(8 * 3600);
    // Two levels below dir_, and not created here. LogFileRefusals relies on the depth:
    // "../../secret.txt" taken from this folder lands on a file directly in dir_.
    deps_.log_dir = dir_ + "/logs/joblog";
    Rebuild();

    // Signs in through the route itself, so token_ is issued just as a client's would be. token_
    // is still empty at this point, so Request adds no Authorization header. This first login also
    // brings the default admin profile into being.
    Reply r = Do("POST", "/admin/account/login", R"({"account":"admin","password":"koala907"})");
    ASSERT_EQ(r.status, 200) << r.body;
    token_ = r.Str("token");
    // The login has read stores. Tests that expect an empty log must see only their own calls.
    log_->Clear();
  }

  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Makes a new router from deps_ as it stands now. The fakes are shared with the old one, so
  // records survive, and so does token_ as long as the guard still uses signer_.
  void Rebuild() { router_ = NewRouter(deps_); }

  // Runs the request on the calling thread and expects it to be answered by the time Handle
  // returns. It reads router_ and token_ without a lock, so a test that calls it from a second
  // thread must not rebuild or sign in meanwhile.
  Reply Do(std::string method, std::string target, std::string body = "",
           std::vector<std::pair<std::string, std::string>> headers = {}, Context ctx = Context()) {
    HttpRequest req = Request(std::move(method), std::move(target), std::move(body),
                              std::move(headers), std::move(ctx));
    HttpRecorder rec(req);
    router_->Handle(req, rec.responder());
    EXPECT_TRUE(rec.answered());
    return Reply{rec.status(), rec.headers(), rec.body()};
  }

  // A request as the server hands it over; the token of the login unless `headers` name an
  // Authorization of their own.
  HttpRequest Request(std::string method, std::string target, std::string body = "",
                      std::vector<std::pair<std::string, std::string>> headers = {},
                      Context ctx = Context()) {
    HttpRequest req;
    req.method = std::move(method);
    req.target = target;
    // "/admin/scheduler/jobs?x=1" gives the path "/admin/scheduler/jobs" and the raw query "x=1".
    // Without a '?' find returns npos, substr takes the whole target, and the query stays empty.
    // target is copied into the request above, not moved, because it is still cut up here.
    const size_t q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.raw_query = target.substr(q + 1);
    req.proto = "HTTP/1.1";
    req.body = std::move(body);
    req.remote_address = "127.0.0.1:5555";
    req.context = std::move(ctx);
    // Any Authorization header given by the test keeps the login's token out, even an empty one.
    // Passing {{"Authorization", ""}} is how a test sends an anonymous request. The name is
    // compared exactly, so it has to be written with this capital.
    bool auth = true;
    for (auto& [name, value] : headers) {
      if (name == "Authorization") auth = false;
      req.headers.Add(name, value);
    }
    if (auth && !token_.empty()) req.headers.Add("Authorization", "Bearer " + token_);
    return req;
  }

  // Puts the job at the front of the fake's list without a store call, so the newest job is
  // jobs_->jobs[0] and the call log stays as it was. Nothing is validated: the handler key may be
  // unknown and the defaults may be broken JSON. The result is a copy; what the router changes
  // later shows in jobs_->jobs only. No lock is taken, so jobs are added before a run that may
  // write to the list starts.
  model::JobConfig AddJob(std::string name, std::string handler_key, std::string defaults = "",
                          bool enabled = true) {
    model::JobConfig job = model::NewJobConfig(std::move(name), std::move(handler_key));
    job.id = model::ObjectID::New();
    job.enabled = enabled;
    job.schedule_type = "interval";
    job.schedule_value = "1m";
    job.default_params = std::move(defaults);
    jobs_->jobs.insert(jobs_->jobs.begin(), job);
    return job;
  }

  // The store calls so far, without the account check's reads of the profile.
  std::vector<std::string> StoreCalls() const {
    // Drops each "profile.Get", so an endpoint's own read of the profile is hidden as well. A test
    // that must see no read at all looks at log_->Calls() instead.
    std::vector<std::string> out;
    for (std::string& c : log_->Calls()) {
      if (c != "profile.Get") out.push_back(std::move(c));
    }
    return out;
  }

  // Returns a copy made under the lock, so a caller can walk through it while other threads go on
  // logging.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(lines_mu_);
    return lines_;
  }

  std::shared_ptr<CallLog> log_;
  std::shared_ptr<FakeJobStore> jobs_;
  std::shared_ptr<FakeExecutionStore> execs_;
  std::shared_ptr<FakeProfileStore> profiles_;
  std::shared_ptr<FakeUserStore> users_;
  std::shared_ptr<FakeSystemConfigStore> configs_;
  std::shared_ptr<FakeGlobalConfigStore> globals_;
  std::shared_ptr<const auth::TokenSigner> signer_;
  // The guard SetUp puts into deps_. Once a test has installed another one in deps_.access and
  // rebuilt, calls on this one no longer reach the router.
  std::shared_ptr<auth::AccessGuard> guard_;
  // Set by a handler that has begun and is about to wait. Tests take its future before they start
  // the run, since the run may begin on another thread before Do has returned.
  std::promise<void> started_;
  std::vector<std::shared_ptr<const jobdef::Handler>> handlers_;  // those of the registry
  std::shared_future<void> gate_;  // opened by the test: the "gated" handler ends
  std::promise<Error> gated_err_;  // the "gated" handler's context error when it ended
  RouterDeps deps_;
  std::shared_ptr<const Router> router_;
  // Bound to the password the profile had in SetUp. After a password change requests with it get
  // 401, as ProfileEndpoints shows.
  std::string token_;
  std::string dir_;
  // Guards lines_, which the logger may write from several threads.
  std::mutex lines_mu_;
  std::vector<std::string> lines_;
  std::string captured_;  // the parameters the "capture" handler was given
};

// A well-formed id under which no test stores a record. It passes the id check and then finds
// nothing, which sets "unknown record" apart from "malformed id".
constexpr char kID[] = "65f0c0ffee0123456789abcd";

// Collects each Access-Control- header in the order it was sent and compares the whole list. An
// extra, repeated or reordered header fails just as a missing one does.
void ExpectCORS(const Reply& r) {
  const std::vector<std::pair<std::string, std::string>> want{
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Allow-Headers", "Content-Type, Authorization"},
      {"Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS"},
      {"Access-Control-Expose-Headers", "Content-Length, Content-Type"},
  };
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& f : r.headers.fields()) {
    if (f.name.starts_with("Access-Control-")) got.emplace_back(f.name, f.value);
  }
  EXPECT_EQ(got, want);
}

// A preflight is settled before the routes are consulted: the path with a trailing slash gets 204
// here, whereas a GET on it is redirected, and the unknown path gets 204 and not 404.
TEST_F(RouterTest, OptionsIsAnsweredOnAnyPathWithoutATokenOrStore) {
  for (const std::string path :
       {"/admin/scheduler/jobs", "/admin/scheduler/jobs/", "/nowhere", "/admin/scheduler/jobs/x"}) {
    SCOPED_TRACE(path);
    Reply r = Do("OPTIONS", path, "", {{"Authorization", ""}});
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.body, "");
    ExpectCORS(r);
  }
  EXPECT_TRUE(log_->Calls().empty());
}

TEST_F(RouterTest, UnmatchedRoutesAnswerPlain404WithCORS) {
  struct Case {
    std::string method;
    std::string path;
  };
  // A known path with a method it does not serve counts as no route at all. The same goes for the
  // slash redirect: DELETE on the job list has no route to be sent to, and "jobs//" still ends in
  // a slash after one is taken off. Login takes POST alone, so HEAD finds nothing there.
  const Case cases[] = {
      {"GET", "/nowhere"},
      {"DELETE", "/admin/scheduler/jobs"},  // no 405
      {"PATCH", "/admin/scheduler/jobs"},
      {"HEAD", "/admin/account/login"},
      {"DELETE", "/admin/scheduler/jobs/"},
      {"GET", "/admin/scheduler/jobs//"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Reply r = Do(c.method, c.path);
    EXPECT_EQ(r.status, 404);
    // An answer to HEAD has no body, though its status and headers are those of the plain 404.
    EXPECT_EQ(r.body, c.method == "HEAD" ? "" : "404 page not found");
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    ExpectCORS(r);
  }
  // The unfiltered log is used on purpose: these requests do carry a token, and not even the
  // account check's read of the profile may appear.
  EXPECT_TRUE(log_->Calls().empty());
}

TEST_F(RouterTest, TrailingSlashRedirects) {
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string location;
    std::string body;  // what the link of a GET's answer shows
  };
  // GET gets 301; the other methods get 307, which tells a client to repeat the same method and
  // body at the new address. The Location keeps the query byte for byte, while the link in the
  // body has it escaped for HTML, as with '&' turned into "&amp;".
  const Case cases[] = {
      {"GET", "/admin/scheduler/jobs/", 301, "/admin/scheduler/jobs", "/admin/scheduler/jobs"},
      {"GET", "/admin/scheduler/executions/?a=1&b", 301, "/admin/scheduler/executions?a=1&b",
       "/admin/scheduler/executions?a=1&amp;b"},
      // The query is the client's: the body's link must not let it out of the attribute.
      {"GET", R"(/admin/scheduler/jobs/?q="><script>alert('x')</script>)", 301,
       R"(/admin/scheduler/jobs?q="><script>alert('x')</script>)",
       "/admin/scheduler/jobs?q=&#34;&gt;&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
      {"POST", "/admin/scheduler/jobs/", 307, "/admin/scheduler/jobs", ""},
      {"PUT", absl::StrCat("/admin/scheduler/jobs/", kID, "/"), 307,
       absl::StrCat("/admin/scheduler/jobs/", kID), ""},
      {"POST", "/admin/account/login/", 307, "/admin/account/login", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // Sent without a token: the redirect comes ahead of the token check, so a client with no token
    // is redirected and not refused.
    Reply r = Do(c.method, c.target, "", {{"Authorization", ""}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers.Get("Location"), c.location);
    EXPECT_EQ(r.body, c.method == "GET"
                          ? absl::StrCat("<a href=\"", c.body, "\">Moved Permanently</a>.\n\n")
                          : "");
    // Redirects are answered outside the pipeline that adds the CORS headers.
    EXPECT_FALSE(r.headers.Has("Access-Control-Allow-Origin"));
  }
  EXPECT_TRUE(log_->Calls().empty());
}

TEST_F(RouterTest, EveryRouteButLoginNeedsAValidToken) {
  // Three tokens for the right account, each wrong in one respect. The forged one has the wrong
  // signer, the expired one is out of date, and the last is properly signed and in date but bound
  // to another password hash, which shows only once the account has been looked up.
  auto other = auth::TokenSigner::Create("another secret", absl::Hours(1));
  ASSERT_OK(other);
  auto profile = profiles_->Get(Context());
  ASSERT_OK(profile);
  const auth::Subject subject = ProfileSubject(*profile);
  auto forged = (*other)->Issue(subject, profile->password_hash, absl::Now());
  auto expired = signer_->Issue(subject, profile->password_hash, absl::Now() - absl::Hours(2));
  auto wrong_hash = signer_->Issue(subject, "another hash", absl::Now());
  ASSERT_TRUE(forged.ok() && expired.ok() && wrong_hash.ok());
  // Changes one character a third of the way into the token. The conditional guarantees a change:
  // an 'A' becomes 'B', and anything else becomes 'A'. The case expects "<any>" as its text, so
  // the refusal counts whatever reason is given.
  std::string tampered = token_;
  tampered[tampered.size() / 3] = tampered[tampered.size() / 3] == 'A' ? 'B' : 'A';

  struct Case {
    std::string name;
    std::string authorization;
    std::string want;
  };
  const Case cases[] = {
      {"no header", "", "missing bearer token"},
      {"another scheme", "Basic " + token_, "missing bearer token"},
      {"forged", "Bearer " + forged->token, "invalid token signature"},
      {"tampered", "Bearer " + tampered, "<any>"},
      {"expired", "Bearer " + expired->token, "token expired"},
      {"issued under another password", "Bearer " + wrong_hash->token,
       "account disabled, removed or password changed"},
      {"garbage", "Bearer !!!", "malformed token"},
  };
  // Walks the router's own table, so a route added later is covered without touching this test.
  // Each ":id" is filled with a well-formed id, so the refusal cannot be put down to a malformed
  // one.
  for (const Route& route : RouteTable()) {
    if (route.open) continue;
    std::string path(route.path);
    if (size_t p = path.find(":id"); p != std::string::npos) path.replace(p, 3, kID);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(route.method) + " " + path + ": " + c.name);
      Reply r = Do(std::string(route.method), path, "{}", {{"Authorization", c.authorization}});
      EXPECT_EQ(r.status, 401);
      if (c.want != "<any>") {
        EXPECT_EQ(r.body, ErrorJSON(c.want));
      }
      ExpectCORS(r);
    }
  }
  // The filtered list is needed here, because a token with the wrong password hash is refused only
  // after the profile has been read.
  EXPECT_TRUE(StoreCalls().empty()) << "only the account check may read a store";

  // The valid token opens them, and the scheme is matched without regard to case.
  EXPECT_EQ(Do("GET", "/admin/scheduler/jobs", "", {{"Authorization", "bearer " + token_}}).status,
            200);
  // The login itself is open.
  EXPECT_EQ(Do("POST", "/admin/account/login", R"({"account":"admin","password":"x"})",
               {{"Authorization", ""}})
                .status,
            401);
}

// The head check refuses what the pipeline refuses for the token alone, with the same answer, and
// leaves everything else (the account check included) to the pipeline, without reading a store.
TEST_F(RouterTest, ScreenRefusesOnTheHeadWhatTheTokenCheckWould) {
  auto profile = profiles_->Get(Context());
  ASSERT_OK(profile);
  const auth::Subject subject = ProfileSubject(*profile);
  auto expired = signer_->Issue(subject, profile->password_hash, absl::Now() - absl::Hours(2));
  auto wrong_hash = signer_->Issue(subject, "another hash", absl::Now());
  ASSERT_TRUE(expired.ok() && wrong_hash.ok());
  // The direct read of the profile above went into the log as well, and the check after the first
  // loop needs it empty.
  log_->Clear();
  const std::string run = absl::StrCat("/admin/scheduler/jobs/", kID, "/run");
  struct Case {
    std::string method;
    std::string path;
    std::string authorization;
    bool refused;  // by Screen; Handle may still refuse what Screen lets pass
  };
  const Case cases[] = {
      {"GET", "/admin/scheduler/jobs", "", true},
      {"POST", run, "Basic " + token_, true},
      {"POST", run, "Bearer " + expired->token, true},
      {"PUT", absl::StrCat("/admin/scheduler/jobs/", kID), "Bearer !!!", true},
      {"DELETE", "/admin/scheduler/jobs", "", false},  // no such route
      {"DELETE", absl::StrCat("/admin/scheduler/jobs/", kID), "", true},
      {"POST", run, "Bearer " + wrong_hash->token, false},  // needs the account
      {"GET", "/admin/scheduler/jobs", "Bearer " + token_, false},
      {"POST", "/admin/account/login", "", false},
      {"OPTIONS", "/admin/scheduler/jobs", "", false},
      {"GET", "/nowhere", "", false},
      {"GET", "/admin/scheduler/jobs/", "", false},  // redirected
      {"GET", "/admin/%zz", "", false},
  };
  // The heads are all screened first and compared with Handle's answers only in a second loop.
  // Handle may read stores, so the two steps in one loop would spoil the check that screening
  // reads none.
  std::vector<HttpRecorder> screened;
  for (const Case& c : cases) {
    HttpRequest head = Request(c.method, c.path, "", {{"Authorization", c.authorization}});
    screened.emplace_back(head);
    router_->Screen(head, screened.back().responder());
  }
  EXPECT_TRUE(log_->Calls().empty()) << "the head check read a store";
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.method + " " + c.path + " " + c.authorization);
    ASSERT_EQ(screened[i].answered(), c.refused);
    if (!c.refused) continue;
    Reply handled = Do(c.method, c.path, "", {{"Authorization", c.authorization}});
    EXPECT_EQ(screened[i].status(), handled.status);
    EXPECT_EQ(screened[i].body(), handled.body);
    std::vector<std::pair<std::string, std::string>> want;
    std::vector<std::pair<std::string, std::string>> got;
    // Compares the complete header lists, order included, so the early refusal cannot be told from
    // the one the pipeline gives.
    for (const auto& f : handled.headers.fields()) want.emplace_back(f.name, f.value);
    for (const auto& f : screened[i].headers().fields()) got.emplace_back(f.name, f.value);
    EXPECT_EQ(got, want);
  }
  // Each refusal is logged like any other answer of the pipeline.
  size_t refusals_logged = 0;
  for (const std::string& line : Lines()) {
    if (line.find("status=401") != std::string::npos) ++refusals_logged;
  }
  // Five cases are refused on the head. Each is logged once by Screen and once more by the Handle
  // call it is compared with, which makes ten lines. A case added with refused set to true raises
  // the five.
  EXPECT_EQ(refusals_logged, 2 * 5u);
}

// On a network thread the router takes only what needs no store, and answers it just as Handle
// would; everything else is left unanswered for the handler pool.
TEST_F(RouterTest, ServeInlineTakesOnlyWhatNeedsNoStore) {
  auto profile = profiles_->Get(Context());
  ASSERT_OK(profile);
  auto wrong_hash = signer_->Issue(ProfileSubject(*profile), "another hash", absl::Now());
  ASSERT_OK(wrong_hash);
  const std::string handlers = "/admin/scheduler/handlers";
  struct Case {
    std::string method;
    std::string path;
    std::string authorization;
    bool screen;  // the head went through Screen first, as the server does
    bool taken;
  };
  // The first two cases differ only in whether Screen has run, and so show that ServeInline
  // depends on what Screen found out. The wrong password hash passes Screen, yet ServeInline
  // declines it, as refusing it may need a fresh look at the account.
  const Case cases[] = {
      {"GET", handlers, "Bearer " + token_, true, true},
      {"GET", handlers, "Bearer " + token_, false, false},            // no checked token to go on
      {"GET", handlers, "Bearer " + wrong_hash->token, true, false},  // a refusal may reload
      {"GET", "/admin/scheduler/jobs", "Bearer " + token_, true, false},
      {"POST", "/admin/account/login", "", true, false},
      {"OPTIONS", "/admin/scheduler/jobs", "", true, true},
      {"GET", "/nowhere", "", true, true},
      {"GET", "/admin/scheduler/handlers/", "", true, true},  // redirected
      {"GET", "/admin/%zz", "", true, true},
  };
  // The account's state is kept by an earlier request, as on a busy server.
  ASSERT_EQ(Do("GET", handlers).status, 200);
  log_->Clear();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.authorization);
    HttpRequest req = Request(c.method, c.path, "", {{"Authorization", c.authorization}});
    // Screen and ServeInline get the same request object, because the result of the token check
    // travels with it. With the step left out, a perfectly good token is not enough for the
    // request to be taken.
    if (c.screen) {
      HttpRecorder head(req);
      router_->Screen(req, head.responder());
      ASSERT_FALSE(head.answered());
    }
    HttpRecorder inline_answer(req);
    HttpResponder responder = inline_answer.responder();
    // False means that nothing has been answered and the caller still has to serve the request;
    // true means that ServeInline has taken it over. For the cases here the answer is then there
    // at once.
    ASSERT_EQ(router_->ServeInline(req, responder), c.taken);
    ASSERT_EQ(inline_answer.answered(), c.taken);
    EXPECT_TRUE(log_->Calls().empty()) << "served inline with a store read";
    if (!c.taken) continue;
    Reply handled = Do(c.method, c.path, "", {{"Authorization", c.authorization}});
    EXPECT_EQ(inline_answer.status(), handled.status);
    EXPECT_EQ(inline_answer.body(), handled.body);
    // The comparison through Handle may have read a store. The next case has to start with an
    // empty log again.
    log_->Clear();
  }
  // Once the kept state is gone the handler list goes to the pool too.
  guard_->ForgetAll();
  HttpRequest req = Request("GET", handlers);
  HttpRecorder head(req);
  router_->Screen(req, head.responder());
  HttpRecorder inline_answer(req);
  HttpResponder responder = inline_answer.responder();
  EXPECT_FALSE(router_->ServeInline(req, responder));
}

// A request that finds its account's state being loaded waits for that load without a thread of
// its own, and is then answered as the check that ran the load would have answered it.
TEST_F(RouterTest, ServeInlineWaitsForARunningLoadOfTheAccount) {
  using workpool_testing::Gate;
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failing load" : "load");
    // in_load opens when the load has begun, and release holds the load there until the test lets
    // it go. Both are made anew for each pass.
    Gate in_load;
    Gate release;
    auth::AccountLoader real =
        NewAccountLoader(std::shared_ptr<const store::AdminProfileStore>(profiles_),
                         std::shared_ptr<const store::AdminUserStore>(users_));
    // A new guard has no account state yet, so the first request is certain to load it, and this
    // loader can hold that load for as long as the test needs.
    deps_.access = std::make_shared<auth::AccessGuard>(
        signer_,
        [&](const Context& ctx,
            const auth::Subject& subject) -> Result<std::optional<auth::AccountState>> {
          in_load.Open();
          // If the gate is not opened in time the load ends with an error, so a broken test fails
          // and does not hang.
          if (!release.Wait()) return Error::New("never released");
          if (fails) return Error::New("connection refused");
          return real(ctx, subject);
        });
    Rebuild();

    // The first request loads the state (on a handler thread, as the server runs it)...
    Reply first;
    // Needs a thread of its own: Do returns only after the load has finished, and the load is held
    // until the test opens release.
    std::thread loader([&] { first = Do("GET", "/admin/scheduler/handlers"); });
    // Without this wait the second request could come first and find no load running, which is a
    // different case.
    EXPECT_TRUE(in_load.Wait());
    // ...and the second, offered to ServeInline meanwhile, is taken and waits for it.
    HttpRequest req = Request("GET", "/admin/scheduler/handlers");
    HttpRecorder head(req);
    router_->Screen(req, head.responder());
    HttpRecorder parked(req);
    HttpResponder responder = parked.responder();
    // True here means taken, not answered: the request is parked until the running load ends,
    // which the next check confirms.
    EXPECT_TRUE(router_->ServeInline(req, responder));
    EXPECT_FALSE(parked.answered());
    release.Open();
    loader.join();

    // After the join no further waiting is allowed for: the parked request must have its answer by
    // the time the request that ran the load has returned. The join also makes it correct to read
    // `first`, which the other thread wrote.
    ASSERT_TRUE(parked.answered());
    // A load that fails is answered with 500 and not with 401: a store that is down says nothing
    // about the account.
    EXPECT_EQ(first.status, fails ? 500 : 200);
    EXPECT_EQ(parked.status(), first.status);
    EXPECT_EQ(parked.body(), first.body);
    EXPECT_EQ(parked.headers().Get("Access-Control-Allow-Origin"), "*");
  }
}

TEST_F(RouterTest, WithoutAccessControlNothingButLoginIsServed) {
  // With no guard the router refuses and does not let requests through. A login with the right
  // password gets 500, since there is nothing to issue its token.
  deps_.access = nullptr;
  Rebuild();
  EXPECT_EQ(Do("GET", "/admin/scheduler/jobs").status, 401);
  EXPECT_EQ(
      Do("POST", "/admin/account/login", R"({"account":"admin","password":"koala907"})").status,
      500);
}

TEST_F(RouterTest, AnExceptionAnswers500AndTheServerGoesOn) {
  model::JobConfig job = AddJob("boom", "throws");
  Reply r = Do("POST", absl::StrCat("/admin/scheduler/jobs/", job.id.Hex(), "/run"), "");
  // An exception gets a bare 500 with no body and no Content-Type, unlike a store error that is
  // returned, whose text is sent as JSON. What the exception said goes to the log alone.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.headers.Has("Content-Type"));
  ExpectCORS(r);
  bool logged = false;
  for (const std::string& line : Lines()) {
    if (line.find("panic recovered") != std::string::npos &&
        line.find("handler blew up") != std::string::npos) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
  // The record stays "running", as for a run cut off by a stop.
  ASSERT_EQ(execs_->execs.size(), 1u);
  EXPECT_EQ(execs_->execs[0].status, "running");
  EXPECT_EQ(Do("GET", "/admin/scheduler/jobs").status, 200);
}

TEST_F(RouterTest, AccessLogLinePerRequest) {
  (void)Do("GET", "/admin/scheduler/jobs?x=1");
  (void)Do("GET", "/nowhere");
  std::vector<std::string> got = Lines();
  ASSERT_GE(got.size(), 2u);
  // The two requests run one after the other on this thread, so their lines are the last two.
  // Earlier ones are there from SetUp's login, hence the lower bound on the size and not an exact
  // count.
  const std::string& a = got[got.size() - 2];
  const std::string& b = got[got.size() - 1];
  EXPECT_NE(a.find("msg=\"http request\" status=200 latency="), std::string::npos) << a;
  // The line break right after the path shows that the query "?x=1" is left out of the log.
  EXPECT_NE(a.find("client=127.0.0.1 method=GET path=/admin/scheduler/jobs\n"), std::string::npos)
      << a;
  EXPECT_NE(b.find("status=404"), std::string::npos) << b;
}

TEST_F(RouterTest, AccessLogCoversThePipelineOnlyWithMonotonicLatency) {
  // Each reading of the monotonic clock is 1.5 s after the previous one; the wall clock is not
  // used for durations at all.
  deps_.monotonic = [t = std::chrono::steady_clock::time_point()]() mutable {
    // The state lives in the lambda, so successive calls go on from one another. A latency of 1.5s
    // then means exactly two readings per request, one at its start and one at its end; a third in
    // between would show as 3s.
    t += std::chrono::milliseconds(1500);
    return t;
  };
  Rebuild();
  struct Case {
    std::string method;
    std::string target;
    int status;
    bool logged;
  };
  // Redirects and paths with a broken percent escape are answered before the pipeline begins, so
  // they write no access line. A 404 and a preflight do go through it.
  const Case cases[] = {
      {"GET", "/admin/scheduler/jobs", 200, true},
      {"GET", "/nowhere", 404, true},
      {"OPTIONS", "/anywhere", 204, true},
      {"GET", "/admin/scheduler/jobs/", 301, false},
      {"POST", "/admin/scheduler/jobs/?a=1", 307, false},
      {"GET", "/admin/scheduler/jobs/%zz", 400, false},
      {"GET", "/admin/%", 400, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // Counting before and after each request shows one line or none for that request, whatever was
    // logged earlier.
    const size_t before = Lines().size();
    Reply r = Do(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    const std::vector<std::string> lines = Lines();
    if (!c.logged) {
      EXPECT_EQ(lines.size(), before);
      continue;
    }
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_NE(
        lines.back().find(absl::StrCat("msg=\"http request\" status=", c.status, " latency=1.5s ")),
        std::string::npos)
        << lines.back();
  }
}

TEST_F(RouterTest, EmptyIDSegmentsAnswer400BeforeAnyStoreCall) {
  // Proves that the loop did find routes and did not pass for lack of them. A route added with a
  // further segment after ":id" raises the expected number below.
  int checked = 0;
  for (const Route& route : RouteTable()) {
    const size_t at = route.path.find(":id");
    // An empty last segment is a trailing slash instead (redirected or 404).
    if (at == std::string_view::npos || at + 3 == route.path.size()) continue;
    std::string path(route.path);
    // Turns "/admin/scheduler/jobs/:id/run" into "/admin/scheduler/jobs//run". The route still
    // matches, with an empty id, and it is the id check that refuses it.
    path.replace(at, 3, "");
    SCOPED_TRACE(std::string(route.method) + " " + path);
    Reply r = Do(std::string(route.method), path, "{}");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, ErrorJSON("invalid id"));
    ExpectCORS(r);
    ++checked;
  }
  EXPECT_EQ(checked, 7);
  EXPECT_TRUE(StoreCalls().empty());
}

// The offset tells where a time came from: "+08:00", the server's zone, for one stamped while the
// request is served, and "Z" for one read back from a store.
TEST_F(RouterTest, TimesAreWrittenByTheirOrigin) {
  // Stored times later than the request's start: a writer on a machine whose clock runs ahead,
  // or one racing the request. Read back, they are UTC all the same.
  const absl::Time ahead = absl::FromUnixSeconds(absl::ToUnixSeconds(absl::Now()) + 3600);
  // The text has no fraction of a second. The time was therefore cut to whole seconds above, so
  // that the router has none to write either.
  const std::string ahead_utc = absl::FormatTime("%Y-%m-%dT%H:%M:%SZ", ahead, absl::UTCTimeZone());
  model::JobConfig job = AddJob("later", "ok");
  // Set on the stored job and not on `job`, which is only a copy and would not reach the router.
  jobs_->jobs.front().last_run_at = ahead;
  jobs_->jobs.front().next_run_at = ahead;
  Reply got = Do("GET", absl::StrCat("/admin/scheduler/jobs/", job.id.Hex()));
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.Str("lastRunAt"), ahead_utc);
  EXPECT_EQ(got.Str("nextRunAt"), ahead_utc);

  model::AdminUser user;
  user.id = model::ObjectID::New();
  user.account = "ops";
  user.created_at = user.updated_at = ahead;
  users_->users.push_back(user);
  Reply listed = Do("GET", "/admin/admin-users");
  EXPECT_NE(listed.body.find(
                absl::StrCat(R"("createdAt":")", ahead_utc, R"(","updatedAt":")", ahead_utc, "\"")),
            std::string::npos)
      << listed.body;
  // An update stamps the update time now; the creation time is still the stored one.
  Reply updated = Do("PUT", absl::StrCat("/admin/admin-users/", user.id.Hex()),
                     R"({"account":"ops","nickname":"Ops"})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(updated.Str("createdAt"), ahead_utc);
  // The stored update time was an hour ahead and in UTC. The new offset shows that the value was
  // stamped by this request and not carried over.
  EXPECT_TRUE(updated.Str("updatedAt").ends_with("+08:00")) << updated.body;

  // A record created during the request carries the local offset, also when a store creates it
  // as the default on a first read; read back later it is UTC.
  Reply created = Do("GET", "/admin/scheduler/global-config");
  // This read finds no global config yet, and the store creates the default in the course of it.
  // The time is therefore local in this answer and in UTC in the next one.
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_TRUE(created.Str("updatedAt").ends_with("+08:00")) << created.body;
  Reply again = Do("GET", "/admin/scheduler/global-config");
  EXPECT_TRUE(again.Str("updatedAt").ends_with("Z")) << again.body;
  Reply config = Do("POST", "/admin/system-configs",
                    R"({"key":"k","title":"t","value":"v","valueType":"string"})");
  ASSERT_EQ(config.status, 201) << config.body;
  EXPECT_TRUE(config.Str("createdAt").ends_with("+08:00")) << config.body;
  EXPECT_TRUE(config.Str("updatedAt").ends_with("+08:00")) << config.body;
}

TEST_F(RouterTest, MalformedIDsAnswer400BeforeAnyStoreCall) {
  for (const Route& route : RouteTable()) {
    if (route.path.find(":id") == std::string_view::npos) continue;
    // One digit short with 23, one too many with 25, and the right length with a 'z' that is not a
    // hexadecimal digit.
    for (const std::string bad :
         {"65f0c0ffee0123456789abc", "65f0c0ffee0123456789abcde", "65f0c0ffee0123456789abcz"}) {
      std::string path(route.path);
      path.replace(path.find(":id"), 3, bad);
      SCOPED_TRACE(std::string(route.method) + " " + path);
      // The body is no JSON, yet the complaint is about the id: the id is judged before the body
      // is read.
      Reply r = Do(std::string(route.method), path, "not json");
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, ErrorJSON("invalid id"));
      EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
    }
  }
  // The account check reads the profile; nothing else is touched.
  EXPECT_TRUE(StoreCalls().empty());
}

TEST_F(RouterTest, StoreFailuresAnswer500WithTheStoreText) {
  model::JobConfig job = AddJob("j", "ok");
  const std::string job_path = absl::StrCat("/admin/scheduler/jobs/", job.id.Hex());
  model::JobExecution exec;
  exec.id = model::ObjectID::New();
  exec.job_config_id = job.id;
  exec.log_file = exec.id.Hex() + ".log";
  execs_->execs.push_back(exec);
  const std::string exec_path = absl::StrCat("/admin/scheduler/executions/", exec.id.Hex());
  model::AdminUser user;
  user.id = model::ObjectID::New();
  users_->users.push_back(user);
  model::SystemConfig config;
  config.id = model::ObjectID::New();
  configs_->configs.push_back(config);
  // These bodies must pass validation; otherwise the request would end in a 400 before it reached
  // the store call that is meant to fail.
  const std::string upsert_job = R"({"name":"n","handlerKey":"ok","scheduleType":"manual"})";
  const std::string upsert_user = R"({"account":"a","nickname":"n"})";
  const std::string upsert_config = R"({"key":"k","title":"t","valueType":"string"})";

  struct Case {
    std::string method;
    std::string path;
    std::string body;
    store::fakes::FakeBase* store;
    std::string operation;
  };
  // A path that makes several store calls appears once for each of them. The dashboard overview
  // has seven such cases: a single failing read fails the whole answer, and no partial one is
  // given. A run whose result cannot be written is also a 500, although its handler has finished.
  const Case cases[] = {
      {"GET", "/admin/scheduler/jobs", "", jobs_.get(), "List"},
      {"GET", job_path, "", jobs_.get(), "GetByID"},
      {"POST", "/admin/scheduler/jobs", upsert_job, jobs_.get(), "Create"},
      {"PUT", job_path, upsert_job, jobs_.get(), "GetByID"},
      {"PUT", job_path, upsert_job, jobs_.get(), "Update"},
      {"POST", job_path + "/toggle", "{}", jobs_.get(), "ToggleEnabled"},
      {"POST", job_path + "/run", "", jobs_.get(), "GetByID"},
      {"POST", job_path + "/run", "", execs_.get(), "Create"},
      {"POST", job_path + "/run", "", execs_.get(), "UpdateResult"},
      {"GET", "/admin/scheduler/executions", "", jobs_.get(), "List"},
      {"GET", "/admin/scheduler/executions", "", execs_.get(), "ListSummaries"},
      {"GET", "/admin/scheduler/executions?limit=5", "", execs_.get(), "Page"},
      {"GET", "/admin/scheduler/executions?limit=5", "", jobs_.get(), "Labels"},
      {"GET", "/admin/scheduler/executions/count", "", execs_.get(), "CountMatching"},
      {"GET", exec_path, "", execs_.get(), "GetByID"},
      {"GET", exec_path, "", jobs_.get(), "GetByID"},
      {"GET", exec_path + "/logfile", "", execs_.get(), "GetByID"},
      {"GET", "/admin/dashboard/overview", "", jobs_.get(), "Count"},
      {"GET", "/admin/dashboard/overview", "", execs_.get(), "Newest"},
      {"GET", "/admin/dashboard/overview", "", execs_.get(), "NewestStart"},
      {"GET", "/admin/dashboard/overview", "", execs_.get(), "CountCreatedAfter"},
      {"GET", "/admin/dashboard/overview", "", jobs_.get(), "Labels"},
      {"GET", "/admin/dashboard/overview", "", users_.get(), "List"},
      {"GET", "/admin/dashboard/overview", "", configs_.get(), "List"},
      {"GET", "/admin/account/profile", "", profiles_.get(), "Get"},
      {"PUT", "/admin/account/profile", "", profiles_.get(), "Get"},
      {"PUT", "/admin/account/profile", R"({"account":"a","nickname":"n"})", profiles_.get(),
       "Upsert"},
      {"GET", "/admin/admin-users", "", users_.get(), "List"},
      {"POST", "/admin/admin-users", upsert_user, users_.get(), "Create"},
      {"PUT", "/admin/admin-users/" + user.id.Hex(), "", users_.get(), "GetByID"},
      {"PUT", "/admin/admin-users/" + user.id.Hex(), upsert_user, users_.get(), "Update"},
      {"POST", "/admin/admin-users/" + user.id.Hex() + "/change-password", R"({"newPassword":"p"})",
       users_.get(), "ChangePassword"},
      {"GET", "/admin/system-configs", "", configs_.get(), "List"},
      {"POST", "/admin/system-configs", upsert_config, configs_.get(), "Create"},
      {"PUT", "/admin/system-configs/" + config.id.Hex(), "", configs_.get(), "GetByID"},
      {"PUT", "/admin/system-configs/" + config.id.Hex(), upsert_config, configs_.get(), "Update"},
      {"POST", "/admin/system-configs/" + config.id.Hex() + "/toggle", "{}", configs_.get(),
       "ToggleEnabled"},
      {"GET", "/admin/scheduler/global-config", "", globals_.get(), "Get"},
      {"PUT", "/admin/scheduler/global-config", R"({"config":{}})", globals_.get(), "Upsert"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::StrCat(c.method, " ", c.path, " with ", c.operation, " failing"));
    const std::string text = "store says no: " + c.operation;
    // Makes the named operation fail with a text of its own, so the answer shows which call went
    // wrong.
    c.store->FailOn(c.operation, Error::New(text));
    // The profile's own Get is also the account check; keep that one passing.
    if (c.store == profiles_.get() && c.operation == "Get") {
      deps_.access = nullptr;
      token_.clear();
      // The loader of this guard answers a fixed active super admin without asking a store, so the
      // failing Get is first met by the endpoint under test. token_ is issued anew to go with it,
      // and both stay in place for the cases that follow.
      auto open =
          std::make_shared<auth::AccessGuard>(signer_, [](const Context&, const auth::Subject&) {
            return Result<std::optional<auth::AccountState>>(std::optional<auth::AccountState>(
                auth::AccountState{true, "", 0, "admin", auth::Role::kSuperAdmin}));
          });
      deps_.access = open;
      Rebuild();
      auto t = signer_->Issue({auth::AccountKind::kProfile, kID}, "", absl::Now());
      ASSERT_OK(t);
      token_ = t->token;
    }
    Reply r = Do(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, ErrorJSON(text));
    // An empty Error switches the failure off again. Later cases reuse the same stores and paths
    // and would otherwise stop at this operation before reaching their own.
    c.store->FailOn(c.operation, Error());
  }
}

TEST_F(RouterTest, HandlerList) {
  Reply r = Do("GET", "/admin/scheduler/handlers");
  ASSERT_EQ(r.status, 200);
  json::Value v = r.JSON();
  const auto& list = v.as_object().Find("list")->as_array();
  // The number of handlers SetUp registers. This list has no "total" member, unlike the lists of
  // jobs and executions.
  EXPECT_EQ(list.size(), 8u);
  EXPECT_EQ(v.as_object().Find("total"), nullptr);
  std::set<std::string> keys;
  for (const auto& item : list) {
    const auto& o = item.as_object();
    keys.insert(o.Find("key")->as_string());
    EXPECT_EQ(o.Find("name")->as_string(), "Handler " + o.Find("key")->as_string());
    EXPECT_EQ(o.Find("description")->as_string(), "does " + o.Find("key")->as_string());
  }
  EXPECT_TRUE(keys.count("long-log"));
}

TEST_F(RouterTest, JobLifecycle) {
  // Create: any handler key, any schedule, defaultParams not judged.
  Reply created =
      Do("POST", "/admin/scheduler/jobs",
         R"({"name":"N","handlerKey":"no-such-handler","enabled":true,"scheduleType":"weekly",)"
         R"("scheduleValue":"x","defaultParams":"{not json"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = created.Str("id");
  // Compared as a whole text, which fixes the order of the members and shows that the run times
  // are left out while the job has not run. "idle" is the status of a job that has no run yet.
  EXPECT_EQ(created.body,
            absl::StrCat(R"({"id":")", id,
                         R"(","name":"N","handlerKey":"no-such-handler","enabled":true,)"
                         R"("scheduleType":"weekly","scheduleValue":"x",)"
                         R"("defaultParams":"{not json","lastStatus":"idle"})"));
  EXPECT_EQ(created.headers.Get("Content-Type"), "application/json; charset=utf-8");

  Reply got = Do("GET", "/admin/scheduler/jobs/" + id);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, created.body);
  // An id is accepted in upper case, and the answer carries it in lower case again, so the two
  // bodies are equal.
  Reply upper = Do("GET", "/admin/scheduler/jobs/" + absl::AsciiStrToUpper(id));
  EXPECT_EQ(upper.body, created.body);

  // Update replaces the six fields; absent members clear them; run state stays.
  jobs_->jobs[0].last_status = "failed";
  // Written straight into the fake, as a run would leave it, so the PUT below has run state that
  // it must not lose.
  jobs_->jobs[0].last_run_at = absl::FromUnixSeconds(1700000000);
  Reply updated = Do("PUT", "/admin/scheduler/jobs/" + id,
                     R"({"name":"M","handlerKey":"ok","scheduleType":"manual"})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  // The job was created enabled, and the PUT leaves "enabled" out: it comes back as false.
  // scheduleValue and defaultParams are emptied the same way, while the last status and run time
  // survive.
  EXPECT_EQ(updated.body,
            absl::StrCat(R"({"id":")", id,
                         R"(","name":"M","handlerKey":"ok","enabled":false,)"
                         R"("scheduleType":"manual","scheduleValue":"","defaultParams":"",)"
                         R"("lastStatus":"failed","lastRunAt":"2023-11-14T22:13:20Z"})"));
  EXPECT_FALSE(jobs_->jobs[0].enabled);

  // Toggle: no existence check, empty body is EOF, {} switches off.
  EXPECT_EQ(Do("POST", "/admin/scheduler/jobs/" + id + "/toggle", R"({"enabled":true})").body,
            R"({"success":true})");
  EXPECT_TRUE(jobs_->jobs[0].enabled);
  EXPECT_EQ(Do("POST", "/admin/scheduler/jobs/" + id + "/toggle", "").body, ErrorJSON("EOF"));
  EXPECT_EQ(Do("POST", "/admin/scheduler/jobs/" + id + "/toggle", "{}").status, 200);
  EXPECT_FALSE(jobs_->jobs[0].enabled);
  // The id belongs to no job, and the answer is still a success: toggle does not look whether the
  // job exists.
  EXPECT_EQ(Do("POST", absl::StrCat("/admin/scheduler/jobs/", kID, "/toggle"), "{}").body,
            R"({"success":true})");

  Reply list = Do("GET", "/admin/scheduler/jobs");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.JSON().as_object().Find("total")->as_number(), 1);
}

// A job's time limit is kept as written, refused when unreadable, and cleared when left out.
// Enabled again or given another schedule, a job starts its schedule afresh (the workers run no
// due time from before); other edits leave that moment alone. A schedule error the worker stored
// is answered.
TEST_F(RouterTest, JobScheduleRestartsAndErrors) {
  Reply created = Do("POST", "/admin/scheduler/jobs",
                     R"({"name":"N","handlerKey":"k","enabled":true,"scheduleType":"interval",)"
                     R"("scheduleValue":"1m"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string path = "/admin/scheduler/jobs/" + created.Str("id");
  const absl::Time old = absl::FromUnixSeconds(1700000000);
  struct Case {
    const char* what;
    bool enabled;
    const char* type;
    const char* value;
    bool restarts;
  };
  // The cases build on one another, as each PUT is judged against what the one before it stored.
  // "enabled again" restarts the schedule only because "disabled" came before it, and "another
  // kind" keeps the value "2m" so that the type alone differs.
  const Case cases[] = {
      {"renamed", true, "interval", "1m", false},
      {"disabled", false, "interval", "1m", false},
      {"enabled again", true, "interval", "1m", true},
      {"rescheduled", true, "interval", "2m", true},
      {"another kind", true, "cron", "2m", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Put back before each case, so a different value afterwards can come only from this case's
    // PUT. The name changes in the first case as well, which shows that an edit of the name
    // restarts nothing.
    jobs_->jobs[0].schedule_since = old;
    const std::string body =
        absl::StrCat(R"({"name":"M","handlerKey":"k","enabled":)", c.enabled ? "true" : "false",
                     R"(,"scheduleType":")", c.type, R"(","scheduleValue":")", c.value, R"("})");
    ASSERT_EQ(Do("PUT", path, body).status, 200);
    ASSERT_TRUE(jobs_->jobs[0].schedule_since.has_value());
    EXPECT_EQ(*jobs_->jobs[0].schedule_since != old, c.restarts);
  }

  EXPECT_EQ(Do("GET", path).body.find("scheduleError"), std::string::npos);
  // Written into the record as a worker would leave it. The check before this one shows that the
  // member is absent while there is no error.
  jobs_->jobs[0].schedule_error = "handler k not found";
  EXPECT_EQ(Do("GET", path).Str("scheduleError"), "handler k not found");
}

TEST_F(RouterTest, JobTimeouts) {
  Reply created = Do("POST", "/admin/scheduler/jobs",
                     R"({"name":"N","handlerKey":"k","scheduleType":"manual","timeout":"90s"})");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.Str("timeout"), "90s");
  ASSERT_EQ(jobs_->jobs.size(), 1u);
  EXPECT_EQ(jobs_->jobs[0].timeout, "90s");
  const std::string path = "/admin/scheduler/jobs/" + created.Str("id");
  EXPECT_EQ(Do("GET", path).body, created.body);

  // The same PUT gives a good name and handler along with the bad timeout. The check validates the
  // request before anything is stored, so the job keeps its 90 seconds.
  Reply refused =
      Do("PUT", path, R"({"name":"N","handlerKey":"k","scheduleType":"manual","timeout":"-1m"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, ErrorJSON(R"(invalid timeout "-1m": must be positive)"));
  EXPECT_EQ(jobs_->jobs[0].timeout, "90s") << "a refused update changes nothing";

  Reply changed =
      Do("PUT", path, R"({"name":"N","handlerKey":"k","scheduleType":"manual","timeout":"1h30m"})");
  EXPECT_EQ(changed.Str("timeout"), "1h30m");
  Reply cleared = Do("PUT", path, R"({"name":"N","handlerKey":"k","scheduleType":"manual"})");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  // An unset limit is left out of the answer altogether and not sent as an empty string.
  EXPECT_EQ(cleared.body.find("timeout"), std::string::npos) << cleared.body;
  EXPECT_EQ(jobs_->jobs[0].timeout, "");
}

TEST_F(RouterTest, JobOverlapPolicies) {
  Reply created = Do("POST", "/admin/scheduler/jobs",
                     R"({"name":"N","handlerKey":"k","scheduleType":"manual","overlap":"forbid"})");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.Str("overlap"), "forbid");
  ASSERT_EQ(jobs_->jobs.size(), 1u);
  EXPECT_EQ(jobs_->jobs[0].overlap, "forbid");
  const std::string path = "/admin/scheduler/jobs/" + created.Str("id");
  // The words are matched exactly. A capital letter, an unknown word and a leading space are each
  // refused; nothing is trimmed or folded to lower case.
  for (const char* word : {"Forbid", "queue", " replace"}) {
    SCOPED_TRACE(word);
    Reply refused = Do("PUT", path,
                       absl::StrCat(R"({"name":"N","handlerKey":"k","scheduleType":"manual",)",
                                    R"("overlap":")", word, R"("})"));
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, ErrorJSON(absl::StrCat("invalid overlap \"", word,
                                                   "\": must be allow, forbid or replace")));
    EXPECT_EQ(jobs_->jobs[0].overlap, "forbid") << "a refused update changes nothing";
  }
  Reply changed = Do(
      "PUT", path, R"({"name":"N","handlerKey":"k","scheduleType":"manual","overlap":"replace"})");
  EXPECT_EQ(changed.Str("overlap"), "replace");
  Reply cleared = Do("PUT", path, R"({"name":"N","handlerKey":"k","scheduleType":"manual"})");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(cleared.body.find("overlap"), std::string::npos) << cleared.body;
  EXPECT_EQ(jobs_->jobs[0].overlap, "");
}

// Retries and the catch-up window are kept as written, refused when out of range or unreadable,
// and left out of the answers while unset.
TEST_F(RouterTest, JobRetriesAndCatchUp) {
  Reply created =
      Do("POST", "/admin/scheduler/jobs",
         R"({"name":"N","handlerKey":"k","scheduleType":"interval","scheduleValue":"1m",)"
         R"("retries":3,"retryDelay":"30s","catchUp":"1h"})");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.JSON().as_object().Find("retries")->as_number(), 3);
  EXPECT_EQ(created.Str("retryDelay"), "30s");
  EXPECT_EQ(created.Str("catchUp"), "1h");
  ASSERT_EQ(jobs_->jobs.size(), 1u);
  EXPECT_EQ(jobs_->jobs[0].retries, 3);
  EXPECT_EQ(jobs_->jobs[0].retry_delay, "30s");
  EXPECT_EQ(jobs_->jobs[0].catch_up, "1h");
  const std::string path = "/admin/scheduler/jobs/" + created.Str("id");
  EXPECT_EQ(Do("GET", path).body, created.body);

  // Bounds and forms just outside what is accepted: 11 and -1 lie next to the range 0 to 10, a
  // delay of "0s" is not positive, and a number written as a string is turned down by the decoder
  // and not converted.
  struct Case {
    const char* members;
    std::string error;
  } refused[] = {
      {R"("retries":11)", "retries must be between 0 and 10, got 11"},
      {R"("retries":-1)", "retries must be between 0 and 10, got -1"},
      {R"("retries":1,"retryDelay":"0s")", R"(invalid retryDelay "0s": must be positive)"},
      {R"("retryDelay":"soon")", R"(invalid retryDelay "soon": time: invalid duration "soon")"},
      {R"("catchUp":"-1h")", R"(invalid catchUp "-1h": must be positive, or none)"},
      {R"("catchUp":"always")", R"(invalid catchUp "always": time: invalid duration "always")"},
      {R"("retries":"3")",
       "json: cannot unmarshal string into Go struct field "
       "upsertJobRequest.retries of type int64"},
  };
  // Several of these bodies do not mention "retries" at all, and an accepted PUT would have reset
  // it to 0. That it is still 3 after each shows that a refusal drops the update as a whole.
  for (const Case& c : refused) {
    SCOPED_TRACE(c.members);
    Reply r = Do(
        "PUT", path,
        absl::StrCat(R"({"name":"N","handlerKey":"k","scheduleType":"manual",)", c.members, "}"));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, ErrorJSON(c.error));
    EXPECT_EQ(jobs_->jobs[0].retries, 3) << "a refused update changes nothing";
  }

  // "none" is a word of its own for catchUp, next to the durations. It is stored and answered as
  // given, which differs from leaving the member out: that clears the field and removes it from
  // the answer.
  Reply none =
      Do("PUT", path, R"({"name":"N","handlerKey":"k","scheduleType":"manual","catchUp":"none"})");
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.Str("catchUp"), "none");
  Reply cleared = Do("PUT", path, R"({"name":"N","handlerKey":"k","scheduleType":"manual"})");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  for (const char* member : {"retries", "retryDelay", "catchUp"}) {
    EXPECT_EQ(cleared.body.find(member), std::string::npos) << cleared.body;
  }
  EXPECT_EQ(jobs_->jobs[0].retries, 0);
  EXPECT_EQ(jobs_->jobs[0].catch_up, "");
}

TEST_F(RouterTest, JobAnswersOfMissingRecordsAndBadBodies) {
  const std::string missing = absl::StrCat("/admin/scheduler/jobs/", kID);
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    int status;
    std::string body_want;
  };
  // PUT and run on an unknown job get 404 although their bodies are broken: the job is looked up
  // before the body is read. A create has nothing to look up, so there the body is judged straight
  // away. The error texts are expected byte for byte.
  const Case cases[] = {
      {"GET", missing, "", 404, ErrorJSON("job not found")},
      {"PUT", missing, "{{{", 404, ErrorJSON("job not found")},
      {"POST", missing + "/run", "{{{", 404, ErrorJSON("job not found")},
      {"POST", "/admin/scheduler/jobs", "", 400, ErrorJSON("EOF")},
      {"POST", "/admin/scheduler/jobs", R"({"name":"n","handlerKey":"k"})", 400,
       ErrorJSON("Key: 'upsertJobRequest.ScheduleType' Error:Field validation for "
                 "'ScheduleType' failed on the 'required' tag")},
      {"POST", "/admin/scheduler/jobs",
       R"({"name":"n","handlerKey":"k","scheduleType":"manual","defaultParams":{"a":1}})", 400,
       ErrorJSON("json: cannot unmarshal object into Go struct field "
                 "upsertJobRequest.defaultParams of type string")},
      {"POST", "/admin/scheduler/jobs",
       R"({"name":"n","handlerKey":"k","scheduleType":"manual","timeout":"soon"})", 400,
       ErrorJSON(R"(invalid timeout "soon": time: invalid duration "soon")")},
      {"POST", "/admin/scheduler/jobs",
       R"({"name":"n","handlerKey":"k","scheduleType":"manual","timeout":"0s"})", 400,
       ErrorJSON(R"(invalid timeout "0s": must be positive)")},
      {"POST", "/admin/scheduler/jobs",
       R"({"name":"n","handlerKey":"k","scheduleType":"manual","timeout":90})", 400,
       ErrorJSON("json: cannot unmarshal number into Go struct field "
                 "upsertJobRequest.timeout of type string")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    Reply r = Do(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body_want);
  }
  // None of the refused creates left a job behind, and no run got as far as a record.
  EXPECT_TRUE(jobs_->jobs.empty());
  EXPECT_TRUE(execs_->execs.empty());
}

TEST_F(RouterTest, ManualRuns) {
  struct Case {
    std::string name;
    std::string handler;
    std::string defaults;
    std::string body;
    bool enabled = true;
    std::string status;
    std::string error_message;
    std::string log_text;
    std::string params;
  };
  // Defaults {"b":1,"a":1} with the request's {"c":3,"b":2} give {"a":1,"b":2,"c":3}: the request
  // wins for "b" and the members come out sorted. Without params the defaults go through
  // untouched, spaces included. A null replaces object defaults outright, and an array is accepted
  // here because there are no defaults to merge it with.
  const Case cases[] = {
      {"merged parameters in sorted order", "ok", R"({"b":1,"a":1})", R"({"params":{"c":3,"b":2}})",
       true, "success", "", R"(ran with {"a":1,"b":2,"c":3})", R"({"a":1,"b":2,"c":3})"},
      {"defaults byte for byte", "ok", R"({ "a" : 1 })", "", true, "success", "",
       R"(ran with { "a" : 1 })", R"({ "a" : 1 })"},
      {"empty object body", "ok", "", "{}", true, "success", "", "ran with ", ""},
      {"an array over empty defaults", "ok", "", R"({"params":[1,2]})", true, "success", "",
       "ran with [1,2]", "[1,2]"},
      {"null over object defaults", "ok", R"({"a":1})", R"({"params":null})", true, "success", "",
       "ran with null", "null"},
      {"a disabled job runs too", "ok", "", "", false, "success", "", "ran with ", ""},
      {"silent success", "silent-ok", "", "", true, "success", "", "handler executed successfully",
       ""},
      {"silent failure keeps the error as log", "silent-fail", "", "", true, "failed", "disk full",
       "disk full", ""},
      {"failure with its own lines", "noisy-fail", "", "", true, "failed", "step 2 failed",
       "step 1", ""},
      {"unregistered handler", "nope", "", "", true, "failed", "handler nope not found",
       "handler nope not found", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::JobConfig job = AddJob(c.name, c.handler, c.defaults, c.enabled);
    // Each case checks the exact order of its own store calls, so those of the case before must
    // go.
    log_->Clear();
    const absl::Time before = absl::Now();
    Reply r = Do("POST", absl::StrCat("/admin/scheduler/jobs/", job.id.Hex(), "/run"), c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    // New records come first in the fake, so the front one is the run just made.
    const model::JobExecution& e = execs_->execs.front();
    EXPECT_EQ(r.body, ToJSON(RunJobResponse{e.id.Hex(), c.status,
                                            c.status == "success" ? "manual execution succeeded"
                                                                  : "manual execution failed",
                                            c.error_message}));
    EXPECT_EQ(e.job_config_id, job.id);
    EXPECT_EQ(e.trigger_type, "manual");
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.error_message, c.error_message);
    // A handler's own lines win. With none, a successful run gets a fixed sentence and a failed
    // one gets its error text, so the log of a finished run is not empty.
    EXPECT_EQ(e.log_text, c.log_text);
    EXPECT_EQ(e.log_file, "");
    EXPECT_EQ(e.params_snapshot, c.params);
    ASSERT_TRUE(e.started_at && e.finished_at);
    EXPECT_EQ(e.created_at, *e.started_at);
    EXPECT_GE(*e.started_at, before);
    // The duration is cut to whole milliseconds from the two stored times, so it always agrees
    // with the record itself.
    EXPECT_EQ(e.duration_ms, absl::ToInt64Milliseconds(*e.finished_at - *e.started_at));
    EXPECT_EQ(jobs_->jobs.front().last_status, c.status);
    EXPECT_EQ(jobs_->jobs.front().last_run_at, e.finished_at);
    // The run state is written before the result.
    EXPECT_EQ(StoreCalls(),
              (std::vector<std::string>{"jobs.GetByID", "executions.Create", "jobs.UpdateRunState",
                                        "executions.UpdateResult"}));
  }
}

TEST_F(RouterTest, SecretKeysNeverLeaveInAnswersOrRecords) {
  // The second key sits inside a nested object and is spelled in capitals: keys are recognised at
  // any depth and without regard to case.
  const std::string stored =
      R"({"sourceEngine":"a","sourceSecretKey":"src-s3cr3t","dest":{"DESTSECRETKEY":"dst-s3cr3t"}})";
  const std::string masked =
      R"({"sourceEngine":"a","sourceSecretKey":"******","dest":{"DESTSECRETKEY":"******"}})";
  // defaultParams is itself a string holding JSON, so the parameters have to be quoted once more
  // to fit into the body.
  auto body = [](std::string_view params) {
    return absl::StrCat(R"({"name":"mig","handlerKey":"capture","scheduleType":"manual",)",
                        R"("defaultParams":)", json::Quote(params), "}");
  };
  auto no_secret = [](const Reply& r) {
    EXPECT_EQ(r.body.find("s3cr3t"), std::string::npos) << r.body;
  };

  // Create stores the keys and answers them masked; reads answer them masked.
  Reply created = Do("POST", "/admin/scheduler/jobs", body(stored));
  ASSERT_EQ(created.status, 201) << created.body;
  no_secret(created);
  EXPECT_EQ(created.Str("defaultParams"), masked);
  // The store keeps the keys in the clear, as the runs need them. Only the fake can show this,
  // since no answer may.
  EXPECT_EQ(jobs_->jobs[0].default_params, stored);
  const std::string id = created.Str("id");
  for (const std::string& path :
       {"/admin/scheduler/jobs/" + id, std::string("/admin/scheduler/jobs")}) {
    Reply r = Do("GET", path);
    EXPECT_EQ(r.status, 200);
    no_secret(r);
    // The parameters are a string within the answer, so the quotes in the raw body are escaped;
    // the search text has to carry the backslashes too.
    EXPECT_NE(r.body.find(R"(\"sourceSecretKey\":\"******\")"), std::string::npos) << r.body;
  }

  // An update sending the masks back keeps the stored keys and takes the other changes; a new
  // key replaces the stored one.
  const std::string edited =
      R"({"sourceEngine":"b","sourceSecretKey":"******","dest":{"DESTSECRETKEY":"******"}})";
  // A mask sent back means "keep what is stored". An editor can therefore load a job, change
  // another member and save it without ever having seen the keys.
  Reply updated = Do("PUT", "/admin/scheduler/jobs/" + id, body(edited));
  ASSERT_EQ(updated.status, 200) << updated.body;
  no_secret(updated);
  EXPECT_EQ(
      jobs_->jobs[0].default_params,
      R"({"sourceEngine":"b","sourceSecretKey":"src-s3cr3t","dest":{"DESTSECRETKEY":"dst-s3cr3t"}})");
  Reply rekeyed = Do(
      "PUT", "/admin/scheduler/jobs/" + id,
      body(
          R"({"sourceEngine":"b","sourceSecretKey":"new-s3cr3t","dest":{"DESTSECRETKEY":"******"}})"));
  ASSERT_EQ(rekeyed.status, 200) << rekeyed.body;
  no_secret(rekeyed);
  EXPECT_EQ(
      jobs_->jobs[0].default_params,
      R"({"sourceEngine":"b","sourceSecretKey":"new-s3cr3t","dest":{"DESTSECRETKEY":"dst-s3cr3t"}})");

  // A manual run: masks in the request stand for the stored keys, the handler gets them in the
  // clear, the record and every answer only masks.
  Reply run = Do("POST", "/admin/scheduler/jobs/" + id + "/run",
                 R"({"params":{"sourceSecretKey":"******","x":1}})");
  // The run's params are merged over the defaults first, and a mask is then replaced by the stored
  // key. The handler's text below is sorted by member for the same reason as in ManualRuns.
  ASSERT_EQ(run.status, 200) << run.body;
  no_secret(run);
  EXPECT_EQ(
      captured_,
      R"({"dest":{"DESTSECRETKEY":"dst-s3cr3t"},"sourceEngine":"b","sourceSecretKey":"new-s3cr3t","x":1})");
  // The snapshot differs from what the handler was given in the keys alone, so the history shows
  // what a run was started with and keeps the keys to itself.
  const model::JobExecution& e = execs_->execs.front();
  EXPECT_EQ(
      e.params_snapshot,
      R"({"dest":{"DESTSECRETKEY":"******"},"sourceEngine":"b","sourceSecretKey":"******","x":1})");
  Reply detail = Do("GET", "/admin/scheduler/executions/" + e.id.Hex());
  EXPECT_EQ(detail.status, 200);
  no_secret(detail);
  EXPECT_EQ(detail.Str("paramsSnapshot"), e.params_snapshot);

  // A record written with keys in the clear is answered masked.
  execs_->execs.front().params_snapshot = R"({"destSecretKey":"old-s3cr3t"})";
  // Masking also happens on the way out and not just when a record is written, so a record that
  // holds a key in the clear is covered as well.
  Reply old = Do("GET", "/admin/scheduler/executions/" + e.id.Hex());
  no_secret(old);
  EXPECT_EQ(old.Str("paramsSnapshot"), R"({"destSecretKey":"******"})");
  // Nothing secret reached the access log either.
  for (const std::string& line : Lines()) EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
}

TEST_F(RouterTest, ManualRunRefusals) {
  model::JobConfig object_defaults = AddJob("o", "ok", R"({"a":1})");
  model::JobConfig bad_defaults = AddJob("b", "ok", "{oops");
  struct Case {
    model::ObjectID job;
    std::string body;
    std::string want;
  };
  // An array or a string is valid JSON but cannot be merged into object defaults, and it gets the
  // same message as broken params. Stored defaults that do not parse refuse the run whether or not
  // the request brings params of its own.
  const Case cases[] = {
      {object_defaults.id, R"({"params":[1]})", "params must be valid JSON"},
      {object_defaults.id, R"({"params":"x"})", "params must be valid JSON"},
      {bad_defaults.id, "", "defaultParams must be valid JSON"},
      {bad_defaults.id, R"({"params":{"a":1}})", "defaultParams must be valid JSON"},
      {object_defaults.id, R"({"params":{"a":1})", "unexpected end of JSON input"},
      {object_defaults.id, "[]",
       "json: cannot unmarshal array into Go value of type router.runJobRequest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = Do("POST", absl::StrCat("/admin/scheduler/jobs/", c.job.Hex(), "/run"), c.body);
    EXPECT_EQ(r.status, 400);
    // For this case only the start of the message is compared; the Go type name that ends it is
    // left open.
    if (c.want.starts_with("json:")) {
      EXPECT_NE(r.body.find("json: cannot unmarshal array"), std::string::npos) << r.body;
    } else {
      EXPECT_EQ(r.body, ErrorJSON(c.want));
    }
  }
  EXPECT_TRUE(execs_->execs.empty()) << "nothing is stored before the record exists";
}

TEST_F(RouterTest, ManualRunWithALongLogWritesTheFileAndServesIt) {
  model::JobConfig job = AddJob("long", "long-log");
  Reply r = Do("POST", absl::StrCat("/admin/scheduler/jobs/", job.id.Hex(), "/run"), "");
  ASSERT_EQ(r.status, 200);
  const model::JobExecution& e = execs_->execs.front();
  const std::string name = e.id.Hex() + ".log";
  EXPECT_EQ(e.log_file, name);
  EXPECT_TRUE(e.log_text.starts_with(absl::StrCat("[完整日志: ", name, " (2001行)]\nline 2\n")));

  std::string whole;
  for (int i = 1; i <= 2001; ++i) absl::StrAppend(&whole, "line ", i, "\n");
  const std::string path = absl::StrCat("/admin/scheduler/executions/", e.id.Hex(), "/logfile");
  Reply file = Do("GET", path);
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, whole);
  EXPECT_EQ(file.headers.Get("Content-Disposition"),
            absl::StrCat("attachment; filename=\"", name, "\""));
  EXPECT_EQ(file.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  ExpectCORS(file);

  Reply range = Do("GET", path, "", {{"Range", "bytes=0-6"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "line 1\n");
  EXPECT_EQ(range.headers.Get("Content-Range"), absl::StrCat("bytes 0-6/", whole.size()));

  Reply tail = Do("GET", path, "", {{"Range", "bytes=-10"}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, whole.substr(whole.size() - 10));

  // Sends the file's own Last-Modified back, as a cache would. The file has not changed since, so
  // the answer is 304 without a body.
  Reply unchanged =
      Do("GET", path, "", {{"If-Modified-Since", std::string(file.headers.Get("Last-Modified"))}});
  EXPECT_EQ(unchanged.status, 304);
  EXPECT_EQ(unchanged.body, "");

  // HEAD: the download's head, its length and name included, without the file.
  Reply head = Do("HEAD", path);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers.Get("Content-Length"), std::to_string(whole.size()));
  EXPECT_EQ(head.headers.Get("Content-Disposition"), file.headers.Get("Content-Disposition"));

  // A range past the end: 416, with the file's size.
  Reply beyond = Do("GET", path, "", {{"Range", absl::StrCat("bytes=", whole.size(), "-")}});
  // Offsets start at 0, so a range that begins at the file's size lies one byte past its end. The
  // 416 then gives the size with "*" in place of a range.
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.headers.Get("Content-Range"), absl::StrCat("bytes */", whole.size()));
}

TEST_F(RouterTest, LogFileRefusals) {
  // A log file is named after an execution id: 24 hexadecimal digits in lower case and ".log". The
  // refused names below each break this form in one way.
  const std::string on_disk = model::ObjectID::New().Hex() + ".log";
  std::filesystem::create_directories(deps_.log_dir);
  // The temporary stream is closed at the end of the statement, so the content is on disk before
  // any request asks for it.
  std::ofstream(deps_.log_dir + "/" + on_disk) << "x\n";
  // Lies outside the log folder but can be reached from it by "../../", so a name that slipped
  // through would show its content.
  std::ofstream(dir_ + "/secret.txt") << "secret\n";
  // Entries of the right name that are not regular files of the folder.
  const std::string link = model::ObjectID::New().Hex() + ".log";
  std::filesystem::create_symlink(dir_ + "/secret.txt", deps_.log_dir + "/" + link);
  const std::string folder = model::ObjectID::New().Hex() + ".log";
  std::filesystem::create_directory(deps_.log_dir + "/" + folder);
  struct Case {
    std::string name;
    std::string log_file;
    std::string want;
    bool add = true;
  };
  // Two texts tell two refusals apart. A name of the wrong form, or none, gives "log file not
  // found" without a look at the disk; a good name behind which there is no regular file gives
  // "log file not found on disk". The name with a slash is as long as a proper one, 23 + 5 against
  // 24 + 4 characters, so a check of the length alone would let it by.
  const Case cases[] = {
      {"no execution", "", "log file not found", false},
      {"log kept in the record", "", "log file not found"},
      {"file removed from disk", model::ObjectID::New().Hex() + ".log",
       "log file not found on disk"},
      {"path outside the log directory", "../../secret.txt", "log file not found"},
      {"absolute path", dir_ + "/secret.txt", "log file not found"},
      {"upper-case digits", absl::AsciiStrToUpper(on_disk.substr(0, 24)) + ".log",
       "log file not found"},
      {"other suffix", on_disk.substr(0, 24) + ".txt", "log file not found"},
      {"a directory trick", on_disk.substr(0, 23) + "/.log", "log file not found"},
      {"a link of the right name", link, "log file not found on disk"},
      {"a folder of the right name", folder, "log file not found on disk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::JobExecution e;
    e.id = model::ObjectID::New();
    e.log_file = c.log_file;
    // Without the record the same request ends at the execution lookup, and it still answers with
    // the log file's text and not with one about the execution.
    if (c.add) execs_->execs.push_back(e);
    Reply r = Do("GET", absl::StrCat("/admin/scheduler/executions/", e.id.Hex(), "/logfile"));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, ErrorJSON(c.want));
  }
  // An ordinary file in the same folder is served, which shows that the refusals above come from
  // the names and the kinds of entry and not from the setup.
  model::JobExecution ok;
  ok.id = model::ObjectID::New();
  ok.log_file = on_disk;
  execs_->execs.push_back(ok);
  Reply r = Do("GET", absl::StrCat("/admin/scheduler/executions/", ok.id.Hex(), "/logfile"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "x\n");
}

// An async run answers once its record is stored and goes on without its request: the client's
// cancellation does not reach it, only the stop of the detached runs does.
TEST_F(RouterTest, AsyncRunsOutliveTheirRequest) {
  // The test holds the promise and the handler waits on the shared future, so the run ends when
  // the test decides and not before the checks on its running state are done.
  std::promise<void> open;
  gate_ = open.get_future().share();
  handlers_.push_back(std::make_shared<FuncHandler>(
      "gated", [this](const Context& ctx, const jobdef::ExecuteRequest&) {
        started_.set_value();
        // The bound only turns a gate never opened into a failed test.
        (void)gate_.wait_for(std::chrono::seconds(60));
        // Read after the gate has opened, and the test opens it only after cancelling the request.
        // An empty error here therefore means that the cancellation did not come through.
        Error err = ctx.Err();
        gated_err_.set_value(err);
        return err;
      }));
  // Only the executor has to know the added handler, so deps_.registry is left as it is.
  deps_.executor = executor::NewService(jobdef::NewRegistry(handlers_), jobdef::Runtime{});
  auto detached = std::make_shared<const executor::DetachedRuns>();
  deps_.detached_runs = detached;
  Rebuild();
  model::JobConfig gated = AddJob("g", "gated");
  // Both jobs are added up front: the fake's list is not touched while a run writes to it.
  model::JobConfig waits = AddJob("w", "waits");
  // Both futures are taken before the request goes out, as the run goes on a thread of its own and
  // may reach set_value at any time after that.
  std::future<void> began = started_.get_future();
  std::future<Error> ended = gated_err_.get_future();
  auto [ctx, cancel] = Context::WithCancel(Context());
  Reply r = Do("POST", absl::StrCat("/admin/scheduler/jobs/", gated.id.Hex(), "/run"),
               R"({"async":true})", {}, ctx);
  ASSERT_EQ(r.status, 202) << r.body;
  const std::string id = r.Str("executionID");
  EXPECT_EQ(r.body, absl::StrCat(R"({"executionID":")", id, R"("})"));
  // Bounded, like the other waits here, so a run that does not start fails the test and does not
  // hang it.
  ASSERT_EQ(began.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  cancel();  // the client goes away
  {
    // Read through the store's own call and not from the vector, since the run may be writing at
    // the same time.
    auto running = execs_->GetByID(Context(), *model::ObjectID::FromHex(id));
    ASSERT_OK(running);
    ASSERT_TRUE(running->has_value());
    EXPECT_EQ((*running)->status, "running");
    EXPECT_EQ((*running)->trigger_type, "manual");
  }
  open.set_value();
  // This future is set inside the handler, before the run's record is complete. The record is
  // therefore looked at only after Stop below.
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_OK(ended.get()) << "the request's cancellation never reached the run";

  // The stop cancels what is still going and waits for its outcome.
  started_ = std::promise<void>();
  began = started_.get_future();
  Reply second = Do("POST", absl::StrCat("/admin/scheduler/jobs/", waits.id.Hex(), "/run"),
                    R"({"async":true,"params":{"a":1}})");
  // 202 tells that the run was accepted and recorded. How it ends is to be read from the record
  // later.
  ASSERT_EQ(second.status, 202) << second.body;
  ASSERT_EQ(began.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_TRUE(detached->Stop(absl::Seconds(60)));
  // Read after Stop, which has waited for both runs, so the records are final. The first run had
  // ended by itself and stays a success. The second was cut off, and its record gives the stop as
  // the reason and not the context's error that the handler returned.
  for (const auto& [exec_id, status, error] :
       {std::tuple{id, "success", ""},
        std::tuple{second.Str("executionID"), "failed", "run stopped: the api is shutting down"}}) {
    SCOPED_TRACE(exec_id);
    auto got = execs_->GetByID(Context(), *model::ObjectID::FromHex(exec_id));
    ASSERT_OK(got);
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->status, status);
    EXPECT_EQ((*got)->error_message, error);
  }
  EXPECT_EQ(execs_->GetByID(Context(), *model::ObjectID::FromHex(second.Str("executionID")))
                ->value()
                .params_snapshot,
            R"({"a":1})");

  // Once stopped, the detached runs take no new ones, and the request is told so with 503.
  Reply refused = Do("POST", absl::StrCat("/admin/scheduler/jobs/", waits.id.Hex(), "/run"),
                     R"({"async":true})");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, ErrorJSON("the api is not taking runs"));
}

// A stop goes into the record for the runner to find, or, when the runner is gone, marks the
// run failed at once; a run that is not running is refused.
TEST_F(RouterTest, StopRequests) {
  struct Case {
    const char* name;
    const char* status;         // of the stored record
    bool asked_before;          // the record already carries bob's request
    Result<bool> gone;          // what the liveness check answers
    int want;                   // the answer's status
    std::string body;           // its body ("<id>" stands for the record's id); empty: not checked
    const char* stored_status;  // the record's status afterwards
    std::string stored_by;      // who the record says asked
    std::string stored_error;   // the record's error afterwards
  };
  // 202 means that the request is in the record and the runner has yet to act on it; 200 means
  // that the run was ended here because its runner is gone. If the liveness check fails, neither
  // happens: the answer is 500 and the record stays untouched.
  const Case cases[] = {
      {"a running run is asked to stop", "running", false, false, 202, "", "running", "admin", ""},
      {"the first request stands", "running", true, false, 202, "", "running", "bob", ""},
      {"a run whose runner is gone ends at once", "running", false, true, 200,
       R"({"executionID":"<id>","status":"failed","errorMessage":"run stopped by admin"})",
       "failed", "admin", "run stopped by admin"},
      {"a finished run", "success", false, false, 409,
       ErrorJSON("execution is not running (status success)"), "success", "", ""},
      {"a failed liveness check", "running", false, Error::New("registry down"), 500,
       ErrorJSON("check the runner: registry down"), "running", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const model::JobConfig job = AddJob(c.name, "ok");
    model::JobExecution exec;
    exec.id = model::ObjectID::New();
    exec.job_config_id = job.id;
    exec.trigger_type = "schedule";
    exec.status = c.status;
    exec.started_at = absl::FromUnixMillis(1714550400000);
    exec.created_at = *exec.started_at;
    exec.runner_id = "worker-1@x";
    if (c.asked_before) {
      exec.stop_requested_at = exec.started_at;
      exec.stop_requested_by = "bob";
    }
    {
      // The inner scope gives the lock back before the request below goes to the same store.
      auto lock = execs_->Lock();
      execs_->execs.insert(execs_->execs.begin(), exec);
    }
    std::vector<std::string> asked_about;
    // Notes the runner it was asked about before it answers, so the test can tell whether the
    // check was made at all.
    deps_.runner_gone = [&](const Context&, const std::string& runner) {
      asked_about.push_back(runner);
      return c.gone;
    };
    Rebuild();
    Reply r = Do("POST", absl::StrCat("/admin/scheduler/executions/", exec.id.Hex(), "/stop"));
    EXPECT_EQ(r.status, c.want) << r.body;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, absl::StrReplaceAll(c.body, {{"<id>", exec.id.Hex()}}));
    }
    // Only a pending stop returns the record with the requester's name. In the second case that is
    // the earlier requester and not the account that asks now.
    if (c.want == 202) {
      EXPECT_EQ(r.Str("status"), "running");
      EXPECT_EQ(r.Str("stopRequestedBy"), c.stored_by);
    }
    auto got = execs_->GetByID(Context(), exec.id);
    ASSERT_OK(got);
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->status, c.stored_status);
    EXPECT_EQ((*got)->stop_requested_by, c.stored_by);
    EXPECT_EQ((*got)->error_message, c.stored_error);
    // A run marked here is its job's newest: the job's last status follows it.
    EXPECT_EQ(jobs_->GetByID(Context(), job.id)->value().last_status,
              c.want == 200 ? "failed" : "idle");
    // The liveness check is made only for a running record that carries no request yet. A finished
    // run is refused before it, and a stop asked for earlier is left as it stands.
    const bool checked = std::string(c.status) == "running" && !c.asked_before;
    EXPECT_EQ(asked_about,
              checked ? std::vector<std::string>{"worker-1@x"} : std::vector<std::string>{});
  }
  EXPECT_EQ(Do("POST",
               absl::StrCat("/admin/scheduler/executions/", model::ObjectID::New().Hex(), "/stop"))
                .status,
            404);
}

// The api's own run, stopped through its registry as its poll would: the record names the
// stopper, whatever the handler returned.
TEST_F(RouterTest, AnAsyncRunOfThisApiStopsOnRequest) {
  // The registry of runs is shared between the router, which enters the api's own runs, and this
  // test, which polls it below.
  auto runs = std::make_shared<executor::RunRegistry>();
  deps_.runs = runs;
  auto detached = std::make_shared<const executor::DetachedRuns>();
  deps_.detached_runs = detached;
  Rebuild();
  model::JobConfig waits = AddJob("w", "waits");
  std::future<void> began = started_.get_future();
  Reply r = Do("POST", absl::StrCat("/admin/scheduler/jobs/", waits.id.Hex(), "/run"),
               R"({"async":true})");
  ASSERT_EQ(r.status, 202) << r.body;
  const model::ObjectID id = *model::ObjectID::FromHex(r.Str("executionID"));
  ASSERT_EQ(began.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  Reply stop = Do("POST", absl::StrCat("/admin/scheduler/executions/", id.Hex(), "/stop"));
  ASSERT_EQ(stop.status, 202) << stop.body;
  // Asks for the poll directly and does not wait for a timer. It reads the stop request from the
  // record and cancels the matching run; the result counts one run stopped.
  auto polled = runs->PollStops(Context(), *execs_);
  ASSERT_OK(polled);
  EXPECT_EQ(*polled, 1);
  // Waits until the run has ended and its record is written. The check below would otherwise race
  // with the run's thread.
  ASSERT_TRUE(detached->Stop(absl::Seconds(60)));
  auto got = execs_->GetByID(Context(), id);
  ASSERT_OK(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->status, "failed");
  // The handler returned the context's error, but the record names who asked for the stop. The
  // stop of the detached runs that came afterwards does not replace that reason.
  EXPECT_EQ((*got)->error_message, "run stopped by admin");
  Reply again = Do("POST", absl::StrCat("/admin/scheduler/executions/", id.Hex(), "/stop"));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, ErrorJSON("execution is not running (status failed)"));
}

// A manual run that its job's overlap policy keeps from starting is refused with 409, and the
// history shows it as skipped; synchronous and async alike.
TEST_F(RouterTest, ManualRunsRefusedByTheOverlapPolicy) {
  auto detached = std::make_shared<const executor::DetachedRuns>();
  deps_.detached_runs = detached;
  Rebuild();
  model::JobConfig job = AddJob("j", "waits");
  // Set on the stored job after AddJob, since the `job` held here is only a copy. With "forbid" a
  // running record of the same job is enough to keep a new run from starting.
  jobs_->jobs.front().overlap = "forbid";
  model::JobExecution going;
  going.id = model::ObjectID::New();
  going.job_config_id = job.id;
  going.trigger_type = "schedule";
  going.status = "running";
  going.started_at = absl::Now();
  going.created_at = *going.started_at;
  going.runner_id = "worker-1@x";
  // The run in the way belongs to another runner. The policy is judged from the stored records, so
  // it also holds for runs this process knows nothing else about.
  execs_->execs.push_back(going);
  const std::string why =
      absl::StrCat("run skipped: run ", going.id.Hex(), " of this job is still going");
  for (const char* body : {"", R"({"async":true})"}) {
    SCOPED_TRACE(body);
    // The async request gets 409 as well and not 202, so the policy has been applied before the
    // answer goes out. The handler must not start here: nothing in this test would end the
    // synchronous run.
    Reply r = Do("POST", absl::StrCat("/admin/scheduler/jobs/", job.id.Hex(), "/run"), body);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, ErrorJSON(why));
  }
  // The async run's thread stores its record after the answer.
  ASSERT_TRUE(detached->Stop(absl::Seconds(60)));
  auto lock = execs_->Lock();
  // One skipped record for each of the two requests; the run that was in the way keeps its own.
  EXPECT_EQ(absl::c_count_if(execs_->execs,
                             [](const model::JobExecution& e) { return e.status == "skipped"; }),
            2);
  for (const model::JobExecution& e : execs_->execs) {
    if (e.status != "skipped") continue;
    EXPECT_EQ(e.error_message, why);
    EXPECT_EQ(e.result_summary, "manual execution skipped");
  }
  // A skipped run leaves the job's last status alone, as nothing ran.
  EXPECT_EQ(jobs_->jobs.front().last_status, "idle");
}

TEST_F(RouterTest, CancelledRunStillRecordsItsOutcome) {
  model::JobConfig job = AddJob("w", "waits");
  auto [ctx, cancel] = Context::WithCancel(Context());
  std::future<void> began = started_.get_future();
  // Do returns only when the handler has ended, so it runs on another thread while this one sends
  // a second request and cancels the first. ctx comes from a structured binding, and the
  // init-capture gives the lambda a copy of its own.
  auto reply = std::async(std::launch::async, [&, ctx = ctx] {
    return Do("POST", absl::StrCat("/admin/scheduler/jobs/", job.id.Hex(), "/run"), "", {}, ctx);
  });
  // Cancelling before the handler has begun would test a run that is called off early and not one
  // that is cut short.
  ASSERT_EQ(began.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Other requests are served while the run waits.
  EXPECT_EQ(Do("GET", "/admin/scheduler/jobs").status, 200);
  cancel();
  // The run happened, so its outcome is written although its client has gone.
  Reply r = reply.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Str("status"), "failed");
  // The "waits" handler returns its context's error, and this is its text. A synchronous run is
  // tied to its request, in contrast to the async ones.
  EXPECT_EQ(r.Str("errorMessage"), "context canceled");
  ASSERT_EQ(execs_->execs.size(), 1u);
  EXPECT_EQ(execs_->execs[0].status, "failed");
  EXPECT_EQ(jobs_->jobs[0].last_status, "failed");
}

TEST_F(RouterTest, ExecutionHistory) {
  model::JobConfig live = AddJob("live job", "ok");
  live.schedule_type = "cron";
  // The line before changes only the copy. The router reads the schedule type from the stored job,
  // so it has to be set here as well.
  jobs_->jobs[0].schedule_type = "cron";
  // An id without a job behind it, as is left when a job has been deleted and its history kept.
  const model::ObjectID gone = model::ObjectID::New();
  model::JobExecution a;
  a.id = model::ObjectID::New();
  a.job_config_id = gone;
  a.trigger_type = "schedule";
  a.status = "success";
  a.started_at = absl::FromUnixSeconds(1714550400);
  a.created_at = absl::FromUnixSeconds(1714550400);
  model::JobExecution b = a;
  b.id = model::ObjectID::New();
  b.job_config_id = live.id;
  b.trigger_type = "manual";
  b.status = "failed";
  b.log_file = b.id.Hex() + ".log";
  // Newest first, the order in which the store lists them.
  execs_->execs = {b, a};

  Reply list = Do("GET", "/admin/scheduler/executions");
  ASSERT_EQ(list.status, 200);
  // For the job that is gone, its id takes the place of the name and the schedule type is left
  // out. The log file's name is missing from the list and appears only in the detail below.
  EXPECT_EQ(
      list.body,
      absl::StrCat(R"({"list":[{"id":")", b.id.Hex(),
                   R"(","jobName":"live job","triggerType":"manual","scheduleType":"cron",)"
                   R"("status":"failed","startedAt":"2024-05-01T08:00:00Z","resultSummary":""},)"
                   R"({"id":")",
                   a.id.Hex(), R"(","jobName":")", gone.Hex(),
                   R"(","triggerType":"schedule","status":"success",)"
                   R"("startedAt":"2024-05-01T08:00:00Z","resultSummary":""}],"total":2})"));

  Reply one = Do("GET", "/admin/scheduler/executions/" + b.id.Hex());
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(one.Str("scheduleType"), "cron");
  EXPECT_EQ(one.Str("logFile"), b.log_file);
  Reply orphan = Do("GET", "/admin/scheduler/executions/" + a.id.Hex());
  ASSERT_EQ(orphan.status, 200);
  EXPECT_EQ(orphan.body.find("scheduleType"), std::string::npos);
  EXPECT_EQ(Do("GET", absl::StrCat("/admin/scheduler/executions/", kID)).body,
            ErrorJSON("execution not found"));
}

// A retry's record names its attempt and the first attempt, in the list and in the detail; a
// first attempt names neither.
TEST_F(RouterTest, ExecutionAnswersNameTheAttempt) {
  model::JobConfig job = AddJob("flaky", "ok");
  model::JobExecution first;
  first.id = model::ObjectID::New();
  first.job_config_id = job.id;
  first.trigger_type = "schedule";
  first.status = "failed";
  first.created_at = absl::FromUnixSeconds(1714550400);
  model::JobExecution retry = first;
  retry.id = model::ObjectID::New();
  retry.status = "success";
  retry.attempt = 2;
  retry.first_attempt_id = first.id;
  execs_->execs = {retry, first};

  Reply list = Do("GET", "/admin/scheduler/executions");
  ASSERT_EQ(list.status, 200);
  const auto body = list.JSON();
  const auto& items = body.as_object().Find("list")->as_array();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].as_object().Find("attempt")->as_number(), 2);
  EXPECT_EQ(items[0].as_object().Find("firstAttemptID")->as_string(), first.id.Hex());
  // A first attempt leaves both members out; it does not number itself 1 or point to its own id.
  EXPECT_EQ(items[1].as_object().Find("attempt"), nullptr);
  EXPECT_EQ(items[1].as_object().Find("firstAttemptID"), nullptr);

  Reply detail = Do("GET", "/admin/scheduler/executions/" + retry.id.Hex());
  ASSERT_EQ(detail.status, 200);
  EXPECT_EQ(detail.JSON().as_object().Find("attempt")->as_number(), 2);
  EXPECT_EQ(detail.Str("firstAttemptID"), first.id.Hex());
  Reply original = Do("GET", "/admin/scheduler/executions/" + first.id.Hex());
  EXPECT_EQ(original.body.find("attempt"), std::string::npos) << original.body;
}

TEST_F(RouterTest, DashboardCountsAroundLocalMidnight) {
  // Server zone +08:00; now is 2024-05-01 10:00 local, so today began at 2024-04-30T16:00:00Z.
  const absl::Time midnight = absl::FromUnixSeconds(1714492800);
  // The router takes "now" from deps_.clock, so the bounds of the day do not depend on when the
  // test runs.
  deps_.clock = [midnight] { return midnight + absl::Hours(10); };
  Rebuild();
  model::JobConfig named = AddJob("named", "ok");
  jobs_->jobs[0].last_status = "failed";
  // Has to be done before the next AddJob: that one puts its job at the front, and index 0 then
  // means "other".
  jobs_->jobs[0].enabled = false;
  AddJob("other", "ok");
  jobs_->jobs[0].last_status = "Failed";
  struct Exec {
    absl::Duration from_midnight;
    std::string status;
    bool started;
  };
  // Of these, three were created after midnight: at +2h, +1h and +1s. The one at exactly midnight
  // does not count, as the comparison is strict. The failures of the day are the two at +1h and
  // +1s, since the one at +2h is still running.
  const Exec data[] = {
      // newest first, as the store lists them
      {absl::Hours(2), "running", false},  {absl::Hours(1), "failed", true},
      {absl::Seconds(1), "failed", true},  {absl::ZeroDuration(), "failed", true},
      {-absl::Seconds(1), "failed", true}, {-absl::Hours(5), "success", true},
      {-absl::Hours(30), "failed", true},
  };
  for (const Exec& d : data) {
    model::JobExecution e;
    e.id = model::ObjectID::New();
    e.job_config_id = named.id;
    e.status = d.status;
    e.trigger_type = "schedule";
    e.created_at = midnight + d.from_midnight;
    if (d.started) e.started_at = e.created_at;
    execs_->execs.push_back(e);
  }
  model::AdminUser u;
  u.id = model::ObjectID::New();
  users_->users = {u, u};
  configs_->configs.resize(3);

  Reply r = Do("GET", "/admin/dashboard/overview");
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value v = r.JSON();
  const json::Object& o = v.as_object();
  EXPECT_EQ(o.Find("jobTotal")->as_number(), 2);
  EXPECT_EQ(o.Find("enabledJobTotal")->as_number(), 1);
  EXPECT_EQ(o.Find("executionToday")->as_number(), 3) << "midnight itself is yesterday";
  EXPECT_EQ(o.Find("failedToday")->as_number(), 2);
  // Midnight is 16:00Z, so this is the run at +1h. The newer record at +2h has not started and
  // therefore gives no last execution time.
  EXPECT_EQ(o.Find("lastExecutionAt")->as_string(), "2024-04-30T17:00:00Z");
  // One job has "failed" and the other "Failed"; only the first counts.
  EXPECT_EQ(o.Find("failedJobTotal")->as_number(), 1) << "exact text only";
  EXPECT_EQ(o.Find("adminUserTotal")->as_number(), 2);
  EXPECT_EQ(o.Find("systemConfigTotal")->as_number(), 3);
  const auto& recent = o.Find("recentExecutions")->as_array();
  // Seven records are stored; the overview shows the five newest, in the store's order.
  ASSERT_EQ(recent.size(), 5u);
  EXPECT_EQ(recent[0].as_object().Find("id")->as_string(), execs_->execs[0].id.Hex());
  EXPECT_EQ(recent[4].as_object().Find("id")->as_string(), execs_->execs[4].id.Hex());
  EXPECT_EQ(recent[0].as_object().Find("jobName")->as_string(), "named");
  EXPECT_EQ(recent[0].as_object().Find("scheduleType"), nullptr);
  // Members in their order.
  EXPECT_TRUE(r.body.starts_with(R"({"jobTotal":2,"enabledJobTotal":1,"executionToday":3,)"
                                 R"("failedToday":2,"lastExecutionAt":)"));

  // The same data on a server in UTC, at 09:00: today began at 2024-05-01T00:00:00Z.
  deps_.zone = absl::UTCTimeZone();
  // Midnight at +08:00 plus 17 hours is 09:00 UTC. The UTC day began eight hours after that
  // midnight, and the newest record lies only two hours after it, so none falls into today.
  deps_.clock = [midnight] { return midnight + absl::Hours(17); };
  Rebuild();
  Reply utc = Do("GET", "/admin/dashboard/overview");
  EXPECT_EQ(utc.JSON().as_object().Find("executionToday")->as_number(), 0);

  execs_->execs.clear();
  Reply empty = Do("GET", "/admin/dashboard/overview");
  // With no runs, lastExecutionAt is left out from between its neighbours, while the list of
  // recent runs stays present as an empty array.
  EXPECT_NE(empty.body.find(R"("executionToday":0,"failedToday":0,"failedJobTotal")"),
            std::string::npos)
      << empty.body;
  EXPECT_NE(empty.body.find(R"("recentExecutions":[]})"), std::string::npos);
}

TEST_F(RouterTest, LoginAnswersTheRecordAndAToken) {
  // Fresh profile: created during the very first login of SetUp, so it carries the local
  // offset only in that answer; here it is read back.
  Reply r = Do("POST", "/admin/account/login", R"({"account":"admin","password":"koala907"})",
               {{"Authorization", ""}});
  ASSERT_EQ(r.status, 200);
  json::Value v = r.JSON();
  const json::Object& o = v.as_object();
  EXPECT_EQ(o.Find("account")->as_string(), "admin");
  EXPECT_EQ(o.Find("nickname")->as_string(), "调度管理员");
  EXPECT_EQ(o.Find("remark")->as_string(), "default admin profile");
  EXPECT_EQ(o.Find("avatar")->as_string(), "");
  EXPECT_EQ(o.Find("id")->as_string().size(), 24u);
  EXPECT_EQ(o.Find("status"), nullptr);
  EXPECT_NE(o.Find("expiresAt"), nullptr);
  // The first letter is left off so that both "passwordHash" and "PasswordHash" are found.
  EXPECT_EQ(r.body.find("asswordHash"), std::string::npos);
  EXPECT_EQ(Do("GET", "/admin/account/profile", "",
               {{"Authorization", "Bearer " + o.Find("token")->as_string()}})
                .status,
            200);

  // An admin user with the profile's account but another password: the profile owns the name.
  model::AdminUser u;
  u.id = model::ObjectID::New();
  u.account = "admin";
  u.status = "active";
  // An unsalted hash of the older kind. The login as "ops" below succeeds with it, so such stored
  // hashes are still accepted.
  u.password_hash = auth::LegacySHA256Hex("other");
  users_->users.push_back(u);
  // The password is right for the user record, yet the login fails: the name belongs to the
  // profile, and the user's password is not tried in its place.
  EXPECT_EQ(Do("POST", "/admin/account/login", R"({"account":"admin","password":"other"})").body,
            ErrorJSON("invalid account or password"));
  // Under a name of its own the same record can sign in. The answer then has the user's status and
  // no avatar, the reverse of the profile's answer.
  users_->users.back().account = "ops";
  Reply user = Do("POST", "/admin/account/login", R"({"account":"ops","password":"other"})");
  ASSERT_EQ(user.status, 200);
  EXPECT_EQ(user.Str("status"), "active");
  EXPECT_EQ(user.JSON().as_object().Find("avatar"), nullptr);
  const std::string user_token = user.Str("token");
  EXPECT_EQ(
      Do("GET", "/admin/scheduler/jobs", "", {{"Authorization", "Bearer " + user_token}}).status,
      200);

  // Disabling the user through the API stops its token at once.
  Reply disabled = Do("PUT", "/admin/admin-users/" + u.id.Hex(),
                      R"({"account":"ops","nickname":"x","status":"disabled"})");
  // The change goes through the API and not into the fake, because the router must also let go of
  // the account state it may have kept from the request above. Otherwise the token could still
  // pass.
  ASSERT_EQ(disabled.status, 200);
  EXPECT_EQ(
      Do("GET", "/admin/scheduler/jobs", "", {{"Authorization", "Bearer " + user_token}}).body,
      ErrorJSON("account disabled, removed or password changed"));
  EXPECT_EQ(Do("POST", "/admin/account/login", R"({"account":"ops","password":"other"})").body,
            ErrorJSON("invalid account or password"));

  // Store failures of both are shown as the same refusal.
  profiles_->FailOn("Authenticate", Error::New("connection refused"));
  users_->FailOn("Authenticate", Error::New("connection refused"));
  EXPECT_EQ(Do("POST", "/admin/account/login", R"({"account":"admin","password":"koala907"})").body,
            ErrorJSON("invalid account or password"));
  // An empty password fails validation, so the store errors set above do not come into play and
  // the answer names the field.
  EXPECT_EQ(Do("POST", "/admin/account/login", R"({"account":"admin","password":""})").body,
            ErrorJSON("Key: 'loginRequest.Password' Error:Field validation for 'Password' failed "
                      "on the 'required' tag"));

  // Without the profile nobody can tell whose name is whose, so nobody signs in: not even a
  // user of another name, which could be the profile's by now.
  profiles_->FailOn("Authenticate", Error());
  users_->FailOn("Authenticate", Error());
  // The failures are off again and the user is active, and the login that follows works. The
  // refusal after it can then come only from the failing read of the profile.
  users_->users.back().status = "active";
  ASSERT_EQ(Do("POST", "/admin/account/login", R"({"account":"ops","password":"other"})").status,
            200);
  profiles_->FailOn("Get", Error::New("connection refused"));
  EXPECT_EQ(Do("POST", "/admin/account/login", R"({"account":"ops","password":"other"})").body,
            ErrorJSON("invalid account or password"));
}

TEST_F(RouterTest, ProfileEndpoints) {
  Reply updated = Do("PUT", "/admin/account/profile", R"({"account":"root","nickname":"Root"})");
  ASSERT_EQ(updated.status, 200);
  // The PUT replaces the profile as a whole: avatar and remark are not in the body and come back
  // empty, as the next two checks show.
  EXPECT_EQ(updated.Str("account"), "root");
  EXPECT_EQ(updated.Str("avatar"), "");
  EXPECT_EQ(updated.Str("remark"), "");
  EXPECT_TRUE(updated.Str("updatedAt").ends_with("+08:00")) << updated.body;
  EXPECT_EQ(Do("PUT", "/admin/account/profile", "").body, ErrorJSON("EOF"));

  Reply wrong =
      Do("POST", "/admin/account/change-password", R"({"oldPassword":"nope","newPassword":"n"})");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body, ErrorJSON("invalid password"));
  // Here a failing store gives 400, as a wrong password does, and not the 500 that store errors
  // bring on the other endpoints.
  profiles_->FailOn("ChangePassword", Error::New("store down"));
  EXPECT_EQ(Do("POST", "/admin/account/change-password",
               R"({"oldPassword":"koala907","newPassword":"n"})")
                .status,
            400);
  profiles_->FailOn("ChangePassword", Error());

  Reply changed = Do("POST", "/admin/account/change-password",
                     R"({"oldPassword":"koala907","newPassword":"fresh"})");
  EXPECT_EQ(changed.body, R"({"success":true})");
  // The token was issued under the old password.
  EXPECT_EQ(Do("GET", "/admin/account/profile").status, 401);
  // The old password is refused and the new one accepted, both under the account name "root" that
  // the PUT above gave the profile.
  EXPECT_EQ(
      Do("POST", "/admin/account/login", R"({"account":"root","password":"koala907"})").status,
      401);
  EXPECT_EQ(Do("POST", "/admin/account/login", R"({"account":"root","password":"fresh"})").status,
            200);
}

TEST_F(RouterTest, AdminUsersAndSettings) {
  Reply created = Do("POST", "/admin/admin-users", R"({"account":"ops","nickname":"Ops"})");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.Str("status"), "active");
  EXPECT_EQ(created.Str("role"), "super_admin");
  EXPECT_EQ(created.Str("createdAt"), created.Str("updatedAt"));
  EXPECT_TRUE(created.Str("createdAt").ends_with("+08:00"));
  ASSERT_EQ(users_->users.size(), 1u);
  // The request named no password, so the user gets the default one, stored as an argon2id hash.
  EXPECT_TRUE(users_->users[0].password_hash.starts_with("$argon2id$"));
  EXPECT_TRUE(auth::VerifyPassword(kDefaultPassword, users_->users[0].password_hash).match);
  const std::string id = created.Str("id");

  Reply edited = Do("PUT", "/admin/admin-users/" + id,
                    R"({"account":"ops","nickname":"Ops 2","role":"super_admin",)"
                    R"("password":"ignored"})");
  ASSERT_EQ(edited.status, 200);
  // The PUT did not send a status, so the stored one is emptied. The password it did send has no
  // effect: the next check still finds the old one, and a change goes through change-password.
  EXPECT_EQ(edited.Str("status"), "");
  EXPECT_TRUE(auth::VerifyPassword(kDefaultPassword, users_->users[0].password_hash).match);
  EXPECT_EQ(Do("PUT", absl::StrCat("/admin/admin-users/", kID), "{{").body,
            ErrorJSON("admin user not found"));
  // No user has this id, and the answer is still a success, as with the toggle of an unknown job.
  EXPECT_EQ(Do("POST", absl::StrCat("/admin/admin-users/", kID, "/change-password"),
               R"({"newPassword":"x"})")
                .body,
            R"({"success":true})");
  EXPECT_EQ(Do("POST", "/admin/admin-users/" + id + "/change-password", "{}").status, 400);
  Reply list = Do("GET", "/admin/admin-users");
  EXPECT_EQ(list.JSON().as_object().Find("total")->as_number(), 1);

  Reply no_type = Do("POST", "/admin/system-configs", R"({"key":"k","title":"t"})");
  EXPECT_EQ(no_type.body, ErrorJSON("Key: 'upsertSystemConfigRequest.ValueType' Error:Field "
                                    "validation for 'ValueType' failed on the 'required' tag"));
  Reply config = Do("POST", "/admin/system-configs",
                    R"({"key":"k","title":"t","valueType":"string","enabled":true})");
  ASSERT_EQ(config.status, 201);
  const std::string cid = config.Str("id");
  // The config was created enabled, and a body without "enabled" switches it off.
  EXPECT_EQ(Do("POST", "/admin/system-configs/" + cid + "/toggle", "{}").body,
            R"({"success":true})");
  EXPECT_FALSE(configs_->configs[0].enabled);
  EXPECT_EQ(Do("PUT", absl::StrCat("/admin/system-configs/", kID), "").body,
            ErrorJSON("system config not found"));
  Reply config_edit =
      Do("PUT", "/admin/system-configs/" + cid, R"({"key":"k2","title":"t","valueType":"int"})");
  EXPECT_EQ(config_edit.Str("key"), "k2");
  EXPECT_EQ(Do("GET", "/admin/system-configs").JSON().as_object().Find("total")->as_number(), 1);

  Reply global = Do("GET", "/admin/scheduler/global-config");
  EXPECT_EQ(global.Str("config"), mongo::DefaultConfigForKey("scheduler"));
  // A missing config is refused, but one given as null is accepted further down and stored as the
  // text "null". Here, other than in most bodies, null and absent are not the same.
  EXPECT_EQ(Do("PUT", "/admin/scheduler/global-config", "{}").body,
            ErrorJSON("Key: 'updateGlobalConfigRequest.Config' Error:Field validation for "
                      "'Config' failed on the 'required' tag"));
  // The value is kept byte for byte, with the spaces inside it. Only the blanks around it in the
  // request are dropped.
  Reply spaced = Do("PUT", "/admin/scheduler/global-config", R"({"config": {"a" :  [1, 2]} })");
  ASSERT_EQ(spaced.status, 200);
  EXPECT_EQ(spaced.Str("config"), R"({"a" :  [1, 2]})");
  // The updater's name comes from the account behind the token and is not part of the request.
  EXPECT_EQ(spaced.Str("updatedBy"), "admin");
  Reply null = Do("PUT", "/admin/scheduler/global-config", R"({"config":null})");
  EXPECT_EQ(null.Str("config"), "null");
  EXPECT_EQ(globals_->by_key["scheduler"].config, "null");
}

// A stored key is signed only for the service and account it was stored with: an update or a
// manual run that changes a side's endpoint or access key must give that side's key again.
TEST_F(RouterTest, StoredKeysStayWithTheirServiceAndAccount) {
  const std::string stored =
      R"({"sourceEndpoint":"http://src","sourceAccessKey":"AK","sourceSecretKey":"src-s3cr3t",)"
      R"("sourceBucket":"a"})";
  // The refusal names the key and both members it is tied to, so the client can see which value to
  // send.
  const std::string again = ErrorJSON(
      "sourceSecretKey must be given again when sourceEndpoint or sourceAccessKey changes");
  auto body = [](std::string_view params) {
    return absl::StrCat(R"({"name":"mig","handlerKey":"capture","scheduleType":"manual",)",
                        R"("defaultParams":)", json::Quote(params), "}");
  };

  struct UpdateCase {
    std::string name;
    std::string params;
    int status;
    std::string stored_after;
  };
  // Endpoint and access key together say whom a secret key is for. If either changes, a mask no
  // longer stands for the stored key and the update is refused; the bucket is not part of this, so
  // a mask is still accepted when only the bucket changes.
  const UpdateCase updates[] = {
      {"endpoint changed, key masked",
       R"({"sourceEndpoint":"http://elsewhere","sourceAccessKey":"AK","sourceSecretKey":"******"})",
       400, stored},
      {"access key changed, key masked",
       R"({"sourceEndpoint":"http://src","sourceAccessKey":"OTHER","sourceSecretKey":"******"})",
       400, stored},
      {"endpoint changed, key given again",
       R"({"sourceEndpoint":"http://elsewhere","sourceAccessKey":"AK","sourceSecretKey":"new-key"})",
       200,
       R"({"sourceEndpoint":"http://elsewhere","sourceAccessKey":"AK","sourceSecretKey":"new-key"})"},
      {"bucket changed, key masked",
       R"({"sourceEndpoint":"http://src","sourceAccessKey":"AK","sourceSecretKey":"******","sourceBucket":"b"})",
       200,
       R"({"sourceEndpoint":"http://src","sourceAccessKey":"AK","sourceSecretKey":"src-s3cr3t","sourceBucket":"b"})"},
  };
  for (const UpdateCase& c : updates) {
    SCOPED_TRACE(c.name);
    // Every case starts from the same stored job, as an accepted update would change what the next
    // one is compared with.
    jobs_->jobs.clear();
    model::JobConfig job = AddJob("mig", "capture", stored);
    Reply r = Do("PUT", "/admin/scheduler/jobs/" + job.id.Hex(), body(c.params));
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 400) {
      EXPECT_EQ(r.body, again);
    }
    EXPECT_EQ(r.body.find("s3cr3t"), std::string::npos) << r.body;
    EXPECT_EQ(jobs_->jobs.front().default_params, c.stored_after);
  }

  struct RunCase {
    std::string name;
    std::string body;
    int status;
    std::string handed;  // the parameters the handler got
  };
  // Leaving the key out does not help: the defaults would supply it, so a new endpoint alone is
  // refused like one with a mask. In the last case no params are given, and the stored text
  // reaches the handler as it is, unsorted.
  const RunCase runs[] = {
      {"new endpoint, key left to the defaults",
       R"({"params":{"sourceEndpoint":"http://elsewhere"}})", 400, ""},
      {"new endpoint, key masked",
       R"({"params":{"sourceEndpoint":"http://elsewhere","sourceSecretKey":"******"}})", 400, ""},
      {"new access key", R"({"params":{"sourceAccessKey":"OTHER"}})", 400, ""},
      {"new endpoint with its key",
       R"({"params":{"sourceEndpoint":"http://elsewhere","sourceSecretKey":"new-key"}})", 200,
       R"({"sourceAccessKey":"AK","sourceBucket":"a","sourceEndpoint":"http://elsewhere","sourceSecretKey":"new-key"})"},
      {"same service, other bucket",
       R"({"params":{"sourceBucket":"b","sourceSecretKey":"******"}})", 200,
       R"({"sourceAccessKey":"AK","sourceBucket":"b","sourceEndpoint":"http://src","sourceSecretKey":"src-s3cr3t"})"},
      {"no parameters of the moment", "", 200, stored},
  };
  for (const RunCase& c : runs) {
    SCOPED_TRACE(c.name);
    jobs_->jobs.clear();
    execs_->execs.clear();
    // A marker no handler can have been given, so a run that did not take place differs from one
    // with empty parameters.
    captured_ = "<not run>";
    model::JobConfig job = AddJob("mig", "capture", stored);
    Reply r = Do("POST", "/admin/scheduler/jobs/" + job.id.Hex() + "/run", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.body.find("s3cr3t"), std::string::npos) << r.body;
    if (c.status == 400) {
      EXPECT_EQ(r.body, again);
      EXPECT_TRUE(execs_->execs.empty());
      EXPECT_EQ(captured_, "<not run>");
    } else {
      EXPECT_EQ(captured_, c.handed);
    }
  }
}

// A running record of `job` on `runner`, stored in `execs`.
model::JobExecution AddRunning(FakeExecutionStore& execs, const model::JobConfig& job,
                               const std::string& runner) {
  // Stores a schedule run with a fixed start, 2024-05-01T08:00:00Z, which
  // InstancesAnswerLivenessAndRunsGoing expects in its answer. The result is a copy and does not
  // follow later changes of the record.
  model::JobExecution exec;
  exec.id = model::ObjectID::New();
  exec.job_config_id = job.id;
  exec.trigger_type = "schedule";
  exec.status = "running";
  exec.started_at = absl::FromUnixMillis(1714550400000);
  exec.created_at = *exec.started_at;
  exec.runner_id = runner;
  auto lock = execs.Lock();
  execs.execs.insert(execs.execs.begin(), exec);
  return exec;
}

TEST_F(RouterTest, JobDeletes) {
  struct Case {
    const char* name;
    const char* runner;  // of a running record of the job; empty: none
    Result<bool> gone;   // what the liveness check answers about it
    int want;
  };
  // A running record blocks the delete only while its runner may be alive. If the liveness check
  // fails, the run counts as going, so doubt leads to 409 and the job stays.
  const Case cases[] = {
      {"an idle job", "", false, 200},
      {"a run going on a live runner", "worker-1@x", false, 409},
      {"a run left by a stopped runner", "worker-1@x", true, 200},
      {"a liveness check that fails counts the run as going", "worker-1@x",
       Error::New("registry down"), 409},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const model::JobConfig job = AddJob(c.name, "ok");
    std::optional<model::JobExecution> going;
    if (*c.runner != '\0') going = AddRunning(*execs_, job, c.runner);
    deps_.runner_gone = [&](const Context&, const std::string&) { return c.gone; };
    Rebuild();
    Reply r = Do("DELETE", "/admin/scheduler/jobs/" + job.id.Hex());
    EXPECT_EQ(r.status, c.want) << r.body;
    auto stored = jobs_->GetByID(Context(), job.id);
    ASSERT_OK(stored);
    // Looks at the store and not just at the answer: a refused delete must leave the job in place,
    // and an accepted one must remove it.
    EXPECT_EQ(stored->has_value(), c.want != 200);
    if (c.want == 409) {
      EXPECT_EQ(r.body, ErrorJSON(absl::StrCat("job has a run going (execution ", going->id.Hex(),
                                               "): stop it or wait for it to end")));
    }
    if (going) {
      // The history keeps the runs of a deleted job under its id.
      Reply kept = Do("GET", "/admin/scheduler/executions/" + going->id.Hex());
      EXPECT_EQ(kept.status, 200) << kept.body;
      // The history is reached through the execution's own id, so it does not need the job. The
      // run still names the job it belonged to.
      EXPECT_EQ(kept.Str("jobConfigId"), job.id.Hex());
    }
  }
  EXPECT_EQ(Do("DELETE", absl::StrCat("/admin/scheduler/jobs/", kID)).body,
            ErrorJSON("job not found"));
  EXPECT_EQ(Do("DELETE", "/admin/scheduler/jobs/nope").body, ErrorJSON("invalid id"));
}

TEST_F(RouterTest, AdminUserAndSystemConfigDeletes) {
  // The password is the account name with "-pw" added, which the login of "boss" below depends on.
  // The result is the new user's id as hexadecimal text.
  auto add_user = [&](const std::string& account, const std::string& role,
                      const std::string& status = "active") {
    model::AdminUser u;
    u.id = model::ObjectID::New();
    u.account = account;
    u.role = role;
    u.status = status;
    auto hash = ModelPasswordHash(account + "-pw");
    EXPECT_OK(hash);
    u.password_hash = hash.ok() ? *hash : "";
    auto lock = users_->Lock();
    users_->users.insert(users_->users.begin(), u);
    return u.id.Hex();
  };
  const std::string boss = add_user("boss", "super_admin");
  const std::string idle_boss = add_user("idle-boss", "super_admin", "disabled");
  const std::string viewer = add_user("viewer", "viewer");
  Reply login = Do("POST", "/admin/account/login", R"({"account":"boss","password":"boss-pw"})");
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string boss_token = login.Str("token");
  const std::vector<std::pair<std::string, std::string>> as_boss{
      {"Authorization", "Bearer " + boss_token}};

  struct Case {
    const char* name;
    std::string id;
    bool as_boss;  // else as the profile
    int want;
    std::string body;  // empty: {"success":true}
  };
  // The order matters, as the deletes take effect: "viewer" is gone by the time it is asked for
  // again. The profile may not delete "boss" either: "idle-boss" is disabled and does not count as
  // active, and the profile itself does not count as a remaining super admin.
  const Case cases[] = {
      {"oneself", boss, true, 409, ErrorJSON("you cannot delete your own account")},
      {"the last active super admin", boss, false, 409,
       ErrorJSON("the last active super admin cannot be deleted")},
      {"a disabled super admin", idle_boss, true, 200, ""},
      {"a viewer", viewer, true, 200, ""},
      {"one gone already", viewer, true, 404, ErrorJSON("admin user not found")},
      {"a malformed id", "nope", true, 400, ErrorJSON("invalid id")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Do("DELETE", "/admin/admin-users/" + c.id, "",
                 c.as_boss ? as_boss : std::vector<std::pair<std::string, std::string>>{});
    EXPECT_EQ(r.status, c.want) << r.body;
    EXPECT_EQ(r.body, c.body.empty() ? R"({"success":true})" : c.body);
  }
  // "boss" alone is left; the viewer and the disabled super admin have been deleted.
  EXPECT_EQ(users_->users.size(), 1u);

  // A second super admin: the first may go, and its tokens end with it.
  add_user("deputy", "super_admin");
  EXPECT_EQ(Do("DELETE", "/admin/admin-users/" + boss).status, 200);
  // The token has not run out, but its account no longer exists, so it is refused at once.
  EXPECT_EQ(Do("GET", "/admin/scheduler/jobs", "", as_boss).status, 401);

  Reply config =
      Do("POST", "/admin/system-configs", R"({"key":"k","title":"t","valueType":"string"})");
  ASSERT_EQ(config.status, 201);
  EXPECT_EQ(Do("DELETE", "/admin/system-configs/" + config.Str("id")).body, R"({"success":true})");
  EXPECT_TRUE(configs_->configs.empty());
  EXPECT_EQ(Do("DELETE", "/admin/system-configs/" + config.Str("id")).body,
            ErrorJSON("system config not found"));
}

TEST_F(RouterTest, DeletesNeedTheirRole) {
  model::AdminUser op;
  op.id = model::ObjectID::New();
  op.account = "v";
  op.role = "operator";
  op.status = "active";
  auto hash = ModelPasswordHash("v-pw");
  ASSERT_OK(hash);
  op.password_hash = *hash;
  users_->users.push_back(op);
  Reply login = Do("POST", "/admin/account/login", R"({"account":"v","password":"v-pw"})");
  ASSERT_EQ(login.status, 200) << login.body;
  const std::vector<std::pair<std::string, std::string>> as_operator{
      {"Authorization", "Bearer " + login.Str("token")}};
  const model::JobConfig job = AddJob("j", "ok");
  // No record has this id, yet the answer is 403 and not 404: the role is judged before anything
  // is looked up. The message names the route's pattern with ":id" and not the id that was sent.
  for (const std::string collection : {"admin-users", "system-configs"}) {
    SCOPED_TRACE(collection);
    Reply r = Do("DELETE", absl::StrCat("/admin/", collection, "/", kID), "", as_operator);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, ErrorJSON(absl::StrCat("forbidden: role operator may not DELETE /admin/",
                                             collection, "/:id")));
  }
  // An operator may delete jobs, so the limit belongs to the single route and not to the method.
  EXPECT_EQ(Do("DELETE", "/admin/scheduler/jobs/" + job.id.Hex(), "", as_operator).status, 200);
}

TEST_F(RouterTest, InstancesAnswerLivenessAndRunsGoing) {
  auto instances = std::make_shared<store::fakes::FakeInstanceStore>(log_);
  // Builds a record with a fixed start and heartbeat, so the expected answer can be written out in
  // full. Only workers have a zone; for the api it is empty.
  auto record = [](std::string id, std::string kind, std::string name, bool swept) {
    model::InstanceRecord r;
    r.id = std::move(id);
    r.kind = std::move(kind);
    r.name = std::move(name);
    r.host = "h";
    r.zone = r.kind == "worker" ? "UTC" : "";
    r.started_at = absl::FromUnixSeconds(1714550000);
    r.heartbeat_at = absl::FromUnixSeconds(1714550400);
    r.swept = swept;
    return r;
  };
  // Stored out of order, so that the sorted answer is the router's doing. The two "w1" records
  // share a name; the older one is marked swept and is expected as not live.
  instances->instances = {
      record("w2@b", "worker", "w2", false), record("api@a", "api", "api", false),
      record("w1@a", "worker", "w1", false), record("w1@old", "worker", "w1", true)};
  instances->instances[3].started_at = absl::FromUnixSeconds(1714540000);
  const model::JobConfig job = AddJob("busy", "ok");
  const model::JobExecution run = AddRunning(*execs_, job, "w1@a");
  // This instance is not swept, but the liveness check below reports its runner as gone. Its run
  // is still listed under it, so one can see what was left behind.
  const model::JobExecution left = AddRunning(*execs_, job, "w2@b");  // w2 has stopped
  deps_.instance_store = instances;
  deps_.runner_gone = [](const Context&, const std::string& runner) -> Result<bool> {
    return runner == "w2@b";
  };
  Rebuild();
  Reply r = Do("GET", "/admin/instances");
  ASSERT_EQ(r.status, 200) << r.body;
  auto instance = [](const std::string& id, const std::string& kind, const std::string& name,
                     const std::string& zone, const std::string& started, bool live,
                     const std::string& runs) {
    return absl::StrCat(
        absl::StrCat(R"({"id":")", id, R"(","kind":")", kind, R"(","name":")", name),
        absl::StrCat(R"(","host":"h","zone":")", zone, R"(","startedAt":")", started),
        R"(","lastHeartbeat":"2024-05-01T08:00:00Z","live":)", live ? "true" : "false",
        absl::StrCat(R"(,"runs":[)", runs, "]}"));
  };
  auto going = [&](const model::JobExecution& e) {
    return absl::StrCat(R"({"id":")", e.id.Hex(), R"(","jobConfigId":")", job.id.Hex(),
                        R"(","jobName":"busy","startedAt":"2024-05-01T08:00:00Z"})");
  };
  // By kind and name, a name's newest start first.
  EXPECT_EQ(
      r.body,
      absl::StrCat(
          R"({"list":[)", instance("api@a", "api", "api", "", "2024-05-01T07:53:20Z", true, ""),
          ",", instance("w1@a", "worker", "w1", "UTC", "2024-05-01T07:53:20Z", true, going(run)),
          ",", instance("w1@old", "worker", "w1", "UTC", "2024-05-01T05:06:40Z", false, ""), ",",
          instance("w2@b", "worker", "w2", "UTC", "2024-05-01T07:53:20Z", false, going(left)),
          "]}"));
  // The listing fails as a whole with the store's text.
  instances->FailOn("ListInstances", Error::New("registry down"));
  EXPECT_EQ(Do("GET", "/admin/instances").body, ErrorJSON("registry down"));
  deps_.instance_store = nullptr;
  Rebuild();
  // Having no instance store at all is told apart from a store that fails: 503 and not 500.
  EXPECT_EQ(Do("GET", "/admin/instances").status, 503);
}

// HEAD is a GET without its body, for every GET route and no other.
TEST_F(RouterTest, HeadAnswersEveryGetRouteWithoutABody) {
  const model::JobConfig job = AddJob("j", "ok");
  for (const std::string& path :
       {std::string("/admin/scheduler/jobs"), "/admin/scheduler/jobs/" + job.id.Hex(),
        std::string("/admin/dashboard/overview")}) {
    SCOPED_TRACE(path);
    Reply get = Do("GET", path);
    Reply head = Do("HEAD", path);
    EXPECT_EQ(head.status, get.status);
    EXPECT_EQ(head.headers.Get("Content-Type"), get.headers.Get("Content-Type"));
    EXPECT_EQ(head.body, "");
  }
  // HEAD passes the same token check as GET.
  EXPECT_EQ(Do("HEAD", "/admin/scheduler/jobs", "", {{"Authorization", ""}}).status, 401);
  EXPECT_EQ(Do("HEAD", "/admin/account/login").status, 404);
  // The redirect is also that of a GET, 301 and not the 307 of the other methods.
  EXPECT_EQ(Do("HEAD", "/admin/scheduler/jobs/").status, 301);
}

// An optional member given as null is as absent, in every request body; a required one given so
// is missing.
TEST_F(RouterTest, NullMembersAreAbsent) {
  // Answers compared without what differs between two creations.
  auto without_ids = [](const Reply& r) -> std::string {
    // Takes the answer apart, removes the members that differ between any two creations, and
    // writes the rest as text again. "account" and "key" are among them because each request gets
    // a different number in them.
    json::Value v = r.JSON();
    if (!v.is_object()) return r.body;
    json::Object o = v.as_object();
    for (const char* member : {"id", "createdAt", "updatedAt", "scheduleSince", "account", "key"}) {
      o.Erase(member);
    }
    auto text = json::Marshal(json::Value(std::move(o)));
    return text.ok() ? *text : text.error().message();
  };
  struct Case {
    std::string path;
    std::string with_nulls;
    std::string without;
  };
  // Each pair asks for the same record twice, once with every optional member as null and once
  // without them. Equal answers then show that null leaves the same defaults in place.
  const Case cases[] = {
      {"/admin/scheduler/jobs",
       R"({"name":"a","handlerKey":"ok","scheduleType":"manual","enabled":null,)"
       R"("scheduleValue":null,"defaultParams":null,"timeout":null,"overlap":null,)"
       R"("retries":null,"retryDelay":null,"catchUp":null,"alerts":null})",
       R"({"name":"a","handlerKey":"ok","scheduleType":"manual"})"},
      {"/admin/admin-users",
       R"({"account":"u%n","nickname":"n","status":null,"role":null,"remark":null,)"
       R"("password":null})",
       R"({"account":"u%n","nickname":"n"})"},
      {"/admin/system-configs",
       R"({"key":"k%n","title":"t","valueType":"string","value":null,"description":null,)"
       R"("enabled":null})",
       R"({"key":"k%n","title":"t","valueType":"string"})"},
  };
  int n = 0;
  // Gives each request the next number, so that two creations do not share an account or a key.
  // The counter also moves for the job bodies, which have no "%n": those take 1 and 2, the users
  // become u3 and u4, and the configs k5 and k6.
  auto numbered = [&](std::string body) {
    return absl::StrReplaceAll(body, {{"%n", std::to_string(++n)}});
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Reply nulls = Do("POST", c.path, numbered(c.with_nulls));
    Reply plain = Do("POST", c.path, numbered(c.without));
    ASSERT_EQ(nulls.status, 201) << nulls.body;
    ASSERT_EQ(plain.status, 201) << plain.body;
    EXPECT_EQ(without_ids(nulls), without_ids(plain));
  }
  const model::JobConfig job = AddJob("j", "ok", R"({"a":1})");
  EXPECT_EQ(
      Do("POST", "/admin/scheduler/jobs/" + job.id.Hex() + "/toggle", R"({"enabled":null})").status,
      200);
  // AddJob made the job enabled, so the false comes from the toggle: null switches off, as an
  // empty object does.
  EXPECT_FALSE(jobs_->GetByID(Context(), job.id)->value().enabled);
  Reply run = Do("POST", "/admin/scheduler/jobs/" + job.id.Hex() + "/run", R"({"async":null})");
  // 200 and not 202: an async given as null means a synchronous run, which is finished when the
  // answer comes.
  EXPECT_EQ(run.status, 200) << run.body;
  EXPECT_EQ(
      Do("POST", "/admin/scheduler/jobs",
         R"({"name":null,"handlerKey":"ok","scheduleType":"manual"})")
          .body,
      ErrorJSON("Key: 'upsertJobRequest.Name' Error:Field validation for 'Name' failed on the "
                "'required' tag"));
}

}  // namespace
}  // namespace sc::router

namespace sc::router {
namespace {

// An entry the trail does not take is logged and counted, and the change it was about stands;
// sign-ins refused before their password is checked leave no entry.
TEST_F(RouterTest, AuditFailuresNeverFailTheCall) {
  // Put in place after SetUp's login, so that login is not in the trail and the entries counted at
  // the end are this test's own.
  auto trail = std::make_shared<store::fakes::FakeAuditStore>(log_);
  deps_.audit_trail = trail;
  auto registry = std::make_shared<metrics::Registry>();
  deps_.metrics = std::make_shared<ApiMetrics>(registry);
  Rebuild();
  model::JobConfig job = AddJob("j", "ok");
  // The entry fails after the change it reports, so the toggle must still answer 200 and the job
  // must stay switched off.
  trail->FailOn("Append", Error::New("disk full"));
  Reply toggled =
      Do("POST", "/admin/scheduler/jobs/" + job.id.Hex() + "/toggle", R"({"enabled":false})");
  EXPECT_EQ(toggled.status, 200) << toggled.body;
  EXPECT_FALSE(jobs_->jobs.front().enabled);
  EXPECT_TRUE(absl::c_any_of(Lines(), [](const std::string& line) {
    return line.find("audit entry not written") != std::string::npos &&
           line.find("disk full") != std::string::npos;
  })) << absl::StrJoin(Lines(), "\n");
  // The counter carries the action as its label, so failed entries can be told apart by what they
  // were about.
  EXPECT_NE(
      registry->Expose().find(R"(scheduler_api_audit_write_failures_total{action="toggle"} 1)"),
      std::string::npos)
      << registry->Expose();

  trail->FailOn("Append", Error());
  // A body that cannot be read is refused before any password is compared, so it leaves no entry.
  // The wrong password that follows does leave one.
  EXPECT_EQ(Do("POST", "/admin/account/login", R"({"account":)").status, 400);
  EXPECT_EQ(Do("POST", "/admin/account/login", R"({"account":"admin","password":"no"})").status,
            401);
  auto lock = trail->Lock();
  // Just the failed sign-in. The toggle's entry was lost when Append failed and is not written
  // later, once the trail works again.
  ASSERT_EQ(trail->entries.size(), 1U);
  EXPECT_EQ(trail->entries[0].action, "sign-in-failed");
  EXPECT_EQ(trail->entries[0].account, "admin");
  EXPECT_EQ(trail->entries[0].client, "127.0.0.1");
}

}  // namespace
}  // namespace sc::router
