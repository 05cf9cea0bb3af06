#include "internal/urlrewrite/url_rewrite_handler.h"

#include "internal/urlrewrite/runner.h"

namespace sc::urlrewrite {

Error URLRewriteHandler::Run(const Context& ctx, jobdef::Runtime runtime,
                             jobdef::ExecuteRequest request) const {
  Result<Params> params = DecodeParams(request.Params);
  if (!params.ok()) return params.error().Wrap("parse params");

  LogFunc log = jobdef::RunLineSink(runtime, request);
  // Both programs authenticate with the configured user name: a Redis that requires an ACL user
  // would refuse the password alone. The worker has no shared client, so the job connects itself.
  RedisConfig redis{runtime.Config.RedisAddr, runtime.Config.RedisUsername,
                    runtime.Config.RedisPassword, runtime.Redis};

  RunResult result = urlrewrite::Run(ctx, runtime.BusinessDB, *params, redis, log);
  if (result.Err) {
    Logf(log, "url-rewrite failed: %s", result.Err.message());
    return Error::WithCause(absl::StrFormat("url-rewrite %s failed (batch_id=%s): %s", params->Mode,
                                            result.BatchID, result.Err.message()),
                            result.Err);
  }
  Logf(log, "url-rewrite finished, mode=%s batch_id=%s", params->Mode, result.BatchID);
  return Error();
}

}  // namespace sc::urlrewrite
