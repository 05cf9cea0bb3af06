/*
 * Keeps metric families in memory and renders them as Prometheus text. A Registry checks names,
 * creates a family and shares it with the caller, who then updates it directly without going
 * through the registry. Series live in a map keyed by label values that Fit has brought to the
 * right length, which lets Series pair them with label names by index. The registry's lock guards
 * the list of families and each family's own lock guards its series; Expose copies the list first,
 * so the two are not held together.
 */
#include "pkg/metrics/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include "absl/strings/str_cat.h"

namespace sc::metrics {
namespace {

bool ValidMetricName(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
    // A digit is allowed anywhere but first: "a9" passes, "9a" does not.
    if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Stricter than a metric name: no colon, and no leading double underscore.
bool ValidLabelName(std::string_view s) {
  if (s.empty() || s.starts_with("__")) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

}  // namespace

std::string FormatValue(double v) {
  // NaN and the infinities are settled first because to_chars would spell them "nan" and "inf".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Without a precision, to_chars gives the shortest text that reads back the same, whatever the
  // locale. It adds no terminating zero, so the string is built from the two pointers.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return "NaN";
  return std::string(buf, end);
}

std::string EscapeLabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  // Working byte by byte leaves UTF-8 intact, since the bytes of a multi-byte character are all
  // 0x80 or above and match no case.
  for (char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Double quotes stay as they are, because a help text is not written between quotes.
std::string EscapeHelp(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<double> DurationBuckets() {
  // NewHistogram refuses bounds that are not strictly ascending, so an added value has to go in
  // its place.
  return {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 300, 900};
}

Labels Family::Fit(const Labels& values) const {
  Labels out = values;
  // With two label names, {"a"} becomes {"a", ""} and {"a", "b", "c"} becomes {"a", "b"}. Calls
  // that differ only in surplus values therefore share a series.
  out.resize(label_names_.size());
  return out;
}

// `values` needs at least as many entries as there are label names; the keys of the series maps
// meet this through Fit.
std::string Family::Series(std::string_view name, const Labels& values, std::string_view extra_name,
                           std::string_view extra_value) const {
  std::string out(name);
  if (label_names_.empty() && extra_name.empty()) return out;
  out += '{';
  bool first = true;
  auto add = [&](std::string_view k, std::string_view v) {
    if (!first) out += ',';
    first = false;
    // Only the value is escaped; the name is written as it is, relying on Registry::Check having
    // accepted it.
    out.append(k).append("=\"").append(EscapeLabelValue(v)).append("\"");
  };
  for (size_t i = 0; i < label_names_.size(); ++i) add(label_names_[i], values[i]);
  if (!extra_name.empty()) add(extra_name, extra_value);
  out += '}';
  return out;
}

// Reads only const members, so Write can call it before taking mu_.
void Family::WriteHeader(std::string& out, std::string_view type) const {
  out.append("# HELP ").append(name_).append(" ").append(EscapeHelp(help_)).append("\n");
  out.append("# TYPE ").append(name_).append(" ").append(type).append("\n");
}

Counter::Counter(std::string name, std::string help, std::vector<std::string> label_names)
    : Family(std::move(name), std::move(help), std::move(label_names)) {
  // An empty key is what Fit returns for a family without labels, so later updates find this same
  // series.
  if (label_names_.empty()) series_[Labels{}] = 0;
}

void Counter::Inc(const Labels& values, double by) {
  // Written as a negation to catch NaN too, which `by < 0` would let through and which would make
  // the total NaN for good.
  if (!(by >= 0)) return;
  std::lock_guard<std::mutex> lock(mu_);
  // A new series starts at 0, so Inc with 0 is enough to make it appear in the exposition.
  series_[Fit(values)] += by;
}

double Counter::Value(const Labels& values) const {
  std::lock_guard<std::mutex> lock(mu_);
  // Uses find rather than [], so that reading an unseen series does not create it.
  auto it = series_.find(Fit(values));
  return it == series_.end() ? 0 : it->second;
}

void Counter::Write(std::string& out) const {
  WriteHeader(out, "counter");
  // Held while all series are formatted, so updates of this family wait until its lines are
  // complete.
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [labels, v] : series_) {
    absl::StrAppend(&out, Series(name_, labels), " ", FormatValue(v), "\n");
  }
}

Gauge::Gauge(std::string name, std::string help, std::vector<std::string> label_names)
    : Family(std::move(name), std::move(help), std::move(label_names)) {
  if (label_names_.empty()) series_[Labels{}] = 0;
}

void Gauge::Add(const Labels& values, double by) {
  std::lock_guard<std::mutex> lock(mu_);
  // `by` may be negative, and a series not seen before starts from 0.
  series_[Fit(values)] += by;
}

void Gauge::Set(const Labels& values, double value) {
  std::lock_guard<std::mutex> lock(mu_);
  series_[Fit(values)] = value;
}

double Gauge::Value(const Labels& values) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = series_.find(Fit(values));
  return it == series_.end() ? 0 : it->second;
}

void Gauge::Write(std::string& out) const {
  WriteHeader(out, "gauge");
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [labels, v] : series_) {
    absl::StrAppend(&out, Series(name_, labels), " ", FormatValue(v), "\n");
  }
}

Histogram::Histogram(std::string name, std::string help, std::vector<std::string> label_names,
                     std::vector<double> bounds)
    : Family(std::move(name), std::move(help), std::move(label_names)), bounds_(std::move(bounds)) {
  // Runs after bounds_ is set, which DataFor needs to size the buckets. No lock is taken, as no
  // other thread can know the object yet.
  if (label_names_.empty()) DataFor(Labels{});
}

Histogram::Data& Histogram::DataFor(const Labels& values) {
  // Takes the labels as given, so callers pass them through Fit first.
  Data& d = series_[values];
  // Empty means newly made: there is one bucket more than there are bounds, so a prepared series
  // has at least one.
  if (d.buckets.empty()) d.buckets.assign(bounds_.size() + 1, 0);
  return d;
}

void Histogram::Observe(const Labels& values, double v) {
  // NaN has no place among the bounds and would turn the sum into NaN.
  if (std::isnan(v)) return;
  // The first bucket whose bound is at or above the value; past the last bound, +Inf.
  const size_t i =
      static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
  std::lock_guard<std::mutex> lock(mu_);
  Data& d = DataFor(Fit(values));
  // With bounds {0.1, 0.5, 1}, 0.5 lands in bucket 1, 0.6 in bucket 2 and 3 in bucket 3, the one
  // past the last bound.
  ++d.buckets[i];
  d.sum += v;
  ++d.count;
}

uint64_t Histogram::Count(const Labels& values) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = series_.find(Fit(values));
  return it == series_.end() ? 0 : it->second.count;
}

void Histogram::Write(std::string& out) const {
  WriteHeader(out, "histogram");
  const std::string bucket = name_ + "_bucket";
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [labels, d] : series_) {
    // Buckets are stored apart and summed only here: {2, 0, 3, 1} is written as 2, 2, 5, 6. The
    // last equals the count, since Observe raises both under one lock.
    uint64_t cumulative = 0;
    for (size_t i = 0; i < d.buckets.size(); ++i) {
      cumulative += d.buckets[i];
      const std::string le = i < bounds_.size() ? FormatValue(bounds_[i]) : "+Inf";
      absl::StrAppend(&out, Series(bucket, labels, "le", le), " ", cumulative, "\n");
    }
    absl::StrAppend(&out, Series(name_ + "_sum", labels), " ", FormatValue(d.sum), "\n");
    absl::StrAppend(&out, Series(name_ + "_count", labels), " ", d.count, "\n");
  }
}

