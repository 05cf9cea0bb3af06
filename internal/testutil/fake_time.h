// A program's wall clock set off by a fixed amount, through Debian's libfaketime: the settings
// of its environment, and whether the library is there. Monotonic clocks stay true, so that the
// program's waits and time-outs are not disturbed.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"

namespace sc::testutil {

// The environment that puts a program's wall clock `skew` off (negative: behind), to add to its
// own.
inline std::map<std::string, std::string> FakeTimeEnv(absl::Duration skew) {
  // libfaketime goes before the sanitizer's runtime.
  std::string asan = "verify_asan_link_order=0";
  if (const char* a = std::getenv("ASAN_OPTIONS"); a != nullptr && *a != '\0') {
    asan = absl::StrCat(a, ":", asan);
  }
  // "$LIB" is the loader's own name for the multiarch folder.
  return {{"LD_PRELOAD", "/usr/$LIB/faketime/libfaketimeMT.so.1"},
          {"FAKETIME", absl::StrCat(absl::ToInt64Seconds(skew), "s")},
          {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
          {"ASAN_OPTIONS", asan}};
}

// Empty when libfaketime is installed; otherwise what to do about it.
inline std::string FakeTimeUnavailable() {
  std::error_code ec;
  for (const auto& dir : std::filesystem::directory_iterator("/usr/lib", ec)) {
    if (std::filesystem::exists(dir.path() / "faketime" / "libfaketimeMT.so.1", ec)) return "";
  }
  return "libfaketime is not installed (Debian package faketime), so no program can run with a "
         "skewed clock: run scripts/install.sh";
}

}  // namespace sc::testutil
