// The chaos run of internal/testutil/chaos/chaos.h for as long as asked (default 10 minutes), after
// a calm phase of the same cluster without faults as the baseline of its figures.
//
//   chaos_bench [--seconds N] [--calm-seconds N] [--seed N]
//
// CHAOS_SECONDS, CHAOS_CALM_SECONDS and CHAOS_SEED stand in for the flags. Prints each fault as
// it happens, then the figures. Exits 0 when every check held, 1 when one broke, 2 when the run
// could not be set up or did not settle.
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>

#include "absl/strings/numbers.h"
#include "internal/testutil/chaos/chaos.h"

namespace {

[[noreturn]] void Die(const std::string& why) {
  std::cerr << "chaos_bench: " << why
            << "\nusage: chaos_bench [--seconds N] [--calm-seconds N] [--seed N]" << std::endl;
  std::exit(2);
}

uint64_t Number(const std::string& name, const std::string& text) {
  uint64_t n = 0;
  if (!absl::SimpleAtoi(text, &n)) Die(name + " wants a whole number, not \"" + text + "\"");
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t seconds = 600, calm = 60, seed = std::random_device()();
  if (const char* v = std::getenv("CHAOS_SECONDS")) seconds = Number("CHAOS_SECONDS", v);
  if (const char* v = std::getenv("CHAOS_CALM_SECONDS")) calm = Number("CHAOS_CALM_SECONDS", v);
  if (const char* v = std::getenv("CHAOS_SEED")) seed = Number("CHAOS_SEED", v);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) Die("missing value after " + arg);
    const std::string value = argv[++i];
    if (arg == "--seconds") {
      seconds = Number(arg, value);
    } else if (arg == "--calm-seconds") {
      calm = Number(arg, value);
    } else if (arg == "--seed") {
      seed = Number(arg, value);
    } else {
      Die("unknown argument " + arg);
    }
  }
  if (seconds == 0) Die("--seconds must be positive");
  if (const std::string missing = sc::chaos::SkewUnavailable(); !missing.empty()) Die(missing);

  sc::chaos::Options options;
  options.duration = absl::Seconds(static_cast<int64_t>(seconds));
  options.calm = absl::Seconds(static_cast<int64_t>(calm));
  options.seed = seed;
  options.progress = &std::cout;
  const sc::chaos::Report report = sc::chaos::Run(options);
  std::cout << sc::chaos::Format(report) << std::flush;
  if (!report.failure.empty()) return 2;
  for (const sc::chaos::Check& c : report.checks) {
    if (!c.cases.empty()) return 1;
  }
  return 0;
}
