#include "pkg/cron/schedule.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "absl/strings/str_format.h"
#include "absl/time/civil_time.h"
#include "pkg/timeutil/duration.h"

namespace sc::cron {
namespace {

// The allowed values of one field as a bit set, and whether the field was left unrestricted.
struct Field {
  // Bit v stands for the value v itself, not v - min: day 31 is bit 31, minute 59 is bit 59, so 64
  // bits hold the widest field.
  uint64_t bits = 0;
  // Set by an item "*" or "?" with no step or a step of 1. The bits alone cannot tell "*" from
  // "1-31", yet the day rule in DayMatches treats them differently.
  bool star = false;

  [[nodiscard]] bool Has(int v) const { return ((bits >> v) & 1U) != 0; }
};

struct FieldSpec {
  const char* name;
  int min;
  int max;
  std::span<const std::string_view> names;  // value min+i is called names[i]
};

constexpr std::string_view kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                            "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::string_view kDayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

constexpr FieldSpec kMinute{"minute", 0, 59, {}};
constexpr FieldSpec kHour{"hour", 0, 23, {}};
constexpr FieldSpec kDayOfMonth{"day-of-month", 1, 31, {}};
constexpr FieldSpec kMonth{"month", 1, 12, kMonthNames};
constexpr FieldSpec kDayOfWeek{"day-of-week", 0, 6, kDayNames};
// In the order the fields stand in an expression. The parsing loops index this table and the text
// parts alike, and CronSchedule's constructor unpacks its array in the same order, so all of them
// must change together.
constexpr const FieldSpec* kFieldSpecs[] = {&kMinute, &kHour, &kDayOfMonth, &kMonth, &kDayOfWeek};

// Ten years always hold a 29 February (at most eight years apart) and leave room for zones
// whose transitions skip the only matching wall times of a while.
constexpr int kHorizonYears = 10;

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// (absl's splitting helpers take absl::string_view, which this abseil build keeps distinct from
// std::string_view.)
std::vector<std::string_view> Split(std::string_view s, char sep) {
  // Keeps empty parts: "1,,2" gives three and "" gives one, so callers may read parts[0] without a
  // check and can report an empty item. The views point into the caller's text.
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

std::vector<std::string_view> SplitBlanks(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsBlank(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !IsBlank(s[i])) ++i;
    if (i > start) parts.push_back(s.substr(start, i - start));
  }
  return parts;
}

std::string Join(const std::vector<std::string_view>& parts) {
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out.push_back(' ');
    out.append(p);
  }
  return out;
}

// Parses unsigned decimal digits; values too large for any field saturate, so that the range
// check reports them.
std::optional<int64_t> ParseNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Capping after each digit keeps v * 10 within ten million, so no length of input overflows.
    v = std::min<int64_t>(v * 10 + (c - '0'), 1'000'000);
  }
  return v;
}

// Parses a value as a decimal number or, for fields with names, a name in any letter case.
Result<int64_t> ParseValue(std::string_view text, const FieldSpec& spec) {
  if (text.empty()) return Error::New("missing value");
  if (std::optional<int64_t> v = ParseNumber(text)) {
    if (text.size() > 9) return Error::Format("%s is above the maximum %d", text, spec.max);
    return *v;
  }
  if (spec.names.empty()) return Error::Format("\"%s\" is not a number", text);
  // Only ASCII letters are folded, and the whole word must equal a name: "Mon" is accepted,
  // "monday" is not.
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (size_t i = 0; i < spec.names.size(); ++i) {
    // The index is shifted by the field's minimum: "jan" is 1 + 0 = 1, "mon" is 0 + 1 = 1.
    if (lower == spec.names[i]) return spec.min + static_cast<int64_t>(i);
  }
  return Error::Format("\"%s\" is not a number or a name", text);
}

