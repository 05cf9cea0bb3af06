/*
 * Checks the metrics registry from the outside: tests register counters, gauges and histograms,
 * update their series, then compare the whole text from Expose with a literal, so order, spacing
 * and escaping are all pinned. Others cover the value and escape helpers, registrations that must
 * be refused, and updates racing with exposition. The last one writes the text to a file and lets
 * a Python parser read it, so the format is also judged by code outside this program. No registry
 * is shared between tests.
 */
#include "pkg/metrics/metrics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "pkg/errors/testing.h"

namespace sc::metrics {
namespace {

// The lines of the exposition format's own examples, built through the registry: sample lines
// with labels, escaping in label values, a minimal line, an infinite value and a histogram.
TEST(ExposeTest, ReproducesThePublishedExamples) {
  Registry r;
  auto requests =
      r.NewCounter("http_requests_total", "The total number of HTTP requests.", {"method", "code"})
          .value();
  // Label values are positional and follow the names given at registration: "post" is the method
  // and "200" the code.
  requests->Inc({"post", "200"}, 1027);
  requests->Inc({"post", "400"}, 3);
  auto access = r.NewGauge("msdos_file_access_time_seconds", "", {"path", "error"}).value();
  // In memory the path has single backslashes and the error holds a real newline and quotes; the
  // expected text below shows each of them escaped.
  access->Set({"C:\\DIR\\FILE.TXT", "Cannot find file:\n\"FILE.TXT\""}, 1.458255915e9);
  auto minimal = r.NewGauge("metric_without_timestamp_and_labels", "").value();
  minimal->Set({}, 12.47);
  auto weird = r.NewGauge("something_weird", "", {"problem"}).value();
  weird->Set({"division by zero"}, std::numeric_limits<double>::infinity());
  // The observations are exact binary fractions, so their sum prints as exactly 43.953125. Buckets
  // are cumulative: nothing falls in (0.05, 0.1], so le="0.1" repeats the 2, and le="+Inf" equals
  // the count of 6.
  auto hist = r.NewHistogram("http_request_duration_seconds",
                             "A histogram of the request duration.", {}, {0.05, 0.1, 0.2, 0.5, 1})
                  .value();
  // 2 at most 0.05, 1 in (0.1, 0.2], 1 in (0.5, 1], 2 above 1.
  for (double v : {0.03125, 0.046875, 0.125, 0.75, 3.0, 40.0}) hist->Observe({}, v);

  // Families appear in registration order, not by name, and an empty help text still yields a HELP
  // line that ends in a space.
  EXPECT_EQ(r.Expose(),
            "# HELP http_requests_total The total number of HTTP requests.\n"
            "# TYPE http_requests_total counter\n"
            "http_requests_total{method=\"post\",code=\"200\"} 1027\n"
            "http_requests_total{method=\"post\",code=\"400\"} 3\n"
            "# HELP msdos_file_access_time_seconds \n"
            "# TYPE msdos_file_access_time_seconds gauge\n"
            "msdos_file_access_time_seconds{path=\"C:\\\\DIR\\\\FILE.TXT\","
            "error=\"Cannot find file:\\n\\\"FILE.TXT\\\"\"} 1458255915\n"
            "# HELP metric_without_timestamp_and_labels \n"
            "# TYPE metric_without_timestamp_and_labels gauge\n"
            "metric_without_timestamp_and_labels 12.47\n"
            "# HELP something_weird \n"
            "# TYPE something_weird gauge\n"
            "something_weird{problem=\"division by zero\"} +Inf\n"
            "# HELP http_request_duration_seconds A histogram of the request duration.\n"
            "# TYPE http_request_duration_seconds histogram\n"
            "http_request_duration_seconds_bucket{le=\"0.05\"} 2\n"
            "http_request_duration_seconds_bucket{le=\"0.1\"} 2\n"
            "http_request_duration_seconds_bucket{le=\"0.2\"} 3\n"
            "http_request_duration_seconds_bucket{le=\"0.5\"} 3\n"
            "http_request_duration_seconds_bucket{le=\"1\"} 4\n"
            "http_request_duration_seconds_bucket{le=\"+Inf\"} 6\n"
            "http_request_duration_seconds_sum 43.953125\n"
            "http_request_duration_seconds_count 6\n");
}

TEST(ExposeTest, ValuesAndEscapes) {
  // Covers the switch to exponent form for very large and very small values, and the spellings of
  // the values that are not finite.
  struct Case {
    double v;
    const char* want;
  } values[] = {
      {0, "0"},
      {3, "3"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1e21, "1e+21"},
      {1.5e-7, "1.5e-07"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : values) {
    SCOPED_TRACE(c.want);
    // Comparing text also works for NaN, which would be unequal to itself as a double.
    EXPECT_EQ(FormatValue(c.v), c.want);
  }
  // Label values escape backslash, quote and newline, while a tab passes through unchanged. Help
  // text differs in one point: its quotes stay bare.
  EXPECT_EQ(EscapeLabelValue("a\\b\"c\nd\te"), "a\\\\b\\\"c\\nd\te");
  EXPECT_EQ(EscapeHelp("a\\b\"c\nd"), "a\\\\b\"c\\nd");
}

TEST(ExposeTest, SeriesComeAndStayInOrder) {
  Registry r;
  auto runs = r.NewCounter("runs_total", "Runs.", {"job"}).value();
  auto idle = r.NewCounter("idle_total", "Nothing yet.").value();
  auto hist = r.NewHistogram("wait_seconds", "Waits.", {"job"}, {1}).value();
  // A labelled family says what it is before its first series; an unlabelled one reads 0.
  EXPECT_EQ(r.Expose(),
            "# HELP runs_total Runs.\n# TYPE runs_total counter\n"
            "# HELP idle_total Nothing yet.\n# TYPE idle_total counter\nidle_total 0\n"
            "# HELP wait_seconds Waits.\n# TYPE wait_seconds histogram\n");
  // "b" is updated before "a", yet "a" is printed first below: series are sorted by label value
  // within a family, while families keep their registration order.
  runs->Inc({"b"});
  runs->Inc({"a"}, 2);
  runs->Inc({"a"}, -5);       // ignored: counters only go up
  runs->Inc({"c", "extra"});  // the extra value is dropped
  // 0.5 lies under the single bound 1, so both the le="1" and the le="+Inf" bucket read 1.
  hist->Observe({"x"}, 0.5);
  EXPECT_EQ(runs->Value({"a"}), 2);
  EXPECT_EQ(hist->Count({"x"}), 1u);
  EXPECT_EQ(r.Expose(),
            "# HELP runs_total Runs.\n# TYPE runs_total counter\n"
            "runs_total{job=\"a\"} 2\nruns_total{job=\"b\"} 1\nruns_total{job=\"c\"} 1\n"
            "# HELP idle_total Nothing yet.\n# TYPE idle_total counter\nidle_total 0\n"
            "# HELP wait_seconds Waits.\n# TYPE wait_seconds histogram\n"
            "wait_seconds_bucket{job=\"x\",le=\"1\"} 1\n"
            "wait_seconds_bucket{job=\"x\",le=\"+Inf\"} 1\n"
            "wait_seconds_sum{job=\"x\"} 0.5\nwait_seconds_count{job=\"x\"} 1\n");
}

TEST(RegistryTest, RefusesWhatTheFormatCannotCarry) {
  Registry r;
  // Takes the name that a later row tries to register again.
  ASSERT_OK(r.NewCounter("ok_total", ""));
  // "fine" is a valid metric name, so the rows using it aim at the label list: a reserved prefix,
  // a space, a duplicate, and "le", which a histogram needs for its own bucket label.
  struct Case {
    const char* name;
    std::vector<std::string> labels;
    bool histogram;
  } cases[] = {
      {"", {}, false},
      {"9lives", {}, false},
      {"has-dash", {}, false},
      {"ok_total", {}, false},  // taken
      {"fine", {"__reserved"}, false},
      {"fine", {"a b"}, false},
      {"fine", {"x", "x"}, false},
      {"fine", {"le"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.histogram) {
      EXPECT_FALSE(r.NewHistogram(c.name, "", c.labels, {1}).ok());
    } else {
      EXPECT_FALSE(r.NewCounter(c.name, "", c.labels).ok());
    }
  }
  // Bounds must ascend.
  EXPECT_FALSE(r.NewHistogram("h", "", {}, {2, 1}).ok());
  // An infinite bound is refused too; the exposition adds the +Inf bucket by itself, as the
  // expected texts above show.
  EXPECT_FALSE(r.NewHistogram("h", "", {}, {1, std::numeric_limits<double>::infinity()}).ok());
  EXPECT_OK(r.NewGauge("ns:sub_name", "", {"le"}));  // "le" is only kept for histograms
}

// Four threads make 1000 updates each. Threads 0 and 2 share the "even" series, 1 and 3 the "odd"
// one, and all share one histogram series, so a lost update would show in the totals.
TEST(RegistryTest, ConcurrentUpdatesAllCount) {
  Registry r;
  auto c = r.NewCounter("n_total", "", {"k"}).value();
  auto h = r.NewHistogram("d_seconds", "", {}, DurationBuckets()).value();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while threads run; the rest is captured
    // by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        c->Inc({t % 2 ? "odd" : "even"});
        h->Observe({}, 0.001 * i);
        // Each thread also renders the registry ten times, so reads overlap with the creation and
        // update of series.
        if (i % 100 == 0) (void)r.Expose();
      }
    });
  }
  // The totals are final only once every thread has ended.
  for (auto& th : threads) th.join();
  EXPECT_EQ(c->Value({"odd"}) + c->Value({"even"}), 4000);
  EXPECT_EQ(h->Count(), 4000u);
}

