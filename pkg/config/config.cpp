/*
 * Builds the program's settings from the process environment. `Load` first lets `LoadEnvFiles`
 * copy variables the environment lacks out of the `.env` files, then reads the settings one by
 * one, handing each reader the field's initial value as the fallback. The environment is the only
 * state the two steps share, so the files must be applied before the first read. Readers of
 * durations and limits report a refused value by appending to the `warnings` vector they are
 * given, so the order of the calls in `Load` is the order of the warnings.
 */
#include "pkg/config/config.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "absl/strings/ascii.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "pkg/timeutil/duration.h"

namespace sc::config {
namespace {

constexpr size_t kMaxLine =
    size_t{64} * 1024;  // a line, its line feed included, must fit in 64 KiB

// A fixed set, so the answer does not change with the process locale as that of `isspace` can.
bool IsAsciiSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Length of a Unicode white-space character encoded at the start of `s`, or 0.
size_t UnicodeSpaceLen(std::string_view s) {
  if (s.empty()) return 0;
  // Bytes are compared as unsigned: where `char` is signed, a byte such as 0xC2 would be negative
  // and match none of the constants below.
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (IsAsciiSpace(b(0))) return 1;
  // The two-byte encodings of U+0085 (next line) and U+00A0 (no-break space).
  if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() >= 3) {
    // Joins the payload bits of a three-byte sequence: E3 80 80 gives 0x3 << 12 = 0x3000, the
    // ideographic space. The number means something only if the lead and continuation bits tested
    // next are right.
    uint32_t cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    if ((b(0) & 0xF0) == 0xE0 && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80 &&
        (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000)) {
      return 3;
    }
  }
  return 0;
}

// Length of a Unicode white-space character that ends `s`, or 0.
size_t TrailingSpaceLen(std::string_view s) {
  // Tries the shortest tail first. A tail that starts inside a character starts with a
  // continuation byte, which `UnicodeSpaceLen` refuses: for E3 80 80 the tails of one and two
  // bytes give 0 and the one of three gives 3.
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    std::string_view tail = s.substr(s.size() - n);
    // The match must fill the whole tail; a space merely at the front of a longer tail does not
    // end `s`.
    if (UnicodeSpaceLen(tail) == n) return n;
  }
  return 0;
}

void ApplyLine(std::string_view raw) {
  std::string_view line = TrimSpace(raw);
  // Only a `#` that leads the trimmed line makes a comment; a later one stays part of the value.
  if (line.empty() || line.front() == '#') return;
  // The first `=` splits the line, so `B=b=c` sets B to `b=c`. Quotes and a leading `export` have
  // no meaning here and stay in the value or the key.
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  std::string key(TrimSpace(line.substr(0, eq)));
  std::string value(TrimSpace(line.substr(eq + 1)));
  // A key or value holding a NUL cannot be set whole; setenv would silently cut it.
  if (key.empty() || key.find('\0') != std::string::npos) return;
  if (value.find('\0') != std::string::npos) return;
  // A variable that exists, even with an empty value, is kept. This gives the process environment
  // precedence over the files, and an earlier file precedence over a later one.
  if (::getenv(key.c_str()) != nullptr) return;
  (void)::setenv(key.c_str(), value.c_str(), 0);
}

// A limit: a negative value gives `fallback` and a warning; 0 means no limit.
size_t LimitSetting(const char* key, const char* subject, size_t fallback,
                    std::vector<Warning>& warnings) {
  // A text that is not a number already comes back as `fallback` and so passes the next test
  // without a warning; only a number below zero gets one.
  const int64_t v = GetenvInt(key, static_cast<int64_t>(fallback));
  if (v >= 0) return static_cast<size_t>(v);
  warnings.push_back({key,
                      subject,
                      "using the default",
                      {{"value", std::to_string(v)}, {"default", std::to_string(fallback)}}});
  return fallback;
}

// The defaults of the duration settings, as their warnings name them.
constexpr char kDefaultTokenTTL[] = "12h";
// Must stay equal to the initial value of `Config::heartbeat_interval`: this text is parsed when
// the variable is unset, while the field's value is taken when the variable is refused. The same
// holds for the token text above and `admin_token_ttl`.
constexpr char kDefaultHeartbeat[] = "10s";

