// The worker binary end to end against the test services, run in a fresh working directory.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "internal/store/mongo/global_config_store.h"
#include "internal/store/mongo/job_config_store.h"
#include "internal/store/mongo/job_execution_store.h"
#include "internal/testutil/hanging_job.h"
#include "internal/testutil/http.h"
#include "internal/testutil/testutil.h"
#include "pkg/errors/testing.h"

namespace sc {
namespace {

namespace fs = std::filesystem;

// Set during static initialization, so the path is ready before gtest runs the first test.
const std::string kWorker = testutil::BinaryPath("cmd/worker/worker");

// How long a test waits for a state the worker must reach; only a guard against a hung test.
constexpr absl::Duration kPatience = absl::Seconds(180);

// Waits until the health endpoint answers at all.
bool AwaitHealth(int port) {
  // Status 0 stands for no reply, so whatever HTTP status comes back, even a 404, ends the wait.
  // The capture by reference is fine because the lambda runs only within this call.
  return testutil::Eventually([&] { return testutil::Call(port, "GET", "/healthz").status != 0; },
                              kPatience);
}

// The error records of `output`; with `about`, only those whose message is one of them. A store
// call that times out on a busy machine logs an error of its own, so a test counts the errors it
// is about.
std::vector<std::string> ErrorLines(const std::string& output,
                                    const std::vector<std::string>& about = {}) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < output.size()) {
    size_t nl = output.find('\n', pos);
    // A last line without a newline still counts. The end of the output takes the newline's place,
    // pos then becomes size + 1 and the loop ends.
    if (nl == std::string::npos) nl = output.size();
    std::string line = output.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.find("level=ERROR") == std::string::npos) continue;
    // With an empty `about` the flag starts out true and the loop below has nothing to add, so
    // every ERROR line is kept.
    bool wanted = about.empty();
    for (const std::string& msg : about) {
      // The closing quote is part of the search, so a message must match in full: "sync job
      // configs failed" finds msg="sync job configs failed" but not a longer message that begins
      // the same way. It also means that a message logged without quotes is not found.
      wanted = wanted || line.find("msg=\"" + msg + "\"") != std::string::npos;
    }
    if (wanted) out.push_back(line);
  }
  return out;
}

// What goes wrong in starting, serving health and stopping, as opposed to a store call's failure.
const std::vector<std::string> kLifeErrors = {
    "scheduler worker mongo connect failed",          "sync job configs failed",
    "scheduler worker init scheduler failed",         "scheduler worker register jobs failed",
    "scheduler worker health server stopped",         "scheduler worker shutdown failed",
    "scheduler worker health server shutdown failed",
};

// Gives each test a worker configuration with its own health port, store handles on the configured
// databases, and an empty working directory. A test first plants jobs, files or raw records, then
// starts the binary with Env() and `dir`, because the worker reads its job files at start and
// finds its folders relative to the working directory. From then on the two sides meet only in the
// process output, the health port, the database and the files, so assertions poll those. Members
// are public because the case table of one test reaches them through a WorkerTest reference.
class WorkerTest : public ::testing::Test {
 public:
  void SetUp() override {
    service_cfg = testutil::ServiceConfig("worker");
    service_cfg.worker_http_port = testutil::FreePort();
    dbs = testutil::MustConnect(service_cfg);
    jobs = mongo::NewJobConfigStore(dbs.meta_db);
    execs = mongo::NewJobExecutionStore(dbs.meta_db);
    // The process ID and the test name keep test processes running side by side out of each
    // other's folders. Leftovers under the same name are removed before the folder is made anew.
    dir = fs::temp_directory_path() /
          absl::StrCat("worker-itest-", ::getpid(), "-",
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "job-config-list");
  }
  // Also called in the middle of a test, by StartFailuresEndWithStatusOne, so whatever SetUp makes
  // must be released here and SetUp must be able to follow.
  void TearDown() override {
    fs::remove_all(dir);
    mongo::Disconnect(dbs);
  }

