// The process's structured text logger: one line per record on standard output,
//   time=2024-05-01T10:30:00.123+02:00 level=INFO msg="job done" jobID=66... n=3
// Records below level info are dropped. Safe for concurrent use: a lock serialises writes,
// so lines never interleave.
//
// Busy records (the access log) may be written with Buffered: once StartFlusher has been called,
// they collect in memory and go out together every `every`, before any record written with Log,
// on Flush and when the logger ends, so they cost no write of their own and keep their order
// among the other records. Call Flush before ending the process other than by returning.
#pragma once

#include <climits>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "absl/time/time.h"
#include "pkg/errors/errors.h"

namespace sc::log {

// One key=value attribute; the value is already in its text form.
struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(v) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, int v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, long v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, long long v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, unsigned long v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, unsigned long long v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  Attr(std::string_view k, const Error& v) : key(k), value(v.ok() ? "<nil>" : v.message()) {}
  // A time as RFC 3339 with milliseconds in local time.
  Attr(std::string_view k, absl::Time v);

  std::string key;
  std::string value;
};

enum class Level { kDebug, kInfo, kWarn, kError };

class Logger {
 public:
  // Receives one line with its '\n' (several whole lines at once from a buffered flush).
  using Sink = std::function<void(std::string_view line)>;

  // Writes to standard output.
  Logger();
  // Writes to `sink`, stamping records with `clock` (tests).
  explicit Logger(Sink sink, std::function<absl::Time()> clock = nullptr,
                  absl::TimeZone zone = absl::LocalTimeZone());
  // Writes out what is buffered.
  ~Logger();

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // From now on, records written with Buffered are held and written out every `every` (and
  // whenever a record is written with Log, or on Flush). Once per logger.
  void StartFlusher(absl::Duration every);
  // Writes out what is buffered; returns once it is written.
  void Flush();
  // Like Log, but held for the next flush when a flusher runs.
  void Buffered(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
  // The same with attributes gathered at run time.
  void Log(Level level, std::string_view msg, std::span<const Attr> attrs);
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::kError, msg, attrs);
  }

  // The line for one record, without writing it.
  std::string Format(absl::Time t, Level level, std::string_view msg,
                     std::initializer_list<Attr> attrs) const {
    return Format(t, level, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
  }
  std::string Format(absl::Time t, Level level, std::string_view msg,
                     std::span<const Attr> attrs) const;

 private:
  // The time text of `t`, from the text of its second when that is the last one asked for.
  void AppendTime(std::string& out, absl::Time t) const;
  // Writes the buffered lines; mu_ held.
  void WriteOutLocked();

  Sink sink_;
  std::function<absl::Time()> clock_;
  absl::TimeZone zone_;
  std::mutex mu_;
  std::string pending_;     // buffered whole lines, guarded by mu_
  bool buffering_ = false;  // guarded by mu_
  bool stopping_ = false;   // guarded by mu_
  std::condition_variable wake_;
  std::thread flusher_;

  // The text of the second last formatted: its Unix second and where its milliseconds go.
  mutable std::mutex time_mu_;
  mutable int64_t time_second_ = INT64_MIN;  // guarded by time_mu_
  mutable std::string time_text_;            // guarded by time_mu_
  mutable size_t time_millis_at_ = 0;        // guarded by time_mu_
};

// The process logger on standard output.
std::shared_ptr<Logger> New();

// Appends `value` to `out`, quoted with Go-style escapes when it is empty or holds blanks,
// quotes, '=', control characters or anything not printable.
void AppendValue(std::string& out, std::string_view value);

}  // namespace sc::log
