/*
 * Implements the header list, percent-decoding, query parsing, status phrases and HTTP dates for
 * messages. Header names compare without regard to ASCII case, and a lookup goes through a
 * message's own fields first and then through its block, if it has one, whose fields were checked
 * and rendered to text when it was built. Queries are split before they are decoded, so that
 * escaped separators remain data. Dates are written in one layout but read in three, each tried
 * from the start with a fresh scanner. Parsers report bad input through an empty optional or by
 * dropping the pair, while Block throws.
 */
#include "pkg/httpserver/http_message.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"

namespace sc {

// Folds ASCII letters only and does not depend on the locale; other bytes must be identical.
bool AsciiEqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (absl::ascii_tolower(static_cast<unsigned char>(a[i])) !=
        absl::ascii_tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

void HttpHeaders::Add(std::string name, std::string value) {
  fields_.push_back(Field{std::move(name), std::move(value)});
}

// Leaves exactly one own field of this name, at the position of the first one, so the order of the
// others is kept. With the fields A, X, B, x, setting x replaces the second and erases the fourth.
// Fields of a block are not touched, but Get finds the new one before them.
void HttpHeaders::Set(std::string name, std::string value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const Field& f) { return AsciiEqualsIgnoreCase(f.name, name); });
  if (first == fields_.end()) {
    Add(std::move(name), std::move(value));
    return;
  }
  const size_t keep = static_cast<size_t>(first - fields_.begin());
  // The index counts elements as erase_if goes through them. It is captured by reference, so that
  // copies of the predicate inside the algorithm share one count.
  size_t i = 0;
  std::erase_if(fields_, [&](const Field& f) {
    const bool drop = i != keep && AsciiEqualsIgnoreCase(f.name, name);
    ++i;
    return drop;
  });
  // The index still holds after the erasing, because keep was the first match and nothing before
  // it was removed.
  fields_[keep] = Field{std::move(name), std::move(value)};
}

// Removes every own field of the name; one that is not there is no error. Fields in the block
// stay.
void HttpHeaders::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return AsciiEqualsIgnoreCase(f.name, name); });
}

namespace {

bool IsTokenChar(char c) {
  if (absl::ascii_isalnum(static_cast<unsigned char>(c))) return true;
  // The punctuation that HTTP allows in a token. Colon, space and control characters are not in
  // it, so a name cannot break up its "name: value" line.
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

// Checks each field once and renders it, so that the finished text can be used again without
// further checks. A bad field throws, and no block comes into being.
HttpHeaders::Block::Block(std::vector<Field> fields) : fields_(std::move(fields)) {
  for (const Field& f : fields_) {
    if (f.name.empty() || !std::all_of(f.name.begin(), f.name.end(), IsTokenChar)) {
      throw std::invalid_argument("header block: field name is not a token: " + f.name);
    }
    // A CR or LF would end the line early and let a value start a field of its own. The view has
    // an explicit length because the set contains a NUL, at which a plain literal would stop.
    if (f.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      throw std::invalid_argument("header block: field value with CR, LF or NUL: " + f.name);
    }
    // A second copy of one of these could contradict what the server writes, above all about where
    // the body ends.
    for (std::string_view own : {"Content-Length", "Transfer-Encoding", "Connection", "Date"}) {
      if (AsciiEqualsIgnoreCase(f.name, own)) {
        throw std::invalid_argument("header block: the server writes " + f.name + " itself");
      }
    }
    // Each field ends its own line, but the blank line that closes a header section is not part of
    // this text.
    absl::StrAppend(&text_, f.name, ": ", f.value, "\r\n");
  }
}

bool HttpHeaders::Has(std::string_view name) const {
  auto named = [&](const Field& f) { return AsciiEqualsIgnoreCase(f.name, name); };
  return std::any_of(fields_.begin(), fields_.end(), named) ||
         (block_ != nullptr &&
          std::any_of(block_->fields().begin(), block_->fields().end(), named));
}

// Gives the first match, own fields before the block's. The view points into the stored field and
// must not be used after that field is changed or removed. An absent field and an empty one both
// give an empty view; Has tells them apart.
std::string_view HttpHeaders::Get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (AsciiEqualsIgnoreCase(f.name, name)) return f.value;
  }
  if (block_ != nullptr) {
    for (const Field& f : block_->fields()) {
      if (AsciiEqualsIgnoreCase(f.name, name)) return f.value;
    }
  }
  return {};
}

