#include "internal/jobdef/loader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "absl/strings/str_format.h"
#include "pkg/json/json.h"

namespace sc::jobdef {

const Error kErrBadPattern = Error::New("syntax error in pattern");

namespace {

// ---- shell patterns -------------------------------------------------------------------------

constexpr char32_t kRuneError = 0xFFFD;

// Decodes one UTF-8 sequence at the front of `s` (which must not be empty); an invalid or
// truncated one reads as U+FFFD of length 1.
std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t len = 0;
  char32_t r = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < len) return {kRuneError, 1};
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {kRuneError, 1};
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
  return {r, len};
}

// Splits off the leading stars and the following chunk (up to the next star outside a class).
struct Chunk {
  bool star = false;
  std::string_view chunk;
  std::string_view rest;
};

Chunk ScanChunk(std::string_view pattern) {
  Chunk c;
  while (!pattern.empty() && pattern.front() == '*') {
    pattern.remove_prefix(1);
    c.star = true;
  }
  bool in_range = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    const char ch = pattern[i];
    if (ch == '\\') {
      // A trailing backslash is reported by MatchChunk.
      if (i + 1 < pattern.size()) ++i;
    } else if (ch == '[') {
      in_range = true;
    } else if (ch == ']') {
      in_range = false;
    } else if (ch == '*' && !in_range) {
      break;
    }
  }
  c.chunk = pattern.substr(0, i);
  c.rest = pattern.substr(i);
  return c;
}

// One character of a class, possibly quoted; the class must go on after it.
Error GetEscaped(std::string_view& chunk, char32_t& out) {
  if (chunk.empty() || chunk.front() == '-' || chunk.front() == ']') return kErrBadPattern;
  if (chunk.front() == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return kErrBadPattern;
  }
  auto [r, n] = DecodeRune(chunk);
  chunk.remove_prefix(n);
  out = r;
  if ((r == kRuneError && n == 1) || chunk.empty()) return kErrBadPattern;
  return Error();
}

struct ChunkMatch {
  bool ok = false;
  std::string_view rest;
};

// Matches `chunk` against the front of `s`. The whole chunk is always parsed, so a malformed one
// fails even when `s` does not match.
Result<ChunkMatch> MatchChunk(std::string_view chunk, std::string_view s) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk.front()) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          auto [rune, n] = DecodeRune(s);
          r = rune;
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk.front() == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int ranges = 0;
        while (true) {
          if (!chunk.empty() && chunk.front() == ']' && ranges > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo = 0;
          if (Error err = GetEscaped(chunk, lo)) return err;
          char32_t hi = lo;
          if (chunk.front() == '-') {
            chunk.remove_prefix(1);
            if (Error err = GetEscaped(chunk, hi)) return err;
          }
          if (lo <= r && r <= hi) match = true;
          ++ranges;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s.front() == '/') failed = true;
          s.remove_prefix(DecodeRune(s).second);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return kErrBadPattern;
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk.front() != s.front()) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return ChunkMatch{};
  return ChunkMatch{true, s};
}

bool HasMeta(std::string_view path) {
  return path.find_first_of("*?[\\") != std::string_view::npos;
}

// ---- file system ----------------------------------------------------------------------------

// The C library's text for an errno value, starting in lower case like the Go runtime's texts.
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return CleanPath(name);
  if (name.empty()) return CleanPath(dir);
  std::string joined(dir);
  joined += '/';
  joined.append(name);
  return CleanPath(joined);
}