  // Stores the schedule type and value as given, without checking them, so the start failure cases
  // can plant values such as "Interval" or "5" that the worker refuses only when it registers the
  // job.
  model::JobConfig AddJob(const std::string& name, const std::string& handler, bool enabled,
                          const std::string& type, const std::string& value) {
    model::JobConfig job = model::NewJobConfig(name, handler);
    job.enabled = enabled;
    job.schedule_type = type;
    job.schedule_value = value;
    // Shows up again as the params_snapshot of the sample job's executions, so the two texts must
    // change together.
    job.default_params = R"({"note":"from test"})";
    Error err = jobs->Create(ctx, job);
    EXPECT_OK(err) << err.message();
    return job;
  }
  void WriteConfigFile(const std::string& name, const std::string& text) {
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before a worker can be started.
    std::ofstream(dir / "job-config-list" / name) << text;
  }
  std::vector<model::JobExecution> ExecutionsOf(const model::ObjectID& job) {
    // A failed read marks the test as failed and yields an empty list. Within AwaitExecutions the
    // polling goes on after that, but the recorded failure stays.
    auto got = testutil::ExecutionsOfJob(dbs, job);
    EXPECT_OK(got);
    return got.ok() ? *got : std::vector<model::JobExecution>();
  }
  // Waits until `pred` holds for the executions of `job`.
  bool AwaitExecutions(const model::ObjectID& job,
                       const std::function<bool(const std::vector<model::JobExecution>&)>& pred) {
    return testutil::Eventually([&] { return pred(ExecutionsOf(job)); }, kPatience);
  }
  model::JobConfig Reload(const model::ObjectID& id) {
    auto got = jobs->GetByID(ctx, id);
    EXPECT_TRUE(got.ok() && got->has_value());
    // Falls back to a default JobConfig when the read failed or found nothing, so callers can look
    // at fields without a check. The expectation above has already failed the test by then.
    return got.ok() && got->has_value() ? **got : model::JobConfig{};
  }
  // Returns a fresh map, so a test can add variables such as EXECUTION_RETENTION without changing
  // what later calls return.
  std::map<std::string, std::string> Env() const { return testutil::EnvFor(service_cfg); }

  // True as soon as one run has left "running", whatever its outcome; an empty list gives false.
  // Other runs in the list may still be going, so callers that check outcomes skip those.
  static bool HasFinished(const std::vector<model::JobExecution>& execs) {
    for (const auto& e : execs) {
      if (e.status != "running") return true;
    }
    return false;
  }

  Context ctx;
  // Describes the worker's environment and the fixture's own connection alike, which is how both
  // come to use the same database.
  config::Config service_cfg;
  mongo::Databases dbs;
  std::shared_ptr<mongo::JobConfigStore> jobs;
  std::shared_ptr<mongo::JobExecutionStore> execs;
  fs::path dir;
};