// Lists repeated fields in stored order, own ones first and then those of the block. The views
// depend on the fields just as those of Get do.
std::vector<std::string_view> HttpHeaders::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Field& f : fields_) {
    if (AsciiEqualsIgnoreCase(f.name, name)) out.push_back(f.value);
  }
  if (block_ != nullptr) {
    for (const Field& f : block_->fields()) {
      if (AsciiEqualsIgnoreCase(f.name, name)) out.push_back(f.value);
    }
  }
  return out;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Cannot be confused with a digit, since those give 0 to 15.
  return -1;
}

// Decodes in a single pass, so a decoded percent sign is not looked at again: "%2541" gives "%41".
// One bad escape makes the whole text fail instead of passing through half decoded.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Two more characters must follow the percent sign. In "%4" the index is 0 and the size 2,
      // so it fails; "%41" has size 3 and passes.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = HexValue(s[i + 1]);
      const int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%41" this is 4 * 16 + 1 = 65, the letter A.
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two digits; the loop's own step moves past the percent sign's place.
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// In a query a plus stands for a space, so a literal plus has to arrive as %2B.
std::optional<std::string> UnescapeQueryComponent(std::string_view s) { return Unescape(s, true); }

// In a path a plus is an ordinary character and stays as it is.
std::optional<std::string> UnescapePath(std::string_view s) { return Unescape(s, false); }

