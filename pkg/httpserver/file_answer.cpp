/*
 * Works out the whole answer to a request for a file, as status, headers and an ordered list of
 * body pieces that are either literal text or a span of the file, without doing any file I/O
 * itself. PlanFileAnswer settles the preconditions first, then If-Range, then the content type,
 * and last the ranges; an earlier step that decides the answer returns at once. The helpers above
 * it judge one header each and report through Cond, where "does not apply" is kept apart from
 * "failed". PlanFileError makes the answer when the file could not be opened or read, from an
 * errno value. The functions keep no state between calls.
 */
#include "pkg/httpserver/file_answer.h"

#include <cerrno>
#include <limits>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"

namespace sc {

// Two errors because PlanFileAnswer treats them differently: both end in 416, but a missed overlap
// also reports the file's size in Content-Range, and is forgiven when the file is empty.
const Error kInvalidRange = Error::New("invalid range");
const Error kRangeNoOverlap = Error::New("invalid range: failed to overlap");

// The last position is inclusive, hence the minus one: start 0 and length 500 of 1200 bytes give
// "bytes 0-499/1200". The length must be at least 1, which ParseByteRanges ensures for the ranges
// it returns.
std::string ByteRange::ContentRange(uint64_t size) const {
  return absl::StrCat("bytes ", start, "-", start + length - 1, "/", size);
}

namespace {

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

std::string_view TrimOws(std::string_view s) {
  auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}

// A non-negative decimal that fits in int64, as Go's strconv.ParseInt would accept for a range.
std::optional<uint64_t> ParseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // The limit is that of int64 although the result is unsigned, so larger values are refused
  // rather than clipped.
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so v never exceeds the limit. With v at 922337203685477580 a next
    // digit 7 is accepted and gives exactly the int64 maximum, while 8 is refused.
    if (v > (kMax - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// kNone means that the condition has no say, so the caller goes on to the next one; kFalse means
// that it was evaluated and failed.
enum class Cond { kNone, kTrue, kFalse };

// An entity tag at the start of `s` (after optional whitespace): W/"x" or "x". Returns the tag
// and moves `s` past it, or returns "" when there is no well-formed tag.
std::string_view ScanEtag(std::string_view& s) {
  s = TrimOws(s);
  size_t start = 0;
  if (s.starts_with("W/")) start = 2;
  // Two characters is the shortest tag, an empty pair of quotes. The subtraction cannot wrap,
  // since start is 2 only when the prefix is there.
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      // The tag keeps its quotes and any W/ prefix; the match functions need the prefix to tell
      // weak tags from strong ones.
      std::string_view tag = s.substr(0, i + 1);
      s.remove_prefix(i + 1);
      return tag;
    }
    // Spaces, control bytes and DEL make the tag malformed. A backslash is an ordinary character
    // here, so it does not escape a quote.
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

// Equal weak tags do not match: W/"a" against W/"a" fails because the first character is not a
// quote.
bool EtagStrongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a.front() == '"';
}

bool EtagWeakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// Walks a comma-separated list of entity tags; `match` decides per tag. '*' matches anything.
// Returns kTrue on the first match, kFalse when none matched, kNone for an absent header.
template <typename Match>
Cond MatchEtagList(std::string_view list, Match match) {
  // Only an absent header is kNone. A list that holds nothing but commas ends as kFalse.
  if (list.empty()) return Cond::kNone;
  for (;;) {
    list = TrimOws(list);
    if (list.empty()) break;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return Cond::kTrue;
    std::string_view tag = ScanEtag(list);
    // A malformed tag ends the walk, and what follows it is not looked at. For If-Match that leads
    // to 412; for If-None-Match it counts as no match, and If-Modified-Since is still ignored.
    if (tag.empty()) break;
    if (match(tag)) return Cond::kTrue;
  }
  return Cond::kFalse;
}

bool IsGetOrHead(std::string_view method) { return method == "GET" || method == "HEAD"; }

// A time at or before the Unix epoch stands for "unknown": no Last-Modified is sent and date
// conditions cannot hold.
bool KnownTime(absl::Time t) { return t > absl::UnixEpoch(); }

absl::Time TruncateToSecond(absl::Time t) { return absl::FromUnixSeconds(absl::ToUnixSeconds(t)); }

// Whether the file counts as unmodified since the date in `header` (kNone when the header is
// absent or not a date, or the file's time is unknown).
Cond UnmodifiedSince(std::string_view header, absl::Time modified) {
  if (header.empty() || !KnownTime(modified)) return Cond::kNone;
  std::optional<absl::Time> t = ParseHttpDate(header);
  if (!t) return Cond::kNone;
  // Last-Modified carries whole seconds only, so compare at that precision.
  return TruncateToSecond(modified) <= *t ? Cond::kTrue : Cond::kFalse;
}

// Decides whether a Range may be honoured. Only kFalse drops it; kNone leaves it in force. A
// validator that cannot be checked, such as an unreadable date or an unknown file time, yields
// kFalse, so the client gets the whole file instead of a piece that may not fit what it has.
Cond CheckIfRange(std::string_view method, const HttpHeaders& req, std::string_view etag,
                  absl::Time modified) {
  if (!IsGetOrHead(method)) return Cond::kNone;
  std::string_view ir = req.Get("If-Range");
  if (ir.empty()) return Cond::kNone;
  // Scanning moves a copy, because the untouched value is parsed as a date when it holds no tag.
  std::string_view rest = ir;
  std::string_view tag = ScanEtag(rest);
  if (!tag.empty()) return EtagStrongMatch(tag, etag) ? Cond::kTrue : Cond::kFalse;
  if (!KnownTime(modified)) return Cond::kFalse;
  std::optional<absl::Time> t = ParseHttpDate(ir);
  if (!t) return Cond::kFalse;
  // Equality is required, not "at or before": a file with an older time than the client's date is
  // a different file too.
  return absl::ToUnixSeconds(*t) == absl::ToUnixSeconds(modified) ? Cond::kTrue : Cond::kFalse;
}

void MakeNotModified(FileAnswerPlan& plan) {
  plan.status = 304;
  plan.headers.Del("Content-Type");
  plan.headers.Del("Content-Length");
  plan.headers.Del("Content-Encoding");
  // With an ETag the validator is the tag; Last-Modified would only repeat metadata.
  if (!plan.headers.Get("ETag").empty()) plan.headers.Del("Last-Modified");
  // Unset rather than 0, so the plan states no length at all for a 304.
  plan.content_length.reset();
  plan.body.clear();
}

// Replaces whatever body and type were planned but keeps the other headers, so a Content-Range set
// just before the call survives. The length counts the added newline: "404 page not found" gives
// 19.
void MakeTextError(FileAnswerPlan& plan, int status, std::string_view message) {
  plan.status = status;
  plan.headers.Del("Content-Length");
  plan.headers.Set("Content-Type", std::string(kTextPlain));
  plan.headers.Set("X-Content-Type-Options", "nosniff");
  plan.body.clear();
  plan.body.push_back({std::string(message) + "\n", std::nullopt});
  plan.content_length = plan.body.front().text.size();
}

}  // namespace

// Returns the ranges in the order asked, neither sorted nor merged; no ranges and no error means
// the whole file. For 1000 bytes, "bytes=0-99,-50" gives {0, 100} and {950, 50}. One syntax error
// refuses the entire header, whereas a range outside the file is merely skipped as long as another
// one fits.
Result<std::vector<ByteRange>> ParseByteRanges(std::string_view header, uint64_t size) {
  std::vector<ByteRange> ranges;
  if (header.empty()) return ranges;
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return kInvalidRange;
  header.remove_prefix(kPrefix.size());
  bool no_overlap = false;
  while (true) {
    const size_t comma = header.find(',');
    std::string_view spec = TrimOws(header.substr(0, comma));
    if (!spec.empty()) {
      const size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return kInvalidRange;
      std::string_view first = TrimOws(spec.substr(0, dash));
      std::string_view last = TrimOws(spec.substr(dash + 1));
      if (first.empty()) {
        // "-N": the last N bytes.
        std::optional<uint64_t> n = ParseDecimal(last);
        if (!n) return kInvalidRange;
        // A suffix longer than the file selects all of it. With an empty file this is 0, so no
        // range of length 0 is ever returned.
        const uint64_t take = *n > size ? size : *n;
        if (take == 0) {
          // A zero-length suffix selects nothing.
          no_overlap = true;
        } else {
          ranges.push_back(ByteRange{size - take, take});
        }
      } else {
        std::optional<uint64_t> start = ParseDecimal(first);
        if (!start) return kInvalidRange;
        // Tested before the end is parsed, so a start beyond the file counts as no overlap
        // whatever follows the dash. It also catches every start in an empty file, which keeps
        // size - 1 below from wrapping.
        if (*start >= size) {
          no_overlap = true;
        } else if (last.empty()) {
          ranges.push_back(ByteRange{*start, size - *start});
        } else {
          std::optional<uint64_t> end = ParseDecimal(last);
          if (!end || *start > *end) return kInvalidRange;
          // An end past the file is clipped to its last byte: "900-2000" of 1000 bytes becomes 900
          // to 999, a length of 100.
          const uint64_t clipped = *end >= size ? size - 1 : *end;
          ranges.push_back(ByteRange{*start, clipped - *start + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  if (no_overlap && ranges.empty()) return kRangeNoOverlap;
  return ranges;
}

std::optional<std::string> ContentTypeByExtension(std::string_view file_name) {
  const size_t slash = file_name.find_last_of('/');
  // The directory part goes first, so that a dot in it is not taken for an extension:
  // "v1.2/readme" has none.
  if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
  const size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  // Only the last suffix counts, so "a.tar.gz" is looked up as ".gz". It is lowered because the
  // table holds lower-case entries and is compared exactly.
  std::string ext(file_name.substr(dot));
  for (char& c : ext) c = absl::ascii_tolower(static_cast<unsigned char>(c));
  struct Entry {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Entry kTypes[] = {
      {".log", kTextPlain},
      {".txt", kTextPlain},
      {".csv", "text/csv; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".xml", "text/xml; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".wasm", "application/wasm"},
      {".zip", "application/zip"},
      {".gz", "application/gzip"},
      {".avif", "image/avif"},
      {".gif", "image/gif"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".webp", "image/webp"},
  };
  for (const Entry& e : kTypes) {
    if (e.ext == ext) return std::string(e.type);
  }
  return std::nullopt;
}

// Chooses between plain text and binary only. Bytes of 0x80 and above pass as text, and so does an
// empty head.
std::string SniffContentType(std::string_view head) {
  if (head.size() > 512) head = head.substr(0, 512);
  for (char ch : head) {
    const auto c = static_cast<unsigned char>(ch);
    // Control bytes other than tab, line feed, form feed, carriage return and escape mean
    // binary data.
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return std::string(kTextPlain);
}

FileAnswerPlan PlanFileAnswer(std::string_view method, const HttpHeaders& request_headers,
                              HttpHeaders answer_headers, const FileFacts& file,
                              const std::function<std::string()>& detect_type,
                              std::string_view boundary) {
  FileAnswerPlan plan;
  plan.headers = std::move(answer_headers);
  if (KnownTime(file.modified)) plan.headers.Set("Last-Modified", FormatHttpDate(file.modified));
  const std::string etag(plan.headers.Get("ETag"));

  // Preconditions, in the order that the conditional-request rules give them.
  Cond cond = MatchEtagList(request_headers.Get("If-Match"),
                            [&](std::string_view tag) { return EtagStrongMatch(tag, etag); });
  // If-Unmodified-Since is consulted only without an If-Match, even when its date would have
  // failed.
  if (cond == Cond::kNone) {
    cond = UnmodifiedSince(request_headers.Get("If-Unmodified-Since"), file.modified);
  }
  if (cond == Cond::kFalse) {
    plan.status = 412;
    plan.content_length = 0;
    return plan;
  }
  const Cond none_match =
      MatchEtagList(request_headers.Get("If-None-Match"),
                    [&](std::string_view tag) { return EtagWeakMatch(tag, etag); });
  // A match means that the client already has this version: 304 for a read, but 412 for other
  // methods, which asked to act only if it did not match.
  if (none_match == Cond::kTrue) {
    if (IsGetOrHead(method)) {
      MakeNotModified(plan);
    } else {
      plan.status = 412;
      plan.content_length = 0;
    }
    return plan;
  }
  if (none_match == Cond::kNone && IsGetOrHead(method)) {
    // Not modified since the given date means: modified at or before it.
    if (UnmodifiedSince(request_headers.Get("If-Modified-Since"), file.modified) == Cond::kTrue) {
      MakeNotModified(plan);
      return plan;
    }
  }
  std::string_view range_header = request_headers.Get("Range");
  if (!range_header.empty() &&
      CheckIfRange(method, request_headers, etag, file.modified) == Cond::kFalse) {
    range_header = {};
  }

  std::string content_type;
  // A type set by the caller wins, then the extension; detect_type is called only when both give
  // nothing. The value is kept in a variable because a multipart answer overwrites the header and
  // repeats the type in each part.
  if (plan.headers.Has("Content-Type")) {
    content_type = std::string(plan.headers.Get("Content-Type"));
  } else {
    std::optional<std::string> by_ext = ContentTypeByExtension(file.name);
    content_type = by_ext ? std::move(*by_ext) : detect_type();
    plan.headers.Set("Content-Type", content_type);
  }

  Result<std::vector<ByteRange>> parsed = ParseByteRanges(range_header, file.size);
  std::vector<ByteRange> ranges;
  if (parsed.ok()) {
    ranges = std::move(*parsed);
  } else if (parsed.error().Is(kRangeNoOverlap) && file.size == 0) {
    // Some clients send a Range with every request; an empty file is simply sent whole.
  } else {
    if (parsed.error().Is(kRangeNoOverlap)) {
      plan.headers.Set("Content-Range", absl::StrCat("bytes */", file.size));
    }
    MakeTextError(plan, 416, parsed.error().message());
    return plan;
  }
  uint64_t ranges_total = 0;
  for (const ByteRange& r : ranges) ranges_total += r.length;
  // Two ranges of 600 bytes from a file of 1000 add up to 1200 and fall back to a plain 200.
  // Overlaps whose sum stays within the size are still served.
  if (ranges_total > file.size) {
    // More bytes asked than the file holds: overlapping ranges, likely abuse. Send it whole.
    ranges.clear();
  }

  if (ranges.empty()) {
    plan.status = 200;
    plan.content_length = file.size;
    if (file.size > 0) plan.body.push_back({"", ByteRange{0, file.size}});
  } else if (ranges.size() == 1) {
    plan.status = 206;
    plan.headers.Set("Content-Range", ranges.front().ContentRange(file.size));
    plan.content_length = ranges.front().length;
    plan.body.push_back({"", ranges.front()});
  } else {
    // Two ranges make five pieces: head, span, head, span, closing boundary. Content-Range stands
    // in each part's head, not among the answer's own headers.
    plan.status = 206;
    plan.headers.Set("Content-Type",
                     absl::StrCat("multipart/byteranges; boundary=", std::string(boundary)));
    uint64_t total = 0;
    for (size_t i = 0; i < ranges.size(); ++i) {
      std::string head = absl::StrCat(i == 0 ? "" : "\r\n", "--", std::string(boundary),
                                      "\r\nContent-Range: ", ranges[i].ContentRange(file.size),
                                      "\r\nContent-Type: ", content_type, "\r\n\r\n");
      // Added before the head is moved into the plan. The total must count every boundary and part
      // head besides the file bytes, since it becomes the Content-Length.
      total += head.size() + ranges[i].length;
      plan.body.push_back({std::move(head), std::nullopt});
      plan.body.push_back({"", ranges[i]});
    }
    std::string tail = absl::StrCat("\r\n--", std::string(boundary), "--\r\n");
    total += tail.size();
    plan.body.push_back({std::move(tail), std::nullopt});
    plan.content_length = total;
  }
  // Reached only by 200 and 206 answers; the 304, 412 and 416 ones have returned before.
  plan.headers.Set("Accept-Ranges", "bytes");
  return plan;
}

FileAnswerPlan PlanFileError(int errno_value, HttpHeaders answer_headers) {
  FileAnswerPlan plan;
  plan.headers = std::move(answer_headers);
  switch (errno_value) {
    case ENOENT:
    case ENOTDIR:
    case EISDIR:  // directories are not listed
    case ELOOP:   // a link, which is not followed
      MakeTextError(plan, 404, "404 page not found");
      break;
    case EACCES:
    case EPERM:
      MakeTextError(plan, 403, "403 Forbidden");
      break;
    // Any other value, such as EMFILE or EIO, is reported as the server's failure without naming
    // the cause to the client.
    default:
      MakeTextError(plan, 500, "500 Internal Server Error");
      break;
  }
  return plan;
}

}  // namespace sc