// Covers in one worker run a job that succeeds, one whose handler is unknown, one without a
// schedule, one switched off and one that comes from a file.
TEST_F(WorkerTest, RunsEnabledJobsServesHealthAndStopsOnSigterm) {
  const model::JobConfig sample =
      AddJob("sample every second", "sample-handler", true, "interval", "1s");
  const model::JobConfig missing =
      AddJob("unknown handler", "no-such-handler", true, "interval", "1s");
  const model::JobConfig manual = AddJob("manual only", "sample-handler", true, "manual", "");
  const model::JobConfig disabled =
      AddJob("switched off", "sample-handler", false, "interval", "1s");
  // The text names no enabled state, and the job is expected to arrive disabled. defaultParams is
  // a JSON string that itself holds JSON, so {\"a\":1} in the file is stored as {"a":1}.
  WriteConfigFile("from-file.json", R"({"name":"From file","handlerKey":"file-synced",
      "scheduleType":"interval","scheduleValue":"1s","defaultParams":"{\"a\":1}"})");
  // Reading this as a job configuration would fail the start, so a normal start shows that the
  // file was passed over.
  WriteConfigFile("README.txt", "not a config");

  // Taken before the process exists, which makes it a lower bound for the times the worker writes.
  const absl::Time started = absl::Now();
  testutil::Process worker(kWorker, Env(), dir.string());
  ASSERT_TRUE(worker.WaitForOutput("scheduler worker starting", kPatience)) << worker.Output();
  const int port = static_cast<int>(service_cfg.worker_http_port);
  // The start record alone does not show that the port answers yet, so the probes wait for a first
  // reply.
  ASSERT_TRUE(AwaitHealth(port)) << worker.Output();

  // Paths must match exactly once the query is cut off: "/readyz?x=1" is answered with 200, while
  // "/healthz/" is a different path and gets 404. With this environment "/metrics" is an unknown
  // path as well.
  struct Probe {
    const char* target;
    int status;
    const char* body;
  } probes[] = {
      {"/healthz", 200, "ok"}, {"/readyz?x=1", 200, "ok"}, {"/", 404, ""},
      {"/healthz/", 404, ""},  {"/metrics", 404, ""},
  };
  for (const Probe& p : probes) {
    SCOPED_TRACE(p.target);
    const testutil::Reply reply = testutil::Call(port, "GET", p.target);
    ASSERT_NE(reply.status, 0) << "no answer";
    EXPECT_EQ(reply.status, p.status);
    EXPECT_EQ(reply.body, p.body);
  }

  // Each job is awaited by itself, since nothing fixes which of the two finishes a run first.
  ASSERT_TRUE(AwaitExecutions(sample.id, HasFinished)) << worker.Output();
  ASSERT_TRUE(AwaitExecutions(missing.id, HasFinished)) << worker.Output();

  // A successful scheduled run of the sample handler.
  for (const model::JobExecution& e : ExecutionsOf(sample.id)) {
    // The job is due every second, so a newer run may be under way while the finished ones are
    // checked.
    if (e.status == "running") continue;
    EXPECT_EQ(e.status, "success");
    EXPECT_EQ(e.trigger_type, "schedule");
    EXPECT_EQ(e.result_summary, "scheduled execution succeeded");
    EXPECT_EQ(e.error_message, "");
    EXPECT_EQ(e.params_snapshot, R"({"note":"from test"})");
    // The text carries the execution's own ID, so a log stored with the wrong run would be
    // noticed.
    EXPECT_EQ(e.log_text, absl::StrCat("sample handler executed: jobID=", sample.id.Hex(),
                                       " executionID=", e.id.Hex(), " triggerType=schedule"));
    EXPECT_EQ(e.log_file, "");
    // Both times are optional. The assertion has to come before the lines that dereference them.
    ASSERT_TRUE(e.started_at && e.finished_at);
    EXPECT_EQ(e.created_at, *e.started_at);
    EXPECT_GE(e.duration_ms, 0);
    EXPECT_GE(*e.started_at, started);
  }
  // Every run of an unregistered handler fails.
  for (const model::JobExecution& e : ExecutionsOf(missing.id)) {
    if (e.status == "running") continue;
    EXPECT_EQ(e.status, "failed");
    EXPECT_EQ(e.result_summary, "scheduled execution failed");
    // An unknown handler does not stop the worker from registering the job. It surfaces at each
    // run, as a failed execution with this text.
    EXPECT_EQ(e.error_message, "handler no-such-handler not found");
    EXPECT_EQ(e.log_text, "handler no-such-handler not found");
  }
  // The sample handler's log record reaches the worker's output.
  EXPECT_TRUE(worker.WaitForOutput(
      absl::StrCat("msg=\"sample handler executed\" jobID=", sample.id.Hex()), kPatience));

  EXPECT_TRUE(worker.SignalWhenHandled(SIGTERM));
  testutil::ProcessResult res = worker.Wait(kPatience);
  // Read after the process has ended, so the worker can have written nothing later. A next run
  // time written at moment t is at most t + 1s, hence at most this time plus one second.
  const absl::Time stopped = absl::Now();
  EXPECT_EQ(res.exit_code, 0) << res.output;
  EXPECT_TRUE(ErrorLines(res.output, kLifeErrors).empty()) << res.output;
  EXPECT_TRUE(absl::StrContains(
      res.output, absl::StrCat("level=INFO msg=\"scheduler worker starting\" db=",
                               service_cfg.scheduler_mongo_database, " healthAddr=:", port)))
      << res.output;
  EXPECT_TRUE(absl::StrContains(
      res.output, absl::StrCat("msg=\"scheduler worker health server starting\" addr=:", port)));
  EXPECT_TRUE(absl::StrContains(
      res.output,
      "msg=\"synced job config\" handlerKey=file-synced name=\"From file\" file=from-file.json"))
      << res.output;

  // Run state, next run times and the jobs that must not run.
  const model::JobConfig s = Reload(sample.id);
  EXPECT_EQ(s.last_status, "success");
  EXPECT_TRUE(s.last_run_at.has_value());
  ASSERT_TRUE(s.next_run_at.has_value());
  EXPECT_GE(*s.next_run_at, started);
  // Never more than one interval past the moment it was written.
  EXPECT_LE(*s.next_run_at, stopped + absl::Seconds(1));
  EXPECT_EQ(Reload(missing.id).last_status, "failed");
  const model::JobConfig m = Reload(manual.id);
  EXPECT_FALSE(m.next_run_at.has_value());
  // A missing next run time alone could also mean that the worker never touched the job. The newer
  // updated_at shows that the record was written.
  EXPECT_GT(m.updated_at, manual.updated_at) << "null was written as the next run time";
  EXPECT_TRUE(ExecutionsOf(manual.id).empty());
  EXPECT_TRUE(ExecutionsOf(disabled.id).empty());
  EXPECT_FALSE(Reload(disabled.id).next_run_at.has_value());

  // The file's job was synced, disabled, and never ran.
  auto all = jobs->List(ctx);
  ASSERT_OK(all);
  bool found = false;
  for (const auto& j : *all) {
    if (j.handler_key != "file-synced") continue;
    found = true;
    EXPECT_EQ(j.name, "From file");
    EXPECT_FALSE(j.enabled);
    EXPECT_EQ(j.last_status, "idle");
    EXPECT_EQ(j.default_params, R"({"a":1})");
    EXPECT_TRUE(ExecutionsOf(j.id).empty());
  }
  // Without this the loop above would pass even if the file's job had not been stored at all.
  EXPECT_TRUE(found);
}