// Debian's Prometheus client library (python3-prometheus-client, run by Debian's interpreter)
// reads our exposition back to the same families, types, samples and values.
TEST(ExposeTest, TheReferenceParserReadsItBack) {
  Registry r;
  // The help text carries a backslash, quotes and a newline, and a label value below does the
  // same, so the parser has to undo both kinds of escaping.
  auto runs =
      r.NewCounter("sc_runs_total", "Runs \\ by \"job\"\nand status.", {"job", "status"}).value();
  runs->Inc({"copy \"a\"\\b\nc", "success"}, 3);
  runs->Inc({"plain", "failed"});
  auto busy = r.NewGauge("sc_busy", "In progress.").value();
  busy->Set({}, -1.5);
  auto hist = r.NewHistogram("sc_took_seconds", "Took.", {"job"}, {0.1, 1}).value();
  hist->Observe({"plain"}, 0.0625);
  hist->Observe({"plain"}, 2);

  const std::string dir = ::testing::TempDir();
  // The process id keeps test processes that share a temporary directory from overwriting each
  // other's files.
  const std::string in = absl::StrCat(dir, "/metrics-", ::getpid(), ".txt");
  const std::string out = in + ".parsed";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Python opens it.
  std::ofstream(in) << r.Expose();
  // Prints one F line per family and one S line per sample. Labels are sorted and values go
  // through float, so the output does not depend on how the parser stores them.
  const std::string script =
      "import sys\n"
      "from prometheus_client.parser import text_string_to_metric_families\n"
      "for f in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
      "    print('F', f.name, f.type, repr(f.documentation))\n"
      "    for s in f.samples:\n"
      "        print('S', s.name, sorted(s.labels.items()), repr(float(s.value)))\n";
  const std::string script_file = in + ".py";
  std::ofstream(script_file) << script;
  // Standard error goes to `out` as well, so when parsing fails the assertion below can print the
  // Python traceback.
  const std::string cmd =
      absl::StrCat("/usr/bin/python3 ", script_file, " ", in, " > ", out, " 2>&1");
  ASSERT_EQ(std::system(cmd.c_str()), 0) << std::ifstream(out).rdbuf();
  std::ifstream parsed(out);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string got((std::istreambuf_iterator<char>(parsed)), std::istreambuf_iterator<char>());
  // The parser drops "_total" from a counter's family name but keeps it on the samples, hence
  // sc_runs beside sc_runs_total. The histogram saw 0.0625 and 2: one is within 0.1 and 1, both
  // are within +Inf, and the sum is 2.0625.
  EXPECT_EQ(got,
            "F sc_runs counter 'Runs \\\\ by \"job\"\\nand status.'\n"
            "S sc_runs_total [('job', 'copy \"a\"\\\\b\\nc'), ('status', 'success')] 3.0\n"
            "S sc_runs_total [('job', 'plain'), ('status', 'failed')] 1.0\n"
            "F sc_busy gauge 'In progress.'\n"
            "S sc_busy [] -1.5\n"
            "F sc_took_seconds histogram 'Took.'\n"
            "S sc_took_seconds_bucket [('job', 'plain'), ('le', '0.1')] 1.0\n"
            "S sc_took_seconds_bucket [('job', 'plain'), ('le', '1')] 1.0\n"
            "S sc_took_seconds_bucket [('job', 'plain'), ('le', '+Inf')] 2.0\n"
            "S sc_took_seconds_sum [('job', 'plain')] 2.0625\n"
            "S sc_took_seconds_count [('job', 'plain')] 2.0\n");
  // Reached only when the script succeeded; a failed ASSERT returns earlier and leaves the three
  // files for inspection.
  std::filesystem::remove(in);
  std::filesystem::remove(out);
  std::filesystem::remove(script_file);
}

}  // namespace
}  // namespace sc::metrics
