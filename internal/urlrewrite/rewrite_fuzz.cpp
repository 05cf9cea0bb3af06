// libFuzzer entry over the message-content rewrite: arbitrary bytes must never crash it, a
// rewritten JSON content must still be JSON, and a second rewrite of its output changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "internal/urlrewrite/rewrite.h"
#include "pkg/json/parse.h"

namespace {

constexpr std::string_view kOld = "http://old.example/";
constexpr std::string_view kNew = "https://cdn.example/v2/";

[[noreturn]] void Fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(input.size()), input.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto first = sc::urlrewrite::RewriteJSONContent(input, kOld, kNew);
  if (!first.ok() || !first->has_value()) return 0;
  const std::string& output = **first;
  if (sc::json::Parse(input).ok() && !sc::json::Parse(output).ok()) {
    Fail("rewritten JSON is no longer JSON", input);
  }
  auto second = sc::urlrewrite::RewriteJSONContent(output, kOld, kNew);
  if (second.ok() && second->has_value()) Fail("a second rewrite changed the output again", input);
  return 0;
}
