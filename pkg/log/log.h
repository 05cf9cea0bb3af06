// The process's structured text logger: one line per record on standard output,
//   time=2024-05-01T10:30:00.123+02:00 level=INFO msg="job done" jobID=66... n=3
// Records below level info are dropped. Safe for concurrent use: a lock serialises writes,
// so lines never interleave.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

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
  using Sink = std::function<void(std::string_view line)>;  // receives one line with its '\n'

  // Writes to standard output.
  Logger();
  // Writes to `sink`, stamping records with `clock` (tests).
  explicit Logger(Sink sink, std::function<absl::Time()> clock = nullptr,
                  absl::TimeZone zone = absl::LocalTimeZone());

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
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
                     std::initializer_list<Attr> attrs) const;

 private:
  Sink sink_;
  std::function<absl::Time()> clock_;
  absl::TimeZone zone_;
  std::mutex mu_;
};

// The process logger on standard output.
std::shared_ptr<Logger> New();

// Appends `value` to `out`, quoted with Go-style escapes when it is empty or holds blanks,
// quotes, '=', control characters or anything not printable.
void AppendValue(std::string& out, std::string_view value);

}  // namespace sc::log
