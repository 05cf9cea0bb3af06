/*
 * Turns a log call into one line of key=value text and hands it to a sink, either at once or
 * through a memory buffer that a background thread empties. Log and Buffered build the line with
 * Format before they take mu_, which guards the buffer and the sink calls. Message, keys and
 * values pass through AppendValue, which first scans for characters that need quotes and escapes
 * in a second pass if it finds one. The text of the last second is cached under time_mu_, which
 * Format has released before mu_ is taken.
 */
#include "pkg/log/log.h"

#include <cstdio>

#include "absl/time/clock.h"
#include "pkg/timeutil/timeutil.h"

namespace sc::log {
namespace {

// Decodes one UTF-8 sequence at the start of `s`; returns its length, or 0 if invalid.
size_t DecodeRune(std::string_view s, uint32_t* cp) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // Reads the first byte unchecked, so `s` must not be empty; both callers pass a tail that starts
  // before the end.
  unsigned char c = b(0);
  size_t n;
  uint32_t v;
  uint32_t min;
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  if ((c & 0xE0) == 0xC0) {
    n = 2, v = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, v = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i) & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past the Unicode range: the bytes C0 80 decode
  // to 0, below the minimum of 0x80 for two bytes.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}

bool IsUnicodeSpace(uint32_t r) {
  return r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 ||
         r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
}

// Printable in the sense of Go's strconv: letters, marks, numbers, punctuation, symbols and the
// ASCII space. Approximated for non-ASCII by excluding controls, spaces and format characters.
bool IsPrintable(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x80) return true;
  if (r < 0xA0) return false;  // C1 controls
  if (r == 0xAD || IsUnicodeSpace(r)) return false;
  if ((r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) ||
      (r >= 0x2060 && r <= 0x206F) || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) {
    return false;
  }
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;  // private use
  // Matches the last two code points of each plane, such as U+FFFE, U+FFFF and U+1FFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;                        // noncharacters
  return true;
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // A backslash is absent here: back\slash goes out bare, and is doubled only when something
      // else in the text forces quotes.
      if (c == ' ' || c == '=' || c == '"' || c < 0x20 || c == 0x7F) return true;
      ++i;
      continue;
    }
    uint32_t r;
    size_t n = DecodeRune(s.substr(i), &r);
    if (n == 0 || !IsPrintable(r)) return true;
    i += n;
  }
  return false;
}

void AppendQuoted(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    uint32_t r;
    size_t n = DecodeRune(s.substr(i), &r);
    // Only the one bad byte is consumed, so decoding resumes at the very next byte and valid text
    // after it survives.
    if (n == 0) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintable(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            out += kHex[r >> 4];
            out += kHex[r & 0xF];
          } else {
            const bool wide = r > 0xFFFF;
            out += wide ? "\\U" : "\\u";
            // Emits the highest digit first: U+2028 uses shifts 12, 8, 4 and 0 and gives 2028; the
            // wide form starts at 28 for eight digits.
            for (int shift = wide ? 28 : 12; shift >= 0; shift -= 4)
              out += kHex[(r >> shift) & 0xF];
          }
      }
    }
    i += n;
  }
  out += '"';
}

const char* LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

// Buffered records written out at once, whatever the flusher's next turn.
constexpr size_t kMaxBufferedBytes = size_t{64} << 10;

}  // namespace

Attr::Attr(std::string_view k, absl::Time v)
    : key(k), value(timeutil::FormatRFC3339Millis(v, absl::LocalTimeZone())) {}

void AppendValue(std::string& out, std::string_view value) {
  if (NeedsQuoting(value)) {
    AppendQuoted(out, value);
  } else {
    out.append(value);
  }
}

Logger::Logger()
    : Logger([](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
      }) {}

Logger::Logger(Sink sink, std::function<absl::Time()> clock, absl::TimeZone zone)
    : sink_(std::move(sink)), clock_(std::move(clock)), zone_(zone) {}

// The flag is set under mu_ so that the flusher cannot miss it between testing its condition and
// falling asleep. The join comes before the members the thread uses are destroyed, and the last
// Flush writes whatever the thread left behind.
Logger::~Logger() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (flusher_.joinable()) flusher_.join();
  Flush();
}

