#include "internal/urlrewrite/url_rewrite_handler.h"

#include "internal/urlrewrite/runner.h"

namespace sc::urlrewrite {

Error URLRewriteHandler::Run(const Context& ctx, jobdef::Runtime runtime,
                             jobdef::ExecuteRequest request) const {
  Result<Params> params = DecodeParams(request.params);
  if (!params.ok()) return params.error().Wrap("parse params");

  LogFunc log = jobdef::RunLineSink(runtime, request);
  // Both programs authenticate with the configured user name: a Redis that requires an ACL user
  // would refuse the password alone. The worker has no shared client, so the job connects itself.
  RedisConfig redis{runtime.config.redis_addr, runtime.config.redis_username,
                    runtime.config.redis_password, runtime.redis};

  RunResult result = urlrewrite::Run(ctx, runtime.business_db, *params, redis, log);
  if (result.err) {
    Logf(log, "url-rewrite failed: %s", result.err.message());
    return Error::WithCause(absl::StrFormat("url-rewrite %s failed (batch_id=%s): %s", params->mode,
                                            result.batch_id, result.err.message()),
                            result.err);
  }
  Logf(log, "url-rewrite finished, mode=%s batch_id=%s", params->mode, result.batch_id);
  return Error();
}

}  // namespace sc::urlrewrite
