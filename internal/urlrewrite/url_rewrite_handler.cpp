#include "internal/urlrewrite/url_rewrite_handler.h"

#include <utility>
#include <vector>

#include "internal/urlrewrite/runner.h"

namespace sc::urlrewrite {

namespace {

// Per target: documents scanned and changed (in a dry run: that would change), and the totals.
struct TargetCounts {
  std::vector<jobdef::Count> totals;
  std::vector<jobdef::PartCounts> parts;
};

TargetCounts CountsOf(const std::vector<Summary>& done) {
  TargetCounts out;
  int64_t scanned = 0;
  int64_t changed = 0;
  int64_t failed = 0;
  for (const Summary& s : done) {
    scanned += s.scanned;
    changed += s.updated;
    failed += s.failed;
    out.parts.push_back(
        {s.collection, {{"scanned", s.scanned}, {"changed", s.updated}, {"failed", s.failed}}});
  }
  out.totals = {{"scanned", scanned}, {"changed", changed}, {"failed", failed}};
  return out;
}

}  // namespace

const std::vector<jobdef::ParamSpec>& URLRewriteHandler::Parameters() const { return ParamSpecs(); }

Error URLRewriteHandler::Run(const Context& ctx, jobdef::Runtime runtime,
                             jobdef::ExecuteRequest request) const {
  Result<Params> params = DecodeParams(request.params);
  if (!params.ok()) return params.error().Wrap("parse params");

  LogFunc log = jobdef::RunLineSink(runtime, request);
  // Both programs authenticate with the configured user name: a Redis that requires an ACL user
  // would refuse the password alone. The worker has no shared client, so the job connects itself.
  RedisConfig redis{runtime.config.redis_addr, runtime.config.redis_username,
                    runtime.config.redis_password, runtime.redis};

  const std::shared_ptr<jobdef::RunReporter>& reporter = request.reporter;
  TargetCounts last;
  bool walked = false;
  auto targets = [&](const std::vector<Summary>& so_far, size_t done) {
    last = CountsOf(so_far);
    walked = true;
    jobdef::ReportProgress(
        reporter, {static_cast<int64_t>(done), kTargetCount, "targets", last.totals, last.parts});
  };
  RunResult result = urlrewrite::Run(ctx, runtime.business_db, *params, redis, log, targets);
  // The batch comes with the counts, so that a rollback can be started from the record.
  jobdef::RunCounts counts;
  if (!result.batch_id.empty()) counts.texts.emplace_back("batchId", result.batch_id);
  counts.texts.emplace_back("mode", params->mode.empty() ? kModeDryRun : params->mode);
  if (walked) {
    counts.counts = std::move(last.totals);
    counts.parts = std::move(last.parts);
  }
  jobdef::ReportResult(reporter, std::move(counts));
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