// Adds one list item ("*", "?", "5", "1-10", "1-10/3", "*/15", "5/15", "mon-fri") to `field`.
Error ParseItem(std::string_view item, const FieldSpec& spec, Field& field) {
  if (item.empty()) return Error::New("empty list item");
  // The slash is split off before the hyphen, so "1-10/3" becomes the range "1-10" and the step
  // "3".
  std::vector<std::string_view> range_step = Split(item, '/');
  if (range_step.size() > 2) return Error::Format("too many slashes in \"%s\"", item);
  std::string_view range = range_step[0];

  int64_t start = 0;
  int64_t end = 0;
  bool star = false;
  bool single = false;
  if (range == "*" || range == "?") {
    start = spec.min;
    end = spec.max;
    star = true;
  } else {
    // There are no negative numbers: "-1" splits into "" and "1", and the empty lower bound is
    // refused as a missing value.
    std::vector<std::string_view> bounds = Split(range, '-');
    if (bounds.size() > 2) return Error::Format("too many hyphens in \"%s\"", item);
    Result<int64_t> lo = ParseValue(bounds[0], spec);
    if (!lo.ok()) return lo.error();
    start = *lo;
    if (bounds.size() == 2) {
      Result<int64_t> hi = ParseValue(bounds[1], spec);
      if (!hi.ok()) return hi.error();
      end = *hi;
    } else {
      end = start;
      single = true;
    }
  }

  int64_t step = 1;
  if (range_step.size() == 2) {
    const std::optional<int64_t> parsed = ParseNumber(range_step[1]);
    if (!parsed || *parsed == 0) {
      return Error::Format("step must be a positive number, got \"%s\"", range_step[1]);
    }
    step = *parsed;
    if (single) end = spec.max;  // "a/step" runs from a to the field's maximum
    if (step > 1) star = false;
  }

  // These checks must come before the loop below, which shifts by the value. The start is held
  // against the maximum before it is compared with the end, so "70/5" for minutes, whose end has
  // become 59, reports 70 as too large rather than as a reversed range.
  if (start < spec.min) return Error::Format("%d is below the minimum %d", start, spec.min);
  if (start > spec.max) return Error::Format("%d is above the maximum %d", start, spec.max);
  if (end > spec.max) return Error::Format("%d is above the maximum %d", end, spec.max);
  if (start > end) return Error::Format("range start %d is beyond its end %d", start, end);

  // "1-10/3" sets bits 1, 4, 7 and 10; "5/15" for minutes sets 5, 20, 35 and 50. Items of a list
  // accumulate, and duplicates merge.
  for (int64_t v = start; v <= end; v += step) field.bits |= uint64_t{1} << v;
  field.star = field.star || star;
  return Error();
}

Result<Field> ParseField(std::string_view text, const FieldSpec& spec) {
  Field field;
  for (std::string_view item : Split(text, ',')) {
    // An Error tests true when it holds a failure. The first bad item ends the field, and the
    // message quotes the whole field: `invalid minute field "1,5-70": 70 is above the maximum 59`.
    if (Error err = ParseItem(item, spec, field)) {
      return err.Wrapf("invalid %s field \"%s\"", spec.name, text);
    }
  }
  return field;
}