// A scheduled run that reaches its job's time limit is cancelled and fails naming it; the
// worker's stop cancels the runs still going, which fail naming the stop.
TEST_F(WorkerTest, TimeLimitsAndTheStopCutRunsShort) {
  // Stores an enabled job, due every second, whose run hangs on the given storage. An empty
  // `timeout` leaves the run without a limit of its own.
  auto hanging = [&](const std::string& name, const std::string& timeout,
                     const testutil::StalledStorage& storage) {
    model::JobConfig job = model::NewJobConfig(name, "");
    job.enabled = true;
    job.schedule_type = "interval";
    job.schedule_value = "1s";
    job.timeout = timeout;
    EXPECT_OK(testutil::CreateHangingJob(dbs, storage, job));
    return job;
  };
  // Each job has its own storage, so the connection seen on one belongs to that job alone. Both
  // are declared before the worker and are therefore destroyed after it.
  testutil::StalledStorage bounded_storage, unbounded_storage;
  const model::JobConfig bounded = hanging("bounded", "1s", bounded_storage);
  const model::JobConfig unbounded = hanging("unbounded", "", unbounded_storage);
  testutil::Process worker(kWorker, Env(), dir.string());
  ASSERT_TRUE(worker.WaitForOutput("scheduler worker starting", kPatience)) << worker.Output();

  ASSERT_TRUE(AwaitExecutions(bounded.id, HasFinished)) << worker.Output();
  for (const model::JobExecution& e : ExecutionsOf(bounded.id)) {
    if (e.status == "running") continue;
    EXPECT_EQ(e.status, "failed");
    EXPECT_EQ(e.error_message, "run timed out after 1s");
    EXPECT_EQ(e.result_summary, "scheduled execution failed");
    ASSERT_TRUE(e.started_at && e.finished_at);
    // Guards against a limit that cuts in early: the stored times must lie at least the full
    // second apart.
    EXPECT_GE(*e.finished_at - *e.started_at, absl::Seconds(1));
  }
  // Without a limit the run waits on the storage service until the stop.
  ASSERT_TRUE(testutil::Eventually([&] { return unbounded_storage.dest.accepted(); }, kPatience));
  // The bounded job has already finished a run by now, so what still hangs here does so for want
  // of a limit, and it is in progress when the signal comes.
  EXPECT_FALSE(HasFinished(ExecutionsOf(unbounded.id)));

  EXPECT_TRUE(worker.SignalWhenHandled(SIGTERM));
  testutil::ProcessResult res = worker.Wait(kPatience);
  EXPECT_EQ(res.exit_code, 0) << res.output;
  EXPECT_TRUE(ErrorLines(res.output, kLifeErrors).empty()) << res.output;
  EXPECT_TRUE(unbounded_storage.dest.closedByPeer()) << "the handler saw the stop";
  const std::vector<model::JobExecution> stopped = ExecutionsOf(unbounded.id);
  ASSERT_FALSE(stopped.empty());
  // No record may be left at "running": the worker has to store the outcome of the runs it cancels
  // before it exits.
  for (const model::JobExecution& e : stopped) {
    EXPECT_EQ(e.status, "failed");
    EXPECT_EQ(e.error_message, "run stopped: the worker is shutting down");
    EXPECT_TRUE(e.finished_at.has_value());
  }
  EXPECT_EQ(Reload(unbounded.id).last_status, "failed");
}