void Logger::StartFlusher(absl::Duration every) {
  std::lock_guard<std::mutex> lock(mu_);
  // A second call keeps the first period; assigning over a running std::thread would end the
  // process.
  if (buffering_) return;
  buffering_ = true;
  flusher_ = std::thread([this, every] {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stopping_) {
      // Asleep while nothing is held; then the held lines wait their turn.
      wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
      // Waiting releases mu_, so more lines can gather meanwhile. The condition tests only
      // stopping_, so a notification from Buffered does not cut the period short.
      wake_.wait_for(lock, absl::ToChronoNanoseconds(every), [this] { return stopping_; });
      WriteOutLocked();
    }
  });
}

void Logger::Flush() {
  std::lock_guard<std::mutex> lock(mu_);
  WriteOutLocked();
}

void Logger::WriteOutLocked() {
  if (pending_.empty()) return;
  // The sink runs with mu_ held, so it must not log to or flush this same logger: the mutex is not
  // recursive.
  sink_(pending_);
  pending_.clear();
}

void Logger::AppendTime(std::string& out, absl::Time t) const {
  const int64_t millis = absl::ToUnixMillis(t);
  // Floored, so that a time before 1970 finds its own second.
  const int64_t second = millis / 1000 - (millis % 1000 < 0 ? 1 : 0);
  // For -500 the division gives 0 with remainder -500, so the second is -1 and the milliseconds
  // are -500 + 1000 = 500.
  const auto ms = static_cast<int>(millis - second * 1000);
  std::lock_guard<std::mutex> lock(time_mu_);
  if (second != time_second_) {
    time_text_ = timeutil::FormatRFC3339Millis(absl::FromUnixSeconds(second), zone_);
    const size_t dot = time_text_.find('.');
    // Never without its milliseconds; format in full should that ever change.
    if (dot == std::string::npos || dot + 4 > time_text_.size()) {
      // The cached text has already been overwritten, so its second is invalidated to keep a later
      // call from patching digits into a text with no place for them.
      time_second_ = INT64_MIN;
      out += timeutil::FormatRFC3339Millis(t, zone_);
      return;
    }
    time_second_ = second;
    time_millis_at_ = dot + 1;
  }
  // `out` may already hold text such as "time=", so the digit positions count from where the time
  // begins.
  const size_t start = out.size();
  out += time_text_;
  out[start + time_millis_at_] = static_cast<char>('0' + ms / 100);
  out[start + time_millis_at_ + 1] = static_cast<char>('0' + ms / 10 % 10);
  out[start + time_millis_at_ + 2] = static_cast<char>('0' + ms % 10);
}

std::string Logger::Format(absl::Time t, Level level, std::string_view msg,
                           std::span<const Attr> attrs) const {
  std::string line;
  line.reserve(96 + msg.size());
  line += "time=";
  AppendTime(line, t);
  line += " level=";
  line += LevelName(level);
  line += " msg=";
  AppendValue(line, msg);
  for (const Attr& a : attrs) {
    line += ' ';
    AppendValue(line, a.key);
    line += '=';
    AppendValue(line, a.value);
  }
  line += '\n';
  return line;
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  Log(level, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
}

void Logger::Log(Level level, std::string_view msg, std::span<const Attr> attrs) {
  // Relies on the enumerators being declared in rising severity; a dropped record costs neither a
  // clock call nor formatting.
  if (level < Level::kInfo) return;
  std::string line = Format(clock_ ? clock_() : absl::Now(), level, msg, attrs);
  std::lock_guard<std::mutex> lock(mu_);
  WriteOutLocked();  // what was buffered before this record goes out before it
  sink_(line);
}

void Logger::Buffered(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (level < Level::kInfo) return;
  std::string line = Format(clock_ ? clock_() : absl::Now(), level, msg, attrs);
  std::lock_guard<std::mutex> lock(mu_);
  if (!buffering_) {
    sink_(line);
    return;
  }
  const bool first = pending_.empty();
  pending_ += line;
  // Only the change from empty to non-empty needs a wake-up, since the flusher sleeps without a
  // time limit only while nothing is held.
  if (first) wake_.notify_one();
  // A burst is written out before it grows large.
  if (pending_.size() >= kMaxBufferedBytes) WriteOutLocked();
}

std::shared_ptr<Logger> New() { return std::make_shared<Logger>(); }

}  // namespace sc::log
