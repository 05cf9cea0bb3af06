// libFuzzer target: any request body through every body decoder, and any pair of texts through
// the parameter merge. Input: the job's default parameters, a NUL byte, then the request body.
// Nothing may crash, and a merge that succeeds must give empty text or valid JSON.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/api/router/params.h"
#include "internal/api/router/requests.h"
#include "pkg/json/json.h"

namespace {

template <typename Request>
void decodeAs(std::string_view body) {
  Request r;
  (void)sc::router::Decode(body, r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\0');
  std::string_view defaults =
      cut == std::string_view::npos ? std::string_view() : input.substr(0, cut);
  std::string_view body = cut == std::string_view::npos ? input : input.substr(cut + 1);

  using namespace sc::router;
  decodeAs<UpsertJobRequest>(body);
  decodeAs<ToggleJobRequest>(body);
  decodeAs<LoginRequest>(body);
  decodeAs<UpdateProfileRequest>(body);
  decodeAs<ChangeProfilePasswordRequest>(body);
  decodeAs<UpsertAdminUserRequest>(body);
  decodeAs<ChangeAdminPasswordRequest>(body);
  decodeAs<UpsertSystemConfigRequest>(body);
  decodeAs<ToggleSystemConfigRequest>(body);
  decodeAs<UpdateGlobalConfigRequest>(body);

  RunJobRequest run;
  sc::Error err = Decode(body, run);
  if (err && !IsEmptyBody(err)) return 0;
  auto merged = MergeExecutionParams(defaults, run.params);
  if (merged.ok() && !merged->empty() && !sc::json::Valid(*merged)) std::abort();
  return 0;
}
