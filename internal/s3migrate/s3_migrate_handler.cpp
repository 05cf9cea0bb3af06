/*
 * Turns one execution request into a migration run. The parameters are decoded first; the log sink
 * is built next, and the runner receives both with a callback for its counts. Each callback hands
 * the same figures to the reporter twice, as progress and as the result so far. Errors gain a
 * prefix on their way out.
 */
#include "internal/s3migrate/s3_migrate_handler.h"

#include <optional>
#include <utility>
#include <vector>

#include "internal/s3migrate/runner.h"

namespace sc::s3migrate {

namespace {

std::vector<jobdef::Count> CountsOf(const Counters& c, int64_t total) {
  return {{"migrated", c.migrated},
          {"skipped", c.skipped},
          {"failed", c.failed},
          {"total", total},
          {"bytes", c.bytes}};
}

}  // namespace

const std::vector<jobdef::ParamSpec>& S3MigrateHandler::Parameters() const { return ParamSpecs(); }

Error S3MigrateHandler::Run(const Context& ctx, jobdef::Runtime runtime,
                            jobdef::ExecuteRequest request) const {
  Result<Params> params = DecodeParams(request.params);
  if (!params.ok()) return params.error().Wrap("parse params");

  LogFunc log = jobdef::RunLineSink(runtime, request);
  const std::shared_ptr<jobdef::RunReporter>& reporter = request.reporter;
  // The result is the last counts, also of a run that fails after counting its records.
  auto counts = [&reporter](const Counters& c, int64_t total) {
    // Progress counts every handled record, whatever its outcome: 3 migrated, 1 skipped and 1
    // failed of 10 show as 5 of 10.
    jobdef::ReportProgress(reporter, {c.migrated + c.skipped + c.failed,
                                      total,
                                      "objects",
                                      {{"migrated", c.migrated},
                                       {"skipped", c.skipped},
                                       {"failed", c.failed},
                                       {"bytes", c.bytes}},
                                      {}});
    jobdef::ReportResult(reporter, {{}, CountsOf(c, total), {}});
  };

  if (Error err =
          s3migrate::Run(ctx, runtime.business_db, std::move(*params), log, RunOptions{}, counts)) {
    // Logged before wrapping, so the line and the returned error read the same.
    Logf(log, "s3-migrate failed: %s", err.message());
    return err.Wrap("s3-migrate failed");
  }
  Logf(log, "s3-migrate finished");
  return Error();
}

}  // namespace sc::s3migrate
