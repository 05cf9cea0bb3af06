// libFuzzer entry for the masking of secret parameters, which reads texts that come from API
// clients. Aborts when a property breaks (crashes and sanitizer reports count as well):
//  - masking twice changes nothing, and the mask of valid JSON is valid JSON;
//  - a console that sends back what it was shown keeps the stored text byte for byte, and is
//    never refused;
//  - restoring never produces invalid JSON from valid JSON.
// The input is split at its first NUL byte into an edited text and a stored one.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/jobdef/secrets.h"
#include "pkg/json/parse.h"

namespace {

void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using sc::jobdef::MaskSecrets;
  using sc::jobdef::RestoreMaskedSecrets;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\0');
  const std::string_view first = input.substr(0, cut);
  const std::string_view second = cut == std::string_view::npos ? input : input.substr(cut + 1);

  for (std::string_view text : {first, second}) {
    const std::string masked = MaskSecrets(text);
    if (MaskSecrets(masked) != masked) Fail("masking a masked text changed it");
    const bool valid = sc::json::Valid(text);
    if (valid && !sc::json::Valid(masked)) Fail("the mask of valid JSON is not valid JSON");
    const sc::Result<std::string> back = RestoreMaskedSecrets(masked, text);
    if (!back.ok()) Fail("sending back the mask was refused");
    if (*back != text) Fail("sending back the mask lost the text");
  }
  const sc::Result<std::string> restored = RestoreMaskedSecrets(first, second);
  if (restored.ok() && sc::json::Valid(first) && sc::json::Valid(second) &&
      !sc::json::Valid(*restored)) {
    Fail("restoring made valid JSON invalid");
  }
  return 0;
}