// With APPLY_GLOBAL_CONFIG the worker goes by the global config's run limits: due runs beyond
// `maxConcurrentJobs` wait for a place instead of overlapping, and the runs of jobs without a
// timeout end at `defaultTimeoutSeconds`.
TEST_F(WorkerTest, AppliedGlobalConfigBoundsScheduledRuns) {
  model::GlobalConfig limits;
  limits.key = "scheduler";
  limits.config = R"({"maxConcurrentJobs": 1, "defaultTimeoutSeconds": 1})";
  // Must be stored before the worker starts, since the start output is checked for these limits.
  ASSERT_OK(mongo::NewGlobalConfigStore(dbs.meta_db)->Upsert(ctx, limits));
  testutil::StalledStorage first_storage, second_storage;
  std::vector<model::ObjectID> ids;
  // Spelling out std::pair in the first element fixes the type for the braced second one. The
  // storages go in as pointers, so the jobs use the two objects above and not copies.
  for (auto [name, storage] : {std::pair{"first", &first_storage}, {"second", &second_storage}}) {
    model::JobConfig job = model::NewJobConfig(name, "");
    job.enabled = true;
    job.schedule_type = "interval";
    job.schedule_value = "1s";
    ASSERT_OK(testutil::CreateHangingJob(dbs, *storage, job));
    ids.push_back(job.id);
  }
  std::map<std::string, std::string> env = Env();
  env["APPLY_GLOBAL_CONFIG"] = "true";
  testutil::Process worker(kWorker, env, dir.string());
  ASSERT_TRUE(worker.WaitForOutput("scheduler worker starting", kPatience)) << worker.Output();
  // The 1 comes from maxConcurrentJobs and the 1s from defaultTimeoutSeconds, so this shows that
  // both were read.
  EXPECT_NE(worker.Output().find("1 runs at once, 1s"), std::string::npos) << worker.Output();

  std::vector<model::JobExecution> all;
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        // Each poll reads the executions of both jobs afresh. Without the clear, runs seen in an
        // earlier poll would be counted again.
        all.clear();
        for (const model::ObjectID& id : ids) {
          for (model::JobExecution& e : ExecutionsOf(id)) {
            if (e.status != "running") all.push_back(std::move(e));
          }
        }
        // Three finished runs from two jobs mean that at least one job has run twice, and they
        // give two neighbouring pairs for the overlap check.
        return all.size() >= 3;
      },
      kPatience))
      << worker.Output();
  // Once sorted by start, comparing neighbours is enough: if each run starts no earlier than the
  // one before it finished, no two overlap. A run from 0s to 1s allows the next to start at
  // exactly 1s.
  std::sort(all.begin(), all.end(),
            [](const auto& a, const auto& b) { return *a.started_at < *b.started_at; });
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].status, "failed");
    EXPECT_EQ(all[i].error_message,
              "run timed out after 1s (the global config's defaultTimeoutSeconds)");
    if (i > 0) {
      EXPECT_GE(*all[i].started_at, *all[i - 1].finished_at) << "runs overlapped";
    }
  }
  EXPECT_TRUE(worker.SignalWhenHandled(SIGTERM));
  EXPECT_EQ(worker.Wait(kPatience).exit_code, 0);
}