Error Registry::Check(const std::string& name, const std::vector<std::string>& label_names,
                      bool histogram) const {
  if (!ValidMetricName(name)) return Error::Format("invalid metric name \"%s\"", name);
  std::set<std::string> seen;
  for (const std::string& l : label_names) {
    if (!ValidLabelName(l)) return Error::Format("invalid label name \"%s\" of %s", l, name);
    // Write adds its own `le` to each bucket line, so a family label of that name would appear
    // twice.
    if (histogram && l == "le") {
      return Error::Format("label name le is kept for buckets of %s", name);
    }
    if (!seen.insert(l).second) return Error::Format("label name \"%s\" repeated in %s", l, name);
  }
  // All kinds share this list, so a gauge cannot take the name of a counter either.
  for (const auto& f : families_) {
    if (f->name() == name) return Error::Format("metric %s already registered", name);
  }
  return Error();
}

Result<std::shared_ptr<Counter>> Registry::NewCounter(std::string name, std::string help,
                                                      std::vector<std::string> label_names) {
  // Held from the check to the push_back; otherwise two callers could both find the same name
  // free.
  std::lock_guard<std::mutex> lock(mu_);
  // Has to come before the moves below, which empty the arguments it reads.
  if (Error err = Check(name, label_names, false)) return err;
  auto c = std::make_shared<Counter>(std::move(name), std::move(help), std::move(label_names));
  // The registry keeps its own reference, so the family stays in the exposition after the caller
  // drops its pointer.
  families_.push_back(c);
  return c;
}

Result<std::shared_ptr<Gauge>> Registry::NewGauge(std::string name, std::string help,
                                                  std::vector<std::string> label_names) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Error err = Check(name, label_names, false)) return err;
  auto g = std::make_shared<Gauge>(std::move(name), std::move(help), std::move(label_names));
  families_.push_back(g);
  return g;
}

Result<std::shared_ptr<Histogram>> Registry::NewHistogram(std::string name, std::string help,
                                                          std::vector<std::string> label_names,
                                                          std::vector<double> bounds) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Error err = Check(name, label_names, true)) return err;
  for (size_t i = 0; i < bounds.size(); ++i) {
    // Observe's binary search relies on this order. The negated comparison refuses equal bounds as
    // well, such as {1, 1}. An empty list passes and leaves just the +Inf bucket.
    if (!std::isfinite(bounds[i]) || (i > 0 && !(bounds[i] > bounds[i - 1]))) {
      return Error::Format("bucket bounds of %s must be finite and ascending", name);
    }
  }
  auto h = std::make_shared<Histogram>(std::move(name), std::move(help), std::move(label_names),
                                       std::move(bounds));
  families_.push_back(h);
  return h;
}

std::string Registry::Expose() const {
  std::vector<std::shared_ptr<Family>> families;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Copying the pointers keeps registration from waiting on the formatting. Families are then
    // locked one after another, so the text is not a snapshot of a single moment across them.
    families = families_;
  }
  std::string out;
  for (const auto& f : families) f->Write(out);
  return out;
}

}  // namespace sc::metrics
