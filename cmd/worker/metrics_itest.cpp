// GET /metrics on the worker's health port and on the api's port (METRICS_ENABLED=true), read
// back by Debian's Prometheus client library; without the setting both answer 404.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "absl/strings/str_cat.h"
#include "internal/store/mongo/job_config_store.h"
#include "internal/store/mongo/job_execution_store.h"
#include "internal/testutil/http.h"
#include "pkg/errors/testing.h"

namespace sc {
namespace {

using testutil::Eventually;

// The samples of an exposition as the reference parser reads them, one per line:
// "<sample name> <labels as sorted key=value pairs> <value>"; a failed parse fails the test.
std::string Parse(const std::string& exposition) {
  // The process id keeps test processes that share the temporary directory off each other's files.
  // Calls within one process reuse the same three names, which works because each call removes
  // them before it returns.
  const std::string base = absl::StrCat(::testing::TempDir(), "/exposition-", ::getpid());
  // The unnamed stream is destroyed at the end of the statement, so the text is flushed and closed
  // before Python opens it. The script below relies on the same.
  std::ofstream(base + ".txt") << exposition;
  std::ofstream(base + ".py")
      << "import sys\n"
         "from prometheus_client.parser import text_string_to_metric_families\n"
         "for f in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
         "    for s in f.samples:\n"
         "        labels = ','.join(k + '=' + v for k, v in sorted(s.labels.items()))\n"
         "        print(s.name, labels, float(s.value))\n";
  // Standard error goes into the .out file too, so a parser traceback becomes part of the text
  // read back and shows up in the failure message.
  const std::string cmd =
      absl::StrCat("/usr/bin/python3 ", base, ".py ", base, ".txt > ", base, ".out 2>&1");
  const int rc = std::system(cmd.c_str());
  std::ifstream in(base + ".out");
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // EXPECT, not ASSERT: a fatal assertion cannot be used in a function that returns a value, and
  // the files below still have to be removed.
  EXPECT_EQ(rc, 0) << out;
  for (const char* ext : {".txt", ".py", ".out"}) std::remove((base + ext).c_str());
  return out;
}

// The value of the parsed sample `name` whose labels include every one of `labels`; -1 when
// there is none.
double Sample(const std::string& parsed, const std::string& name,
              const std::vector<std::string>& labels = {}) {
  size_t pos = 0;
  while (pos < parsed.size()) {
    size_t nl = parsed.find('\n', pos);
    if (nl == std::string::npos) nl = parsed.size();
    const std::string line = parsed.substr(pos, nl - pos);
    pos = nl + 1;
    // The appended space makes the whole name match, so a longer name with the same beginning is
    // skipped. A sample without labels still passes, as its line has two spaces between name and
    // value.
    if (line.rfind(name + " ", 0) != 0) continue;
    bool all = true;
    // Labels are matched as plain substrings of the line, so a value that is a prefix of another
    // needs the comma that follows it. "route=/admin/scheduler/jobs" alone would also match
    // "route=/admin/scheduler/jobs/:id".
    for (const std::string& l : labels) all = all && line.find(l) != std::string::npos;
    // Label values may hold spaces, so the number is taken after the last one: "x_total job=a
    // b,status=success 2.0" gives 2. The first matching line wins; nothing is summed over series.
    if (all) return std::atof(line.substr(line.rfind(' ') + 1).c_str());
  }
  // No counter or count is negative, so a check for 0 or for ">= 0" also proves that the sample is
  // present.
  return -1;
}

// Worker checks are mostly lower bounds, since the job goes on running every second during the
// scrape. The api's counts are exact, because this test alone sends its requests.
TEST(MetricsTest, WorkerAndApiExposeCountsAndTimings) {
  config::Config cfg = testutil::ServiceConfig("metrics");
  cfg.worker_http_port = testutil::FreePort();
  mongo::Databases dbs = testutil::MustConnect(cfg);
  auto jobs = mongo::NewJobConfigStore(dbs.meta_db);
  auto execs = mongo::NewJobExecutionStore(dbs.meta_db);
  const Context ctx;
  // The name holds quotes and a backslash, which the exposition format must escape; the parsed
  // label below has to give back exactly metered "job"\x.
  model::JobConfig job = model::NewJobConfig("metered \"job\"\\x", "sample-handler");
  job.enabled = true;
  job.schedule_type = "interval";
  job.schedule_value = "1s";
  // A marker value in the job's parameters, searched for in the scraped text below to show that
  // parameters do not leak into the metrics.
  job.default_params = R"({"sourceSecretKey":"never-shown"})";
  ASSERT_OK(jobs->Create(ctx, job));

  testutil::WorkDir dir("metrics-worker");
  auto env = testutil::EnvFor(cfg);
  env["METRICS_ENABLED"] = "true";
  testutil::Process worker(testutil::BinaryPath("cmd/worker/worker"), env, dir.path());
  ASSERT_TRUE(worker.WaitForOutput("scheduler worker jobs registered", absl::Seconds(180)));
  const int port = static_cast<int>(cfg.worker_http_port);
  ASSERT_TRUE(Eventually([&] {
    auto list = execs->List(ctx);
    // Counted afresh on every poll, as the list returns the earlier runs again.
    int done = 0;
    if (list.ok()) {
      for (const auto& e : *list) done += e.status == "success";
    }
    return done >= 2;
  }));
  testutil::Reply r = testutil::Call(port, "GET", "/metrics");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(r.body.find("never-shown"), std::string::npos);
  std::string parsed = Parse(r.body);
  const std::string id = "job_id=" + job.id.Hex();
  EXPECT_GE(Sample(parsed, "scheduler_worker_runs_started_total", {id}), 2) << parsed;
  EXPECT_GE(Sample(parsed, "scheduler_worker_runs_finished_total",
                   {id, "job=metered \"job\"\\x", "status=success"}),
            2)
      << parsed;
  EXPECT_GE(Sample(parsed, "scheduler_worker_run_duration_seconds_count", {id}), 2) << parsed;
  // The +Inf bucket takes in every observation, so this holds however late the runs started.
  EXPECT_GE(Sample(parsed, "scheduler_worker_run_start_lateness_seconds_bucket", {"le=+Inf"}), 2);
  EXPECT_GE(Sample(parsed, "scheduler_worker_runs_in_progress"), 0);
  EXPECT_EQ(Sample(parsed, "scheduler_worker_claims_lost_total"), 0);
  EXPECT_EQ(testutil::Call(port, "GET", "/healthz").body, "ok");

  testutil::ApiProgram api(cfg, {{"METRICS_ENABLED", "true"}});
  // Ready() signs in once, which is the single login counted below. Its OPTIONS probes match none
  // of the label sets checked.
  ASSERT_TRUE(api.Ready()) << api.proc().Output();
  ASSERT_EQ(api.Auth("GET", "/admin/scheduler/jobs/" + job.id.Hex()).status, 200);
  ASSERT_EQ(api.Auth("GET", "/admin/scheduler/jobs/" + job.id.Hex()).status, 200);
  testutil::Reply run = api.Auth("POST", "/admin/scheduler/jobs/" + job.id.Hex() + "/run");
  ASSERT_EQ(run.status, 200) << run.body;
  // Sent without the token, to produce the one 401 sample on the list route.
  ASSERT_EQ(testutil::Call(api.port(), "GET", "/admin/scheduler/jobs").status, 401);
  // No token needed. The api counts a request once its answer is on its way, so a scrape right
  // after the answers may come before their counts: wait until each of them is in.
  const auto counted = [](const std::string& p) {
    // A sample not there yet reads as -1 and fails its bound, so the wait goes on until every kind
    // of request has been counted.
    return Sample(p, "scheduler_api_requests_total",
                  {"method=GET", "route=/admin/scheduler/jobs/:id", "status=200"}) >= 2 &&
           Sample(p, "scheduler_api_requests_total",
                  {"route=/admin/account/login", "status=200"}) >= 1 &&
           Sample(p, "scheduler_api_requests_total",
                  {"method=GET", "route=/admin/scheduler/jobs,", "status=401"}) >= 1 &&
           Sample(p, "scheduler_api_request_duration_seconds_count",
                  {"method=POST", "route=/admin/scheduler/jobs/:id/run"}) >= 1 &&
           Sample(p, "scheduler_api_manual_runs_total", {"status=success"}) >= 1;
  };
  ASSERT_TRUE(Eventually([&] {
    r = testutil::Call(api.port(), "GET", "/metrics");
    // The status is tested first so that an error body never reaches Parse, whose failed
    // expectation would fail the test even if a later poll succeeded.
    return r.status == 200 && counted(Parse(r.body));
  })) << r.body;
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(r.body.find(job.id.Hex()), std::string::npos) << "route patterns, never paths";
  parsed = Parse(r.body);
  // The wait accepted "at least"; these checks demand equality on the same scrape, so a request
  // counted twice fails here instead of passing unnoticed.
  EXPECT_EQ(Sample(parsed, "scheduler_api_requests_total",
                   {"method=GET", "route=/admin/scheduler/jobs/:id", "status=200"}),
            2)
      << parsed;
  EXPECT_EQ(
      Sample(parsed, "scheduler_api_requests_total", {"route=/admin/account/login", "status=200"}),
      1);
  // The comma ends the route value, as "status" sorts next after "route"; it keeps the /:id routes
  // out.
  EXPECT_EQ(Sample(parsed, "scheduler_api_requests_total",
                   {"method=GET", "route=/admin/scheduler/jobs,", "status=401"}),
            1);
  EXPECT_EQ(Sample(parsed, "scheduler_api_request_duration_seconds_count",
                   {"method=POST", "route=/admin/scheduler/jobs/:id/run"}),
            1);
  EXPECT_EQ(Sample(parsed, "scheduler_api_manual_runs_total", {"status=success"}), 1);

  EXPECT_TRUE(worker.SignalWhenHandled(SIGTERM));
  EXPECT_EQ(worker.Wait(absl::Seconds(180)).exit_code, 0);
  mongo::Disconnect(dbs);
}

TEST(MetricsTest, WithoutTheSettingThereIsNoMetricsPath) {
  config::Config cfg = testutil::ServiceConfig("nometrics");
  cfg.worker_http_port = testutil::FreePort();
  testutil::WorkDir dir("nometrics-worker");
  // METRICS_ENABLED is not added to this environment, nor to the api's below.
  testutil::Process worker(testutil::BinaryPath("cmd/worker/worker"), testutil::EnvFor(cfg),
                           dir.path());
  ASSERT_TRUE(worker.WaitForOutput("scheduler worker jobs registered", absl::Seconds(180)));
  const int port = static_cast<int>(cfg.worker_http_port);
  // Once /healthz answers 200 the server is known to be up, so the 404 that follows speaks for the
  // path alone.
  ASSERT_TRUE(Eventually([&] { return testutil::Call(port, "GET", "/healthz").status == 200; }));
  EXPECT_EQ(testutil::Call(port, "GET", "/metrics").status, 404);
  testutil::ApiProgram api(cfg);
  ASSERT_TRUE(api.Ready()) << api.proc().Output();
  testutil::Reply r = testutil::Call(api.port(), "GET", "/metrics");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found");
  EXPECT_TRUE(worker.SignalWhenHandled(SIGTERM));
  EXPECT_EQ(worker.Wait(absl::Seconds(180)).exit_code, 0);
}

}  // namespace
}  // namespace sc