TEST_F(WorkerTest, StartFailuresEndWithStatusOne) {
  struct Case {
    const char* name;
    // Takes the fixture as an argument and is called after the per-case SetUp, so what it plants
    // lands in that case's database and folder.
    std::function<void(WorkerTest&)> setup;
    std::string record;  // the error record's message
    std::string error;   // text the error attribute holds
  } cases[] = {
      {"schedule type in another case",
       [](WorkerTest& t) { t.AddJob("bad type", "sample-handler", true, "Interval", "1s"); },
       "scheduler worker register jobs failed", "unsupported schedule type Interval"},
      {"interval not a duration",
       [](WorkerTest& t) { t.AddJob("bad interval", "sample-handler", true, "interval", "5"); },
       "scheduler worker register jobs failed",
       R"(parse interval for bad interval: time: missing unit in duration \"5\")"},
      {"cron with seconds",
       [](WorkerTest& t) { t.AddJob("bad cron", "sample-handler", true, "cron", "0 * * * * *"); },
       "scheduler worker register jobs failed", "register cron job bad cron: "},
      {"config file with a mistyped member",
       [](WorkerTest& t) { t.WriteConfigFile("a.json", R"({"handlerKey":"k","name":5})"); },
       "sync job configs failed",
       "parse job-config-list/a.json: json: cannot unmarshal number into Go struct field "
       "configFile.name of type string"},
      {"config file without handler key",
       [](WorkerTest& t) { t.WriteConfigFile(".hidden.json", R"({"name":"x"})"); },
       "sync job configs failed", "job-config-list/.hidden.json: handlerKey is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh database and directory per case.
    TearDown();
    // gtest has already called SetUp before the first case, hence the TearDown first. The last
    // SetUp here is matched by gtest's own TearDown.
    SetUp();
    c.setup(*this);
    testutil::ProcessResult res = testutil::Run(kWorker, Env(), kPatience, dir.string());
    EXPECT_EQ(res.exit_code, 1) << res.output;
    const auto errors = ErrorLines(res.output, kLifeErrors);
    ASSERT_EQ(errors.size(), 1u) << res.output;
    // No closing quote follows c.error, so it only has to be the beginning of the attribute; the
    // cron case leaves the parser's wording open this way. Quotes inside the attribute are escaped
    // in the log, which is why the interval case expects \"5\".
    EXPECT_TRUE(absl::StrContains(errors[0], "msg=\"" + c.record + "\" error=\"" + c.error))
        << errors[0];
  }
}

TEST_F(WorkerTest, UnreachableDatabaseEndsWithStatusOne) {
  // Only the copy gets the unused port. service_cfg keeps the real one, on which the fixture is
  // connected.
  config::Config cfg = service_cfg;
  cfg.mongo_port = testutil::FreePort();
  testutil::ProcessResult res =
      testutil::Run(kWorker, testutil::EnvFor(cfg), kPatience, dir.string());
  EXPECT_EQ(res.exit_code, 1) << res.output;
  // No message filter here: the failed connection must be the only error of the whole run.
  const auto errors = ErrorLines(res.output);
  ASSERT_EQ(errors.size(), 1u) << res.output;
  EXPECT_TRUE(absl::StrContains(errors[0], "msg=\"scheduler worker mongo connect failed\" error="))
      << errors[0];
}

TEST_F(WorkerTest, BusyHealthPortIsLoggedAndJobsStillRun) {
  // Hold the port on every interface, as the health server wants it.
  int holder = ::socket(AF_INET6, SOCK_STREAM, 0);
  // Turning IPV6_V6ONLY off makes the IPv6 wildcard socket take the port for IPv4 too, so the
  // worker cannot get it through either family.
  int off = 0;
  ::setsockopt(holder, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  addr.sin6_port = htons(static_cast<uint16_t>(service_cfg.worker_http_port));
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);

  const model::JobConfig sample = AddJob("sample", "sample-handler", true, "interval", "1s");
  testutil::Process worker(kWorker, Env(), dir.string());
  ASSERT_TRUE(worker.WaitForOutput("scheduler worker health server stopped", kPatience))
      << worker.Output();
  ASSERT_TRUE(AwaitExecutions(sample.id, HasFinished)) << worker.Output();
  EXPECT_EQ(ExecutionsOf(sample.id).back().status, "success");

  EXPECT_TRUE(worker.SignalWhenHandled(SIGINT));
  // The holder is closed only after the worker has ended, so the port stays taken for the worker's
  // whole life.
  testutil::ProcessResult res = worker.Wait(kPatience);
  ::close(holder);
  EXPECT_EQ(res.exit_code, 0) << res.output;
  const auto errors = ErrorLines(res.output, kLifeErrors);
  // Exactly one record: the later shutdown must not report the health server, which is already
  // down, a second time.
  ASSERT_EQ(errors.size(), 1u) << res.output;
  EXPECT_TRUE(absl::StrContains(errors[0], "msg=\"scheduler worker health server stopped\""));
}

// With a retention, the worker deletes at start, in batches, exactly the executions created
// before the retention age and the full log files they name; nothing younger, and no other file.
TEST_F(WorkerTest, RetentionDeletesOldExecutionsAndTheirLogFiles) {
  const absl::Time now = absl::Now();
  const fs::path logs = dir / "logs" / "joblog";
  fs::create_directories(logs);
  std::ofstream(dir / "keep.log") << "not ours";
  // More old records than one batch holds; some name log files, one names a path outside.
  constexpr int kOld = 1234;
  // Owns the encoded documents. `list` below holds bare pointers into them, so this vector must
  // live until InsertMany returns.
  std::vector<mongo::BsonPtr> docs;
  std::vector<model::ObjectID> old_ids, young_ids;
  // Gives the record an ID of its own. The ID the caller makes serves only as a file name, so
  // record and file are tied by the log_file field alone.
  auto add = [&](absl::Time created, const std::string& log_file) {
    model::JobExecution e;
    e.id = model::ObjectID::New();
    e.job_config_id = model::ObjectID::New();
    e.trigger_type = "schedule";
    e.status = "success";
    e.created_at = created;
    e.log_file = log_file;
    if (!log_file.empty() && log_file.find('/') == std::string::npos) {
      // Written just now, so the file is young by its own age even when its record is old. Its
      // removal must therefore come from the record that names it.
      std::ofstream(logs / log_file) << "full log";
    }
    docs.push_back(mongo::EncodeJobExecution(e));
    return e.id;
  };
  for (int i = 0; i < kOld; ++i) {
    // True for 0, 100 and so on up to 1200, which gives 13 files for the old records.
    const bool with_file = i % 100 == 0;
    model::ObjectID id = model::ObjectID::New();
    // Ages run from 48 hours down to about 20 minutes less (1233 seconds), all far beyond the
    // 24-hour retention. From logs/joblog, "../../keep.log" leads to the keep.log in the working
    // directory.
    old_ids.push_back(add(now - absl::Hours(48) + absl::Seconds(i),
                          with_file ? id.Hex() + ".log" : (i == 1 ? "../../keep.log" : "")));
  }
  for (int i = 0; i < 3; ++i) {
    model::ObjectID id = model::ObjectID::New();
    young_ids.push_back(add(now - absl::Hours(1), id.Hex() + ".log"));
  }
  std::vector<const bson_t*> list;
  for (const auto& d : docs) list.push_back(d.get());
  ASSERT_OK(dbs.meta_db.collection("job_executions").InsertMany(ctx, list));
  const size_t files_before = std::distance(fs::directory_iterator(logs), fs::directory_iterator());
  ASSERT_EQ(files_before, 13u + 3u);

  auto env = Env();
  env["EXECUTION_RETENTION"] = "24h";
  testutil::Process worker(kWorker, env, dir.string());
  // The count is the total over all batches. Waiting for it also ensures that the deletion is over
  // before the store and the folder are read.
  ASSERT_TRUE(worker.WaitForOutput("msg=\"old executions deleted\" count=1234", kPatience))
      << worker.Output();
  auto left = execs->List(ctx);
  ASSERT_OK(left);
  std::vector<model::ObjectID> left_ids;
  for (const auto& e : *left) left_ids.push_back(e.id);
  // Both lists are sorted because the order in which the store returns the records does not matter
  // here.
  std::sort(left_ids.begin(), left_ids.end());
  std::sort(young_ids.begin(), young_ids.end());
  EXPECT_EQ(left_ids, young_ids);
  // The young records' files stay; the old ones' are gone; the file outside is untouched.
  EXPECT_EQ(std::distance(fs::directory_iterator(logs), fs::directory_iterator()), 3);
  EXPECT_TRUE(fs::exists(dir / "keep.log"));
  EXPECT_TRUE(worker.SignalWhenHandled(SIGTERM));
  EXPECT_EQ(worker.Wait(kPatience).exit_code, 0);
}

// A run that outlives the retention keeps its record: only finished executions are deleted, so
// the outcome of a long run still has a record to land in.
TEST_F(WorkerTest, RetentionKeepsExecutionsStillRunning) {
  const absl::Time old = absl::Now() - absl::Hours(48);
  std::map<std::string, model::ObjectID> ids;
  std::vector<mongo::BsonPtr> docs;
  // The three records have the same age and differ in status, so the status alone decides which of
  // them stays.
  for (const char* status : {"running", "success", "failed"}) {
    model::JobExecution e;
    e.id = model::ObjectID::New();
    e.job_config_id = model::ObjectID::New();
    e.trigger_type = "schedule";
    e.status = status;
    e.started_at = old;
    e.created_at = old;
    ids[status] = e.id;
    docs.push_back(mongo::EncodeJobExecution(e));
  }
  std::vector<const bson_t*> list;
  for (const auto& d : docs) list.push_back(d.get());
  ASSERT_OK(dbs.meta_db.collection("job_executions").InsertMany(ctx, list));

  auto env = Env();
  env["EXECUTION_RETENTION"] = "24h";
  testutil::Process worker(kWorker, env, dir.string());
  ASSERT_TRUE(worker.WaitForOutput("msg=\"old executions deleted\"", kPatience)) << worker.Output();
  auto left = execs->List(ctx);
  ASSERT_OK(left);
  ASSERT_EQ(left->size(), 1u) << worker.Output();
  EXPECT_EQ(left->front().id, ids["running"]);
  EXPECT_EQ(left->front().status, "running");
  EXPECT_TRUE(worker.SignalWhenHandled(SIGTERM));
  EXPECT_EQ(worker.Wait(kPatience).exit_code, 0);
}

// The worker prunes its log folder by the files' age as well: a full log that no record names
// (its record deleted by other means) goes when it is old; young files and files of other names
// stay.
TEST_F(WorkerTest, RetentionPrunesOldLogFilesNoRecordNames) {
  const fs::path logs = dir / "logs" / "joblog";
  fs::create_directories(logs);
  // File times have their own clock in the standard library, so the ages are counted from that
  // clock and not from absl::Now.
  const auto now = fs::file_time_type::clock::now();
  const std::string old_log = model::ObjectID::New().Hex() + ".log";
  const std::string young_log = model::ObjectID::New().Hex() + ".log";
  for (const std::string& name : {old_log, young_log, std::string("notes.txt")}) {
    std::ofstream(logs / name) << "line\n";
    // Set after the stream above has closed, since writing the file would renew its time.
    // notes.txt is made as old as the old log, so only its name can save it, and the expected
    // count is 1.
    fs::last_write_time(logs / name,
                        now - (name == young_log ? std::chrono::hours(1) : std::chrono::hours(48)));
  }
  auto env = Env();
  env["EXECUTION_RETENTION"] = "24h";
  testutil::Process worker(kWorker, env, dir.string());
  ASSERT_TRUE(worker.WaitForOutput("msg=\"old log files deleted\" count=1", kPatience))
      << worker.Output();
  EXPECT_FALSE(fs::exists(logs / old_log));
  EXPECT_TRUE(fs::exists(logs / young_log));
  EXPECT_TRUE(fs::exists(logs / "notes.txt"));
  EXPECT_TRUE(worker.SignalWhenHandled(SIGTERM));
  EXPECT_EQ(worker.Wait(kPatience).exit_code, 0);
}

// A CRON_TIMEZONE that is not a zone name ends the start before anything else, naming it; so
// does a text that would point the zone loader outside the zone files.
TEST_F(WorkerTest, UnknownCronTimezoneEndsTheStart) {
  for (const char* name : {"Mars/Olympus_Mons", "../../../etc/passwd"}) {
    SCOPED_TRACE(name);
    auto env = Env();
    env["CRON_TIMEZONE"] = name;
    testutil::ProcessResult res = testutil::Run(kWorker, env, kPatience, dir.string());
    EXPECT_EQ(res.exit_code, 1) << res.output;
    const auto errors = ErrorLines(res.output, {"cron timezone not usable"});
    ASSERT_EQ(errors.size(), 1u) << res.output;
    EXPECT_TRUE(absl::StrContains(errors[0], name)) << errors[0];
    // The start record must be absent: the zone is checked before the worker gets that far.
    EXPECT_FALSE(absl::StrContains(res.output, "scheduler worker starting")) << res.output;
  }
}

// A retention that cannot be read keeps everything and says so.
TEST_F(WorkerTest, UnreadableRetentionKeepsEverything) {
  auto env = Env();
  env["EXECUTION_RETENTION"] = "a month";
  testutil::Process worker(kWorker, env, dir.string());
  // Unlike an unknown time zone, this does not end the start. The worker goes on running and exits
  // with 0 on the signal.
  ASSERT_TRUE(
      worker.WaitForOutput("execution retention not usable, keeping every record", kPatience))
      << worker.Output();
  EXPECT_TRUE(worker.SignalWhenHandled(SIGTERM));
  EXPECT_EQ(worker.Wait(kPatience).exit_code, 0);
}

// Having nothing to run is not an error: with no stored jobs and an empty configuration folder the
// worker still serves health and waits for a signal.
TEST_F(WorkerTest, NoJobsStartsServesAndStopsOnSigint) {
  testutil::Process worker(kWorker, Env(), dir.string());
  ASSERT_TRUE(worker.WaitForOutput("scheduler worker starting", kPatience)) << worker.Output();
  ASSERT_TRUE(AwaitHealth(static_cast<int>(service_cfg.worker_http_port)));
  EXPECT_TRUE(worker.SignalWhenHandled(SIGINT));
  testutil::ProcessResult res = worker.Wait(kPatience);
  EXPECT_EQ(res.exit_code, 0) << res.output;
  EXPECT_TRUE(ErrorLines(res.output, kLifeErrors).empty()) << res.output;
  EXPECT_TRUE(
      absl::StrContains(res.output, "msg=\"no job config files found\" dir=job-config-list"))
      << res.output;
}

}  // namespace
}  // namespace sc