absl::Duration TokenTTLSetting(absl::Duration fallback, std::vector<Warning>& warnings) {
  const std::string text = Getenv("ADMIN_TOKEN_TTL", kDefaultTokenTTL);
  Result<absl::Duration> ttl = timeutil::ParseDuration(text);
  std::string error;
  if (!ttl.ok()) {
    // `Wrap` puts its text before the parser's: `abc` gives `parse ADMIN_TOKEN_TTL: time: invalid
    // duration "abc"`.
    error = ttl.error().Wrap("parse ADMIN_TOKEN_TTL").message();
  } else if (*ttl < absl::Seconds(1)) {
    error = absl::StrFormat("ADMIN_TOKEN_TTL %s is under one second", text);
  } else {
    return *ttl;
  }
  warnings.push_back({"ADMIN_TOKEN_TTL",
                      "admin token ttl",
                      "using the default",
                      {{"error", error}, {"ttl", kDefaultTokenTTL}}});
  return fallback;
}

std::optional<absl::Duration> RetentionSetting(std::vector<Warning>& warnings) {
  const std::string text = Getenv("EXECUTION_RETENTION", "");
  Result<std::optional<absl::Duration>> keep = ParseRetention(text);
  // Success covers the unset variable too: `*keep` is then an empty optional, which keeps
  // everything without a warning.
  if (keep.ok()) return *keep;
  // A misread setting must never delete anything.
  warnings.push_back({"EXECUTION_RETENTION",
                      "execution retention",
                      "keeping everything",
                      {{"error", keep.error().message()}, {"retention", text}}});
  return std::nullopt;
}

std::optional<absl::Duration> ReloadSetting(std::vector<Warning>& warnings) {
  const std::string text = Getenv("WORKER_RELOAD_INTERVAL", "");
  // Unset is a valid choice here, so it returns before the parser could turn the empty text into a
  // warning.
  if (text.empty()) return std::nullopt;
  Result<absl::Duration> d = timeutil::ParseDuration(text);
  if (d.ok() && *d > absl::ZeroDuration()) return *d;
  warnings.push_back(
      {"WORKER_RELOAD_INTERVAL",
       "worker reload interval",
       "reading the jobs once",
       {{"error", d.ok() ? "not a positive duration" : d.error().message()}, {"value", text}}});
  return std::nullopt;
}

std::vector<std::string> OriginsSetting() {
  std::vector<std::string> out;
  // The pieces are copied into strings because the text returned by `Getenv` is gone after this
  // statement; views into it would dangle.
  const std::vector<std::string> parts = absl::StrSplit(Getenv("API_CORS_ORIGINS", ""), ',');
  for (const std::string& text : parts) {
    const std::string_view part = TrimSpace(text);
    // An empty list stands for every origin, so one `*` anywhere drops the origins collected
    // before it.
    if (part == "*") return {};
    if (!part.empty()) out.emplace_back(part);
  }
  return out;
}

absl::Duration HeaderTimeoutSetting(absl::Duration fallback, std::vector<Warning>& warnings) {
  const std::string text = Getenv("API_HEADER_TIMEOUT", "");
  if (text.empty()) return fallback;
  Result<absl::Duration> d = timeutil::ParseDuration(text);
  if (d.ok() && *d > absl::ZeroDuration()) return *d;
  warnings.push_back({"API_HEADER_TIMEOUT",
                      "api header timeout",
                      "using the default",
                      {{"error", d.ok() ? "must be positive" : d.error().message()},
                       {"value", text},
                       {"default", timeutil::FormatDuration(fallback)}}});
  return fallback;
}

absl::Duration HeartbeatSetting(absl::Duration fallback, std::vector<Warning>& warnings) {
  const std::string text = Getenv("HEARTBEAT_INTERVAL", kDefaultHeartbeat);
  Result<absl::Duration> every = ParseHeartbeatInterval(text);
  if (every.ok()) return *every;
  warnings.push_back(
      {"HEARTBEAT_INTERVAL",
       "heartbeat interval",
       "using the default",
       {{"error", every.error().message()}, {"value", text}, {"default", kDefaultHeartbeat}}});
  return fallback;
}

}  // namespace