// The entry names of `dir` (a directory, symbolic links followed) in byte order; nothing when it
// is not a readable directory.
std::vector<std::string> SortedNames(const std::string& dir) {
  std::vector<std::string> names;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

Error GlobIn(const std::string& dir, std::string_view pattern, std::vector<std::string>& out) {
  for (const std::string& name : SortedNames(dir)) {
    Result<bool> m = MatchPattern(pattern, name);
    if (!m.ok()) return m.error();
    if (*m) out.push_back(JoinPath(dir, name));
  }
  return Error();
}

Result<std::vector<std::string>> Glob(std::string_view pattern, int depth) {
  // Each level strips one path element, so this bounds the recursion by the pattern's length.
  if (depth > 10000) return kErrBadPattern;
  if (Result<bool> valid = MatchPattern(pattern, ""); !valid.ok()) return valid.error();
  std::vector<std::string> matches;
  if (!HasMeta(pattern)) {
    struct stat st {};
    if (::lstat(std::string(pattern).c_str(), &st) == 0) matches.emplace_back(pattern);
    return matches;
  }
  const size_t slash = pattern.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? "" : pattern.substr(0, slash + 1);
  std::string_view file = slash == std::string_view::npos ? pattern : pattern.substr(slash + 1);
  std::string clean_dir;
  if (dir.empty()) {
    clean_dir = ".";
  } else if (dir == "/") {
    clean_dir = "/";
  } else {
    clean_dir = std::string(dir.substr(0, dir.size() - 1));
  }
  if (!HasMeta(clean_dir)) {
    if (Error err = GlobIn(clean_dir, file, matches)) return err;
    return matches;
  }
  if (clean_dir == pattern) return kErrBadPattern;
  Result<std::vector<std::string>> dirs = Glob(clean_dir, depth + 1);
  if (!dirs.ok()) return dirs.error();
  for (const std::string& d : *dirs) {
    if (Error err = GlobIn(d, file, matches)) return err;
  }
  return matches;
}

// The whole contents of a file; errors read "open <path>: <reason>" or "read <path>: <reason>".
Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::Format("open %s: %s", path, ErrnoText(errno));
  std::string data;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    return Error::Format("read %s: %s", path, ErrnoText(err));
  }
  ::close(fd);
  return data;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Result<bool> MatchPattern(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    const Chunk c = ScanChunk(pattern);
    pattern = c.rest;
    if (c.star && c.chunk.empty()) {
      // A trailing star matches the rest of the name unless it crosses a '/'.
      return name.find('/') == std::string_view::npos;
    }
    Result<ChunkMatch> m = MatchChunk(c.chunk, name);
    // As the last chunk it has to use up the name; otherwise the star may still help.
    if (m.ok() && m->ok && (m->rest.empty() || !pattern.empty())) {
      name = m->rest;
      continue;
    }
    if (!m.ok()) return m.error();
    bool advanced = false;
    if (c.star) {
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        Result<ChunkMatch> t = MatchChunk(c.chunk, name.substr(i + 1));
        if (t.ok() && t->ok) {
          if (pattern.empty() && !t->rest.empty()) continue;
          name = t->rest;
          advanced = true;
          break;
        }
        if (!t.ok()) return t.error();
      }
    }
    if (advanced) continue;
    // No match; still refuse a malformed remainder.
    while (!pattern.empty()) {
      const Chunk rest = ScanChunk(pattern);
      pattern = rest.rest;
      if (Result<ChunkMatch> check = MatchChunk(rest.chunk, ""); !check.ok()) {
        return check.error();
      }
    }
    return false;
  }
  return name.empty();
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

Result<std::vector<std::string>> ListJobConfigFiles(const std::string& dir) {
  return Glob(JoinPath(dir, "*.json"), 0);
}

Result<model::JobConfig> DecodeJobConfigFile(std::string_view text) {
  // The whole text is checked first so that a syntax error anywhere wins over a type error, and
  // an empty file reads as truncated JSON rather than as an empty request body.
  if (Error err = json::CheckValid(text)) return err;
  model::JobConfig job;
  json::ObjectDecoder d("configFile");
  d.String("name", &job.Name)
      .String("handlerKey", &job.HandlerKey)
      .String("scheduleType", &job.ScheduleType)
      .String("scheduleValue", &job.ScheduleValue)
      .String("defaultParams", &job.DefaultParams);
  if (Error err = d.Decode(text)) return err;
  return job;
}

Error SyncJobConfigs(const Context& ctx, const std::string& dir,
                     const store::JobConfigUpserter& upserter, log::Logger& logger) {
  Result<std::vector<std::string>> files = ListJobConfigFiles(dir);
  if (!files.ok()) return files.error().Wrap("glob job config files");
  if (files->empty()) {
    logger.Info("no job config files found", {{"dir", dir}});
    return Error();
  }
  for (const std::string& path : *files) {
    Result<std::string> data = ReadWholeFile(path);
    if (!data.ok()) return data.error().Wrapf("read %s", path);
    Result<model::JobConfig> job = DecodeJobConfigFile(*data);
    if (!job.ok()) return job.error().Wrapf("parse %s", path);
    if (job->HandlerKey.empty()) return Error::Format("%s: handlerKey is required", path);
    if (Error err = upserter.UpsertByHandlerKey(ctx, *job)) {
      return err.Wrapf("upsert %s", job->HandlerKey);
    }
    logger.Info("synced job config",
                {{"handlerKey", job->HandlerKey}, {"name", job->Name}, {"file", BaseName(path)}});
  }
  return Error();
}

}  // namespace sc::jobdef
