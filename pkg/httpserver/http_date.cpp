/*
 * Converts between absl::Time and the date texts of HTTP headers. Writing produces a single form,
 * while reading tries three forms in turn, each with a fresh scanner at the start of the text. The
 * scanner checks just the shape; the numbers it collects then go through one shared range and
 * calendar check. Everything is taken as UTC.
 */
#include "pkg/httpserver/http_date.h"

#include <array>
#include <cstddef>

#include "absl/strings/str_format.h"
#include "absl/time/civil_time.h"
#include "pkg/httpserver/http_head.h"

namespace sc {

namespace {

// Name() returns the position in these tables, so their order matters.
constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed",
                                                        "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
// Positions start at 0, hence the `mon + 1` in the parser and the `month() - 1` in the formatter.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over a date text; every step either consumes what it expects or fails.
class DateScanner {
 public:
  // Keeps a view, so the text must outlive the scanner.
  explicit DateScanner(std::string_view s) : s_(s) {}

  bool Literal(std::string_view lit) {
    if (!s_.substr(pos_).starts_with(lit)) return false;
    pos_ += lit.size();
    return true;
  }
  // Exactly `digits` decimal digits; a leading space counts as a zero when `space_pad` is set.
  bool Number(int digits, bool space_pad, int* out) {
    // Checked before the loop, which indexes without further tests.
    if (pos_ + static_cast<size_t>(digits) > s_.size()) return false;
    int v = 0;
    for (int i = 0; i < digits; ++i) {
      const char c = s_[pos_ + static_cast<size_t>(i)];
      // With padding, " 6" reads as 6; a space in the last place still fails.
      if (c == ' ' && space_pad && i == 0 && digits > 1) continue;
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    // The cursor and the result change only once all digits are accepted.
    pos_ += static_cast<size_t>(digits);
    *out = v;
    return true;
  }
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
  // Checks the layout alone: "99:99:99" passes here and is refused by MakeTime.
  bool Clock(int* h, int* m, int* s) {
    return Number(2, false, h) && Literal(":") && Number(2, false, m) && Literal(":") &&
           Number(2, false, s);
  }
  bool AtEnd() const { return pos_ == s_.size(); }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

std::optional<absl::Time> MakeTime(int year, int month, int day, int h, int m, int s) {
  if (month < 1 || month > 12 || day < 1 || h > 23 || m > 59 || s > 59) return std::nullopt;
  const absl::CivilSecond cs(year, month, day, h, m, s);
  // CivilSecond normalizes instead of failing: 30 February 2024 becomes 1 March. A changed field
  // therefore reveals a day that does not exist.
  if (cs.year() != year || cs.month() != month || cs.day() != day) return std::nullopt;
  return absl::FromCivil(cs, absl::UTCTimeZone());
}

}  // namespace

std::string FormatHttpDate(absl::Time t) {
  const absl::CivilSecond cs = absl::ToCivilSecond(t, absl::UTCTimeZone());
  // absl::Weekday counts from Monday.
  static constexpr std::array<std::string_view, 7> kFromMonday = {"Mon", "Tue", "Wed", "Thu",
                                                                  "Fri", "Sat", "Sun"};
  // The kShortDays table starts on Sunday and would be off by one here.
  const auto wd = static_cast<size_t>(absl::GetWeekday(cs));
  return absl::StrFormat("%s, %02d %s %04d %02d:%02d:%02d GMT", kFromMonday[wd], cs.day(),
                         kMonths[static_cast<size_t>(cs.month() - 1)], cs.year(), cs.hour(),
                         cs.minute(), cs.second());
}

// Once the text fits a form, MakeTime's verdict is final and no other form is tried. The weekday
// must be a known name but is not compared with the date.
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
      // Two-digit years pivot at 69: 94 gives 1994, 69 gives 1969 and 68 gives 2068.
      year += year >= 69 ? 1900 : 2000;
      return MakeTime(year, mon + 1, day, h, m, sec);
    }
  }
  {  // asctime: Sun Nov  6 08:49:37 1994
    // This form names no zone and pads a one-digit day with a space.
    DateScanner p(s);
    if (p.Name(kShortDays, &wd) && p.Literal(" ") && p.Name(kMonths, &mon) && p.Literal(" ") &&
        p.Number(2, true, &day) && p.Literal(" ") && p.Clock(&h, &m, &sec) && p.Literal(" ") &&
        p.Number(4, false, &year) && p.AtEnd()) {
      return MakeTime(year, mon + 1, day, h, m, sec);
    }
  }
  return std::nullopt;
}

}  // namespace sc