Result<std::optional<absl::Duration>> ParseRetention(const std::string& text) {
  // A success that holds an empty optional, which callers must tell apart from an error.
  if (text.empty()) return std::optional<absl::Duration>();
  Result<absl::Duration> d = timeutil::ParseDuration(text);
  if (!d.ok()) return d.error();
  if (*d <= absl::ZeroDuration()) {
    return Error::Format("retention must be a positive duration, not %s", text);
  }
  return std::optional<absl::Duration>(*d);
}

Result<absl::Duration> ParseHeartbeatInterval(const std::string& text) {
  Result<absl::Duration> d = timeutil::ParseDuration(text);
  if (!d.ok()) return d.error();
  // The limit itself is accepted: `1s` passes, `900ms` does not.
  if (*d < absl::Seconds(1)) {
    return Error::Format("heartbeat interval must be at least 1s, not %s", text);
  }
  return *d;
}

// The result is a view into the storage of `s` and must not outlive it. Both loops end on an
// all-space text, because an empty view has a space length of 0.
std::string_view TrimSpace(std::string_view s) {
  while (size_t n = UnicodeSpaceLen(s)) s.remove_prefix(n);
  while (size_t n = TrailingSpaceLen(s)) s.remove_suffix(n);
  return s;
}

void LoadEnvFile(std::string_view name) {
  std::filesystem::path path = std::filesystem::path(name).lexically_normal();
  std::error_code ec;
  // With the `error_code` overload a missing file gives false instead of an exception, and the
  // failed open below then ends the call.
  if (std::filesystem::is_directory(path, ec)) return;
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::string line;
  char buf[4096];
  bool too_long = false;
  // Ends the line gathered so far: applies it and empties the buffer, or sets `too_long`, which
  // stops the reading of this file. Lines applied before that stay set.
  auto flush = [&](bool had_newline) {
    // The line feed counts towards the limit; a final line without one must leave room for it.
    if (line.size() + 1 > kMaxLine) {
      too_long = true;
      return;
    }
    std::string_view view(line);
    if (had_newline && !view.empty() && view.back() == '\r') view.remove_suffix(1);
    ApplyLine(view);
    line.clear();
  };
  while (!too_long && in) {
    in.read(buf, sizeof buf);
    // The last read usually hits the end of the file and fails, yet still delivers bytes; `gcount`
    // tells how many, and they are handled before the loop tests the stream again.
    std::string_view chunk(buf, static_cast<size_t>(in.gcount()));
    while (!too_long && !chunk.empty()) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        line.append(chunk);
        // Checked while the line is still growing, so that a file without line feeds cannot fill
        // the memory. 65535 bytes still pass, since 65535 + 1 equals the limit.
        if (line.size() + 1 > kMaxLine) too_long = true;
        break;
      }
      line.append(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      flush(true);
    }
  }
  if (!too_long && !line.empty()) flush(false);
}

std::string CurrentEnvName() {
  for (const char* key : {"APP_ENV", "GO_ENV", "ENV"}) {
    const char* v = ::getenv(key);
    if (v == nullptr) continue;
    std::string_view trimmed = TrimSpace(v);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "";
}

void LoadEnvFiles() {
  LoadEnvFile(".env");
  // Read only after `.env` is applied, so that file may name the environment; `.env.local` comes
  // too late to do so.
  std::string env = CurrentEnvName();
  if (!env.empty()) LoadEnvFile(".env." + env);
  LoadEnvFile(".env.local");
}

std::string Getenv(const char* key, std::string_view fallback) {
  const char* v = ::getenv(key);
  // Empty counts as unset here, although an empty variable does keep the files from setting it.
  if (v == nullptr || *v == '\0') return std::string(fallback);
  return v;
}

bool GetenvBool(const char* key, bool fallback) {
  std::string v = absl::AsciiStrToLower(absl::StripAsciiWhitespace(Getenv(key, "")));
  if (v == "true" || v == "yes" || v == "on" || v == "1") return true;
  if (v == "false" || v == "no" || v == "off" || v == "0") return false;
  return fallback;
}

int64_t GetenvInt(const char* key, int64_t fallback) {
  const char* v = ::getenv(key);
  if (v == nullptr || *v == '\0') return fallback;
  std::string_view s(v);
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    // The sign is taken off by hand because `from_chars` accepts no plus sign, and no minus for an
    // unsigned type.
    s.remove_prefix(1);
  }
  if (s.empty()) return fallback;
  // Parse the magnitude unsigned so that the most negative value still fits.
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  // The whole text must be digits: `8080 ` and `0x10` stop early and give the fallback, as does a
  // magnitude beyond 64 bits.
  if (ec != std::errc() || end != s.data() + s.size()) return fallback;
  if (negative) {
    if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return fallback;
    // Unsigned subtraction wraps instead of overflowing: 5 becomes 2^64 - 5, which converts to -5,
    // and 2^63 stays 2^63, which converts to `INT64_MIN`.
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > static_cast<uint64_t>(INT64_MAX)) return fallback;
  return static_cast<int64_t>(magnitude);
}

