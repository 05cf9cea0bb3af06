// Counters, gauges and histograms kept in process and written in the Prometheus text exposition
// format (version 0.0.4), for a `/metrics` endpoint.
//
// A `Registry` holds metric families in their order of registration; each family has a name,
// a help text and label names fixed at registration, and one series per combination of label
// values, made on first use. `Expose` writes every family: `# HELP` and `# TYPE` lines, then its
// series sorted by label values; a histogram writes cumulative `_bucket` series ending with
// `le="+Inf"`, then `_sum` and `_count`. A family without labels has its one series from the
// start, so a counter reads 0 before its first increment.
//
// Everything here is safe for concurrent use: updates of one family take its own lock, and
// `Expose` reads each family under that lock.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace sc::metrics {

// The values of a family's labels, in the order of its label names.
using Labels = std::vector<std::string>;

// The Content-Type of an exposition.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

class Family {
 public:
  virtual ~Family() = default;
  const std::string& name() const { return name_; }
  // Appends this family's lines to `out`.
  virtual void Write(std::string& out) const = 0;

 protected:
  Family(std::string name, std::string help, std::vector<std::string> label_names)
      : name_(std::move(name)), help_(std::move(help)), label_names_(std::move(label_names)) {}
  // The values padded or cut to the number of label names, so that a wrong call never breaks
  // the exposition.
  Labels Fit(const Labels& values) const;
  // `name{a="x",b="y"}` with the extra label (the histogram's `le`) last, or `name`.
  std::string Series(std::string_view name, const Labels& values, std::string_view extra_name = {},
                     std::string_view extra_value = {}) const;
  void WriteHeader(std::string& out, std::string_view type) const;

  const std::string name_;
  const std::string help_;
  const std::vector<std::string> label_names_;
  mutable std::mutex mu_;
};

// A value that only goes up (runs started, requests answered).
class Counter final : public Family {
 public:
  Counter(std::string name, std::string help, std::vector<std::string> label_names);
  // Adds `by` (negative amounts are ignored) to the series of `values`.
  void Inc(const Labels& values = {}, double by = 1);
  double Value(const Labels& values = {}) const;
  void Write(std::string& out) const override;

 private:
  std::map<Labels, double> series_;  // guarded by mu_
};

// A value that goes up and down (runs in progress).
class Gauge final : public Family {
 public:
  Gauge(std::string name, std::string help, std::vector<std::string> label_names);
  void Add(const Labels& values, double by);
  void Set(const Labels& values, double value);
  double Value(const Labels& values = {}) const;
  void Write(std::string& out) const override;

 private:
  std::map<Labels, double> series_;  // guarded by mu_
};

// Observations counted into buckets by upper bound (durations in seconds).
class Histogram final : public Family {
 public:
  // `bounds` ascending and finite; the +Inf bucket is implicit.
  Histogram(std::string name, std::string help, std::vector<std::string> label_names,
            std::vector<double> bounds);
  void Observe(const Labels& values, double v);
  // The number of observations of a series.
  uint64_t Count(const Labels& values = {}) const;
  void Write(std::string& out) const override;

 private:
  struct Data {
    std::vector<uint64_t> buckets;  // per bound, not cumulative; the last one is +Inf
    double sum = 0;
    uint64_t count = 0;
  };
  Data& DataFor(const Labels& values);  // mu_ held

  const std::vector<double> bounds_;
  std::map<Labels, Data> series_;  // guarded by mu_
};

// Bucket bounds for durations of a few milliseconds to some minutes, in seconds.
std::vector<double> DurationBuckets();

class Registry {
 public:
  // Each fails on a name that is not a valid metric name ([a-zA-Z_:][a-zA-Z0-9_:]*), a label name
  // that is not valid ([a-zA-Z_][a-zA-Z0-9_]*, not starting with "__"; "le" is kept for
  // histograms), a repeated label name, or a name already registered.
  Result<std::shared_ptr<Counter>> NewCounter(std::string name, std::string help,
                                              std::vector<std::string> label_names = {});
  Result<std::shared_ptr<Gauge>> NewGauge(std::string name, std::string help,
                                          std::vector<std::string> label_names = {});
  Result<std::shared_ptr<Histogram>> NewHistogram(std::string name, std::string help,
                                                  std::vector<std::string> label_names,
                                                  std::vector<double> bounds);

  // The exposition of every family, in the order of registration.
  std::string Expose() const;

 private:
  Error Check(const std::string& name, const std::vector<std::string>& label_names,
              bool histogram) const;  // mu_ held

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Family>> families_;  // guarded by mu_
};

// A sample value as the format writes it: the shortest text that reads back as the same double,
// "+Inf", "-Inf" or "NaN".
std::string FormatValue(double v);
// A label value with backslash, double quote and line feed escaped.
std::string EscapeLabelValue(std::string_view v);
// A help text with backslash and line feed escaped.
std::string EscapeHelp(std::string_view v);

}  // namespace sc::metrics
