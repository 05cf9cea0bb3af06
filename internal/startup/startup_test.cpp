/*
 * Feeds environment variables through config::Load and compares the warning lines that
 * LogSettingWarnings emits for different lists of settings, using a logger whose output goes into
 * a vector.
 */
#include "internal/startup/startup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace sc::startup {
namespace {

// The records after their time stamp: "level=WARN msg=...".
std::vector<std::string> WarningsLogged(
    const config::Config& cfg, const std::vector<std::pair<std::string, std::string>>& warned) {
  std::vector<std::string> lines;
  log::Logger logger([&](std::string_view line) {
    // Cuts the line from "level=" on, dropping the space before it; were " level=" absent, npos +
    // 1 is 0 and the whole line would be kept.
    std::string_view rest = line.substr(line.find(" level=") + 1);
    if (rest.ends_with('\n')) rest.remove_suffix(1);
    lines.emplace_back(rest);
  });
  LogSettingWarnings(cfg, warned, logger);
  return lines;
}

// Each program warns about the settings it reads, in its own words where they differ, and about
// no other; a setting read well is not mentioned.
TEST(LogSettingWarningsTest, EachProgramItsOwnSettings) {
  // Three values that cannot be used and one that can: HEARTBEAT_INTERVAL is listed by both
  // programs below yet yields no line.
  const std::pair<const char*, const char*> env[] = {
      {"ADMIN_TOKEN_TTL", "0"},
      {"EXECUTION_RETENTION", "a month"},
      {"WORKER_RELOAD_INTERVAL", "-1s"},
      {"HEARTBEAT_INTERVAL", "2s"},
  };
  for (const auto& [k, v] : env) ::setenv(k, v, 1);
  const config::Config cfg = config::Load();
  // Cleared as soon as the settings are loaded, so that later tests in the process do not see
  // them.
  for (const auto& [k, v] : env) ::unsetenv(k);

  // The worker lists WORKER_RELOAD_INTERVAL before EXECUTION_RETENTION but expects them the other
  // way round, since the loaded warnings set the order.
  struct Case {
    const char* program;
    std::vector<std::pair<std::string, std::string>> warned;
    std::vector<std::string> want;
  } cases[] = {
      {"api",
       {{"ADMIN_TOKEN_TTL", ""},
        {"HEARTBEAT_INTERVAL", ""},
        {"EXECUTION_RETENTION", "keeping every log file"}},
       {"level=WARN msg=\"admin token ttl not usable, using the default\" "
        "error=\"ADMIN_TOKEN_TTL 0 is under one second\" ttl=12h",
        "level=WARN msg=\"execution retention not usable, keeping every log file\" "
        "error=\"time: invalid duration \\\"a month\\\"\" retention=\"a month\""}},
      {"worker",
       {{"HEARTBEAT_INTERVAL", ""},
        {"WORKER_RELOAD_INTERVAL", ""},
        {"EXECUTION_RETENTION", "keeping every record"}},
       {"level=WARN msg=\"execution retention not usable, keeping every record\" "
        "error=\"time: invalid duration \\\"a month\\\"\" retention=\"a month\"",
        "level=WARN msg=\"worker reload interval not usable, reading the jobs once\" "
        "error=\"not a positive duration\" value=-1s"}},
      {"none", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(WarningsLogged(cfg, c.warned), c.want);
  }
}

}  // namespace
}  // namespace sc::startup