Config Load() {
  LoadEnvFiles();
  Config c;
  c.http_port = GetenvInt("HTTP_PORT", c.http_port);
  c.worker_http_port = GetenvInt("WORKER_HTTP_PORT", c.worker_http_port);
  c.mongo_host = Getenv("MONGO_HOST", c.mongo_host);
  c.mongo_port = GetenvInt("MONGO_PORT", c.mongo_port);
  c.mongo_username = Getenv("MONGO_USERNAME", c.mongo_username);
  c.mongo_password = Getenv("MONGO_PASSWORD", c.mongo_password);
  c.mongo_auth_source = Getenv("MONGO_AUTHSOURCE", c.mongo_auth_source);
  c.business_mongo_database = Getenv("MONGO_DATABASE", c.business_mongo_database);
  c.scheduler_mongo_database = Getenv("SCHEDULER_MONGO_DATABASE", c.scheduler_mongo_database);
  c.redis_addr = Getenv("REDIS_ADDR", c.redis_addr);
  c.redis_username = Getenv("REDIS_USERNAME", c.redis_username);
  c.redis_password = Getenv("REDIS_PASSWORD", c.redis_password);
  c.default_admin_password = Getenv("DEFAULT_ADMIN_PASSWORD", c.default_admin_password);
  c.admin_token_secret = Getenv("ADMIN_TOKEN_SECRET", c.admin_token_secret);
  c.admin_token_ttl = TokenTTLSetting(c.admin_token_ttl, c.warnings);
  c.execution_retention = RetentionSetting(c.warnings);
  c.create_business_indexes = GetenvBool("CREATE_BUSINESS_INDEXES", c.create_business_indexes);
  c.apply_global_config = GetenvBool("APPLY_GLOBAL_CONFIG", c.apply_global_config);
  c.worker_reload_interval = ReloadSetting(c.warnings);
  c.worker_cluster = GetenvBool("WORKER_CLUSTER", c.worker_cluster);
  c.worker_max_concurrent_runs =
      LimitSetting("WORKER_MAX_CONCURRENT_RUNS", "worker max concurrent runs",
                   c.worker_max_concurrent_runs, c.warnings);
  c.api_max_handler_threads = LimitSetting("API_MAX_HANDLER_THREADS", "api max handler threads",
                                           c.api_max_handler_threads, c.warnings);
  c.execution_total_cap =
      LimitSetting("EXECUTION_TOTAL_CAP", "execution total cap", c.execution_total_cap, c.warnings);
  c.api_listen_address = Getenv("API_LISTEN_ADDRESS", c.api_listen_address);
  c.api_max_connections_per_client =
      LimitSetting("API_MAX_CONNECTIONS_PER_CLIENT", "api max connections per client",
                   c.api_max_connections_per_client, c.warnings);
  c.api_header_timeout = HeaderTimeoutSetting(c.api_header_timeout, c.warnings);
  // 0 is no way to lift this limit: it passes `LimitSetting` without a warning and is raised to 1
  // here.
  c.min_password_length =
      std::max<size_t>(1, LimitSetting("MIN_PASSWORD_LENGTH", "min password length",
                                       c.min_password_length, c.warnings));
  c.api_cors_origins = OriginsSetting();
  c.cron_timezone = Getenv("CRON_TIMEZONE", c.cron_timezone);
  c.worker_id = Getenv("WORKER_ID", c.worker_id);
  c.api_id = Getenv("API_ID", c.api_id);
  c.heartbeat_interval = HeartbeatSetting(c.heartbeat_interval, c.warnings);
  c.metrics_enabled = GetenvBool("METRICS_ENABLED", c.metrics_enabled);
  c.console_enabled = GetenvBool("CONSOLE_ENABLED", c.console_enabled);
  return c;
}

}  // namespace sc::config
