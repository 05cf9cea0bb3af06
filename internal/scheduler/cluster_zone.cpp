#include "internal/scheduler/cluster_zone.h"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "absl/strings/ascii.h"
#include "absl/time/clock.h"
#include "internal/store/mongo/worker_registry_store.h"
#include "pkg/cron/schedule.h"

namespace sc::scheduler {
namespace {

// The zone loader's name of a fixed offset, "Fixed/UTC+05:45:00", which it reads without any
// file. Checked character by character: any other name with a ':' must never reach the loader.
bool IsFixedOffsetName(const std::string& name) {
  constexpr std::string_view kPattern = "Fixed/UTC+00:00:00";
  if (name.size() != kPattern.size() || !name.starts_with("Fixed/UTC")) return false;
  for (size_t i = 9; i < name.size(); ++i) {
    const char c = name[i];
    const char p = kPattern[i];
    const bool ok = p == '+'   ? (c == '+' || c == '-')
                    : p == ':' ? c == ':'
                               : absl::ascii_isdigit(static_cast<unsigned char>(c));
    if (!ok) return false;
  }
  return true;
}

// The part of a zone file's path after its last "zoneinfo/" ("/usr/share/zoneinfo/Asia/Tokyo"
// gives "Asia/Tokyo"), or empty.
std::string AfterZoneinfo(const std::string& path) {
  constexpr std::string_view kDir = "zoneinfo/";
  const size_t at = path.rfind(kDir);
  return at == std::string::npos ? "" : path.substr(at + kDir.size());
}

LocalZoneFacts ReadLocalZoneFacts(const absl::TimeZone& local) {
  LocalZoneFacts facts;
  facts.name = local.name();
  if (facts.name.starts_with("/")) {
    std::error_code ec;
    std::filesystem::path target = std::filesystem::read_symlink(facts.name, ec);
    if (!ec) facts.link_target = target.string();
  }
  std::ifstream file("/etc/timezone");
  std::string line;
  if (file && std::getline(file, line)) {
    facts.timezone_file = std::string(absl::StripAsciiWhitespace(line));
  }
  return facts;
}

}  // namespace

Result<CronZone> CronZoneFor(const std::string& setting) {
  if (!setting.empty() && setting != "Local") {
    Result<absl::TimeZone> zone = cron::LoadZone(setting);
    if (!zone.ok()) return zone.error();
    return CronZone{*zone, setting};
  }
  const absl::TimeZone local = absl::LocalTimeZone();
  return CronZone{local, PortableZoneName(local, ReadLocalZoneFacts(local), absl::Now())};
}

std::string PortableZoneName(absl::TimeZone local, const LocalZoneFacts& facts, absl::Time now) {
  for (const std::string& candidate : {facts.name, AfterZoneinfo(facts.name),
                                       AfterZoneinfo(facts.link_target), facts.timezone_file}) {
    if (candidate.empty()) continue;
    Result<absl::TimeZone> zone = LoadPublishedZone(candidate);
    if (zone.ok() && SameZoneRules(*zone, local, now)) return candidate;
  }
  const int offset = local.At(now).offset;
  const absl::TimeZone fixed = absl::FixedTimeZone(offset);
  if (SameZoneRules(fixed, local, now)) return fixed.name();
  return "";
}

Result<absl::TimeZone> LoadPublishedZone(const std::string& name) {
  // Both would load the zone of the host that reads them, whatever the publisher meant.
  if (name == "Local" || name == "localtime") {
    return Error::Format("unknown time zone \"%s\"", name);
  }
  if (IsFixedOffsetName(name)) {
    absl::TimeZone zone;
    if (absl::LoadTimeZone(name, &zone)) return zone;
    return Error::Format("unknown time zone \"%s\"", name);
  }
  return cron::LoadZone(name);
}

bool SameZoneRules(absl::TimeZone a, absl::TimeZone b, absl::Time from, absl::Duration span) {
  const absl::Time until = from + span;
  auto same_at = [&](absl::Time t) { return a.At(t).offset == b.At(t).offset; };
  for (absl::Time t = from; t <= until; t += absl::Hours(1)) {
    if (!same_at(t)) return false;
  }
  // An offset change that falls between two whole hours, or that one zone makes an hour or less
  // before the other, would slip through the hourly samples: each change is compared as well.
  for (const absl::TimeZone& zone : {a, b}) {
    absl::TimeZone::CivilTransition change;
    absl::Time t = from;
    while (zone.NextTransition(t, &change)) {
      const absl::Time at = zone.At(change.to).trans;
      if (at <= t || at > until) break;
      if (!same_at(at) || !same_at(at - absl::Seconds(1))) return false;
      t = at;
    }
  }
  return true;
}

std::optional<ZoneConflict> FindZoneConflict(absl::TimeZone own, const std::string& self,
                                             const std::vector<mongo::RunnerRecord>& records,
                                             absl::Time now) {
  for (const mongo::RunnerRecord& r : records) {
    if (r.kind != "worker" || r.swept || r.id == self || r.name == self || r.zone.empty()) {
      continue;
    }
    if (now - r.heartbeat_at > r.stale_after) continue;
    Result<absl::TimeZone> theirs = LoadPublishedZone(r.zone);
    const std::string& worker = r.name.empty() ? r.id : r.name;
    if (!theirs.ok()) return ZoneConflict{worker, r.zone, true};
    if (!SameZoneRules(own, *theirs, now)) return ZoneConflict{worker, r.zone, false};
  }
  return std::nullopt;
}

}  // namespace sc::scheduler