// Collects repeated keys in order: "a=1&b=2&a=3" gives a the values 1 and 3. A pair that cannot be
// used is left out and the others still count, so this has no failure result.
HttpQuery ParseQuery(std::string_view raw_query) {
  HttpQuery out;
  while (!raw_query.empty()) {
    std::string_view pair;
    const size_t amp = raw_query.find('&');
    if (amp == std::string_view::npos) {
      pair = raw_query;
      raw_query = {};
    } else {
      pair = raw_query.substr(0, amp);
      raw_query.remove_prefix(amp + 1);
    }
    // Semicolons used to separate pairs too; such a pair is ambiguous, so it is dropped.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // A pair without an equals sign is a key with an empty value. Only the first sign splits, so
    // "a=b=c" gives the value "b=c".
    std::string_view key = pair;
    std::string_view value;
    if (const size_t eq = pair.find('='); eq != std::string_view::npos) {
      key = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    // Decoded after the split, so that "a=1%262" yields the single value "1&2" rather than two
    // pairs.
    std::optional<std::string> k = UnescapeQueryComponent(key);
    std::optional<std::string> v = UnescapeQueryComponent(value);
    if (!k || !v) continue;
    out[std::move(*k)].push_back(std::move(*v));
  }
  return out;
}

// Returns the first value of the name, or an empty string both for a missing name and for an empty
// value. It asks Query() for the whole map on each call, so a caller that needs several values
// does better to keep the map.
std::string HttpRequest::QueryValue(std::string_view name) const {
  HttpQuery q = Query();
  auto it = q.find(std::string(name));
  if (it == q.end() || it->second.empty()) return {};
  return it->second.front();
}

// The phrases are literals, so the views stay valid for the whole run. A code that is not listed
// gives an empty view, and the caller has to cope with that.
std::string_view HttpStatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

namespace {

constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed",
                                                        "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over a date text; every step either consumes what it expects or fails.
class DateScanner {
 public:
  explicit DateScanner(std::string_view s) : s_(s) {}

  // Compares case exactly, unlike Name, so "gmt" is not taken for "GMT". A failed step leaves the
  // position where it was.
  bool Literal(std::string_view lit) {
    if (!s_.substr(pos_).starts_with(lit)) return false;
    pos_ += lit.size();
    return true;
  }
  // Exactly `digits` decimal digits; a leading space counts as a zero when `space_pad` is set.
  bool Number(int digits, bool space_pad, int* out) {
    // Checked before anything is read, so the loop stays inside the text.
    if (pos_ + static_cast<size_t>(digits) > s_.size()) return false;
    int v = 0;
    for (int i = 0; i < digits; ++i) {
      const char c = s_[pos_ + static_cast<size_t>(i)];
      // Lets " 6" read as 6: the space is skipped while v is still 0. Only the first of several
      // places may be blank, so two spaces are not a number.
      if (c == ' ' && space_pad && i == 0 && digits > 1) continue;
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos_ += static_cast<size_t>(digits);
    *out = v;
    return true;
  }
  // Takes the first name that the rest begins with, ignoring case, and gives its index from 0. It
  // does not look at what follows: "Sunday" passes as "Sun", and the literal after it is what
  // fails.
  template <size_t N>
  bool Name(const std::array<std::string_view, N>& names, int* index) {
    for (size_t i = 0; i < N; ++i) {
      const std::string_view rest = s_.substr(pos_);
      if (rest.size() >= names[i].size() &&
          AsciiEqualsIgnoreCase(rest.substr(0, names[i].size()), names[i])) {
        pos_ += names[i].size();
        *index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  // Reads hh:mm:ss but checks the digits only; MakeTime checks the ranges.
  bool Clock(int* h, int* m, int* s) {
    return Number(2, false, h) && Literal(":") && Number(2, false, m) && Literal(":") &&
           Number(2, false, s);
  }
  // Without this check a valid date followed by other text would be accepted.
  bool AtEnd() const { return pos_ == s_.size(); }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

// Takes the month counted from 1 and gives nothing for a date that does not exist. Second 60 is
// refused too, so a leap second does not parse.
std::optional<absl::Time> MakeTime(int year, int month, int day, int h, int m, int s) {
  if (month < 1 || month > 12 || day < 1 || h > 23 || m > 59 || s > 59) return std::nullopt;
  const absl::CivilSecond cs(year, month, day, h, m, s);
  // CivilSecond normalises overflowing days instead of failing: 30 February 2024 turns into 1
  // March. Comparing the parts with the input catches that.
  if (cs.year() != year || cs.month() != month || cs.day() != day) return std::nullopt;
  return absl::FromCivil(cs, absl::UTCTimeZone());
}

}  // namespace

// Works in UTC and drops fractions of a second, so a time ending in 05.250 is written as 05.
// Comparisons with a parsed date have to drop them as well.
std::string FormatHttpDate(absl::Time t) {
  const absl::CivilSecond cs = absl::ToCivilSecond(t, absl::UTCTimeZone());
  // absl::Weekday counts from Monday.
  static constexpr std::array<std::string_view, 7> kFromMonday = {"Mon", "Tue", "Wed", "Thu",
                                                                  "Fri", "Sat", "Sun"};
  const auto wd = static_cast<size_t>(absl::GetWeekday(cs));
  return absl::StrFormat("%s, %02d %s %04d %02d:%02d:%02d GMT", kFromMonday[wd], cs.day(),
                         kMonths[static_cast<size_t>(cs.month() - 1)], cs.year(), cs.hour(),
                         cs.minute(), cs.second());
}

// Tries the three layouts in turn, each with a new scanner, because a failed attempt may already
// have moved forward. Every layout sets all the fields that it passes on, so leftovers from an
// earlier attempt do not matter. The weekday must be present but takes no part in the result.
std::optional<absl::Time> ParseHttpDate(std::string_view s) {
  int wd = 0, day = 0, mon = 0, year = 0, h = 0, m = 0, sec = 0;
  {  // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
    DateScanner p(s);
    if (p.Name(kShortDays, &wd) && p.Literal(", ") && p.Number(2, false, &day) && p.Literal(" ") &&
        p.Name(kMonths, &mon) && p.Literal(" ") && p.Number(4, false, &year) && p.Literal(" ") &&
        p.Clock(&h, &m, &sec) && p.Literal(" GMT") && p.AtEnd()) {
      return MakeTime(year, mon + 1, day, h, m, sec);
    }
  }
  {  // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
    DateScanner p(s);
    if (p.Name(kLongDays, &wd) && p.Literal(", ") && p.Number(2, false, &day) && p.Literal("-") &&
        p.Name(kMonths, &mon) && p.Literal("-") && p.Number(2, false, &year) && p.Literal(" ") &&
        p.Clock(&h, &m, &sec) && p.Literal(" GMT") && p.AtEnd()) {
      // A two-digit year from 69 to 99 falls in the 1900s and the rest in the 2000s: 94 is 1994,
      // 68 is 2068.
      year += year >= 69 ? 1900 : 2000;
      return MakeTime(year, mon + 1, day, h, m, sec);
    }
  }
  {  // asctime: Sun Nov  6 08:49:37 1994
    DateScanner p(s);
    // The literal takes one space after the month, and the padded number takes the second one
    // together with the 6.
    if (p.Name(kShortDays, &wd) && p.Literal(" ") && p.Name(kMonths, &mon) && p.Literal(" ") &&
        p.Number(2, true, &day) && p.Literal(" ") && p.Clock(&h, &m, &sec) && p.Literal(" ") &&
        p.Number(4, false, &year) && p.AtEnd()) {
      return MakeTime(year, mon + 1, day, h, m, sec);
    }
  }
  return std::nullopt;
}

}  // namespace sc