int DaysInMonthAtMost(int month) {
  // Indexed by month from 1, with an unused entry 0. February counts 29 days so that "0 0 29 2 *"
  // is accepted.
  static constexpr std::array<int, 13> kDays = {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return kDays[month];
}

int WeekdayIndex(absl::CivilDay d) {
  // absl counts from Monday; cron counts from Sunday.
  return (static_cast<int>(absl::GetWeekday(d)) + 1) % 7;
}

class CronSchedule final : public Schedule {
 public:
  CronSchedule(std::array<Field, 5> fields, absl::TimeZone zone)
      : minute_(fields[0]),
        hour_(fields[1]),
        dom_(fields[2]),
        month_(fields[3]),
        dow_(fields[4]),
        zone_(zone) {}

  // Whether any calendar day can ever match; the minute and hour fields always hold a value.
  bool CanMatch() const {
    if (dom_.star || !dow_.star) return true;  // the day of week alone decides, or either does
    for (int m = 1; m <= 12; ++m) {
      if (!month_.Has(m)) continue;
      // Reached only when the day of month decides alone. "0 0 31 4,6 *" finds no day 31 in either
      // month and gives false; "0 0 31 1,4 *" is saved by January.
      for (int d = 1; d <= DaysInMonthAtMost(m); ++d) {
        if (dom_.Has(d)) return true;
      }
    }
    return false;
  }

  absl::Time Next(absl::Time after) const override {
    if (after == absl::InfiniteFuture() || after == absl::InfinitePast()) {
      return absl::InfiniteFuture();
    }
    const absl::Time first = FirstOccurrence(after);
    // With the hour field "*", the second occurrence of a repeated wall time fires too.
    return hour_.star ? std::min(first, SecondOccurrence(after)) : first;
  }

  ClockChange ChangeAt(absl::Time prev, absl::Time at) const override {
    if (zone_.At(zone_.At(at).cs).kind == absl::TimeZone::TimeInfo::REPEATED) {
      return ClockChange::kRepeated;
    }
    absl::TimeZone::CivilTransition change;
    if (!zone_.NextTransition(prev, &change) || change.to <= change.from) return ClockChange::kNone;
    // The clock jumps forward from `change.from` to `change.to`, the first wall time after it.
    if (zone_.At(change.to).pre > at || !Skips(change)) return ClockChange::kNone;
    return ClockChange::kAfterSkipped;
  }

 private:
  // If either field is unrestricted its bits are full, so "and" leaves the other to decide. With
  // both restricted, "0 0 13 * 5" matches each 13th and each Friday.
  bool DayMatches(absl::CivilDay d) const {
    const bool dom = dom_.Has(d.day());
    const bool dow = dow_.Has(WeekdayIndex(d));
    if (dom_.star || dow_.star) return dom && dow;
    return dom || dow;
  }

  // Moves `c` to the first matching wall-clock minute at or after it; false past `limit`.
  bool NextMatch(absl::CivilMinute& c, absl::civil_year_t limit) const {
    while (c.year() <= limit) {
      if (!month_.Has(c.month())) {
        // Each jump lands on the very start of the next month, day or hour, so no earlier match is
        // passed over. The checks run from the largest unit down and start again after a jump,
        // because the new position may fail a larger unit: an hour step from 23:00 enters a new
        // day.
        c = absl::CivilMinute(absl::CivilMonth(c) + 1);
      } else if (!DayMatches(absl::CivilDay(c))) {
        c = absl::CivilMinute(absl::CivilDay(c) + 1);
      } else if (!hour_.Has(c.hour())) {
        c = absl::CivilMinute(absl::CivilHour(c) + 1);
      } else if (!minute_.Has(c.minute())) {
        c += 1;
      } else {
        return true;
      }
    }
    return false;
  }

  // The first activation after `after` at a wall time's only or first occurrence. Skipped wall
  // times do not fire; taking repeated ones at their first occurrence keeps activation instants
  // increasing with wall time.
  absl::Time FirstOccurrence(absl::Time after) const {
    absl::CivilMinute c = absl::CivilMinute(zone_.At(after).cs) + 1;
    const absl::civil_year_t limit = c.year() + kHorizonYears;
    while (NextMatch(c, limit)) {
      const absl::TimeZone::TimeInfo info = zone_.At(absl::CivilSecond(c));
      if (info.kind != absl::TimeZone::TimeInfo::SKIPPED && info.pre > after) return info.pre;
      c += 1;
    }
    return absl::InfiniteFuture();
  }

  // The first activation after `after` at the second occurrence of a repeated wall time, looked
  // for only in the repeated stretch that `after` lies in or comes just before.
  absl::Time SecondOccurrence(absl::Time after) const {
    absl::CivilMinute c = RepeatStart(after);
    const absl::civil_year_t limit = c.year() + 1;
    while (NextMatch(c, limit)) {
      const absl::TimeZone::TimeInfo info = zone_.At(absl::CivilSecond(c));
      if (info.kind != absl::TimeZone::TimeInfo::REPEATED) break;
      if (info.post > after) return info.post;
      c += 1;
    }
    return absl::InfiniteFuture();
  }

  // The first wall time of the repeated stretch that `after` lies in the first occurrence of, or
  // the minute after `after`'s wall time when it lies in none.
  absl::CivilMinute RepeatStart(absl::Time after) const {
    const absl::CivilMinute own = absl::CivilMinute(zone_.At(after).cs) + 1;
    absl::TimeZone::CivilTransition next;
    if (!zone_.NextTransition(after, &next) || next.to >= next.from) return own;
    // The clock goes back from `next.from` to `next.to`: the wall times between them come again.
    if (zone_.At(after).cs < next.to) return own;
    return std::min(own, absl::CivilMinute(next.to));
  }

  // Whether the skipped wall times of `change` hold a time this schedule matches.
  bool Skips(const absl::TimeZone::CivilTransition& change) const {
    absl::CivilMinute c(change.from);
    const absl::CivilMinute end(change.to);
    if (!NextMatch(c, c.year() + 1)) return false;
    return c < end;
  }

  Field minute_, hour_, dom_, month_, dow_;
  absl::TimeZone zone_;
};

// A fixed delay counted from the given time. It needs no zone, since it adds elapsed time rather
// than wall-clock time.
class EverySchedule final : public Schedule {
 public:
  explicit EverySchedule(absl::Duration delay) : delay_(delay) {}

  absl::Time Next(absl::Time after) const override {
    if (after == absl::InfiniteFuture() || after == absl::InfinitePast()) {
      return absl::InfiniteFuture();
    }
    // ToUnixSeconds rounds toward the past, so this is `after` without its fraction of a second.
    return absl::FromUnixSeconds(absl::ToUnixSeconds(after)) + delay_;
  }

  std::optional<absl::Duration> FixedDelay() const override { return delay_; }

 private:
  absl::Duration delay_;
};

// IANA names are letters, digits, "/", "_", "-" and "+". Anything else (an absolute path, "..",
// a "file:" prefix) would let the zone loader open arbitrary files.
bool IsSafeZoneName(std::string_view name) {
  // A slash is allowed inside a name, as in "Asia/Tokyo", but not first. Dots are outside the set
  // below, which rules out "..".
  if (name.empty() || name[0] == '/') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '/' || c == '_' || c == '-' || c == '+';
    if (!ok) return false;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Expects `spec` trimmed and starting with "@". Names are compared exactly and in lower case, so
// "@DAILY" and "@daily 0" are both unrecognized.
Result<std::shared_ptr<const Schedule>> ParseDescriptor(std::string_view spec,
                                                        absl::TimeZone zone) {
  constexpr std::string_view kEvery = "@every";
  // The word must end here, or "@everyday" would be read as a delay of "day"; instead it falls
  // through to the table and is refused.
  if (spec.substr(0, kEvery.size()) == kEvery &&
      (spec.size() == kEvery.size() || IsBlank(spec[kEvery.size()]))) {
    const std::string_view text = TrimBlanks(spec.substr(kEvery.size()));
    Result<absl::Duration> d = timeutil::ParseDuration(text);
    if (!d.ok()) return d.error().Wrap("invalid @every duration");
    if (*d <= absl::ZeroDuration()) {
      return Error::Format("@every needs a positive duration, got %s", text);
    }
    // 1500ms truncates to 1s; 100ms truncates to zero and is raised to 1s, because a zero delay
    // would let Next return a time that is not after its argument.
    absl::Duration delay = absl::Trunc(*d, absl::Seconds(1));
    if (delay < absl::Seconds(1)) delay = absl::Seconds(1);
    return std::shared_ptr<const Schedule>(std::make_shared<EverySchedule>(delay));
  }

  struct Descriptor {
    std::string_view name;
    std::string_view fields;
  };
  static constexpr Descriptor kDescriptors[] = {
      {"@yearly", "0 0 1 1 *"}, {"@annually", "0 0 1 1 *"}, {"@monthly", "0 0 1 * *"},
      {"@weekly", "0 0 * * 0"}, {"@daily", "0 0 * * *"},    {"@midnight", "0 0 * * *"},
      {"@hourly", "0 * * * *"},
  };
  for (const Descriptor& d : kDescriptors) {
    if (spec != d.name) continue;
    std::array<Field, 5> fields;
    std::vector<std::string_view> parts = Split(d.fields, ' ');
    // The result is dereferenced unchecked, which holds only while the table's texts are valid and
    // have five parts separated by single spaces.
    for (size_t i = 0; i < fields.size(); ++i) fields[i] = *ParseField(parts[i], *kFieldSpecs[i]);
    return std::shared_ptr<const Schedule>(std::make_shared<CronSchedule>(fields, zone));
  }
  return Error::Format("unrecognized descriptor: %s", spec);
}

}  // namespace

Result<absl::TimeZone> LoadZone(std::string_view name) {
  if (name == "Local") return absl::LocalTimeZone();
  absl::TimeZone zone;
  if (!IsSafeZoneName(name) || !absl::LoadTimeZone(std::string(name), &zone)) {
    return Error::Format("unknown time zone \"%s\"", name);
  }
  return zone;
}

Result<std::shared_ptr<const Schedule>> ParseSchedule(std::string_view text) {
  return ParseSchedule(text, absl::LocalTimeZone());
}

Result<std::shared_ptr<const Schedule>> ParseSchedule(std::string_view text,
                                                      absl::TimeZone default_zone) {
  std::string_view spec = TrimBlanks(text);
  if (spec.empty()) return Error::New("empty cron expression");

  absl::TimeZone zone;
  bool zoned = false;
  for (std::string_view prefix : {std::string_view("TZ="), std::string_view("CRON_TZ=")}) {
    if (spec.substr(0, prefix.size()) != prefix) continue;
    size_t blank = prefix.size();
    while (blank < spec.size() && !IsBlank(spec[blank])) ++blank;
    const std::string_view name = spec.substr(prefix.size(), blank - prefix.size());
    // "Local" means the caller's default zone here, whereas LoadZone reads the same word as the
    // process's zone, so it must be caught before that call.
    Result<absl::TimeZone> loaded = name == "Local" ? default_zone : LoadZone(name);
    if (!loaded.ok()) return loaded.error();
    zone = *loaded;
    zoned = true;
    spec = TrimBlanks(spec.substr(blank));
    if (spec.empty()) return Error::Format("time zone \"%s\" is not followed by a schedule", name);
    break;
  }
  if (!zoned) zone = default_zone;

  if (spec.front() == '@') return ParseDescriptor(spec, zone);

  const std::vector<std::string_view> parts = SplitBlanks(spec);
  if (parts.size() != 5) {
    return Error::Format("expected exactly 5 fields, found %d: [%s]", parts.size(), Join(parts));
  }
  std::array<Field, 5> fields;
  for (size_t i = 0; i < fields.size(); ++i) {
    Result<Field> f = ParseField(parts[i], *kFieldSpecs[i]);
    if (!f.ok()) return f.error();
    fields[i] = *f;
  }
  auto schedule = std::make_shared<CronSchedule>(fields, zone);
  // Refused at parse time; otherwise each Next call would search the whole horizon and return
  // InfiniteFuture.
  if (!schedule->CanMatch()) {
    return Error::Format(
        "cron expression \"%s\" never matches: none of its months has any of its days of month",
        Join(parts));
  }
  return std::shared_ptr<const Schedule>(std::move(schedule));
}

}  // namespace sc::cron
