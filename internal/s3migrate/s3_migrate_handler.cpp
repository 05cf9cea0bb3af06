#include "internal/s3migrate/s3_migrate_handler.h"

#include "internal/s3migrate/runner.h"

namespace sc::s3migrate {

Error S3MigrateHandler::Run(const Context& ctx, jobdef::Runtime runtime,
                            jobdef::ExecuteRequest request) const {
  Result<Params> params = DecodeParams(request.params);
  if (!params.ok()) return params.error().Wrap("parse params");

  LogFunc log = jobdef::RunLineSink(runtime, request);

  if (Error err = s3migrate::Run(ctx, runtime.business_db, std::move(*params), log)) {
    Logf(log, "s3-migrate failed: %s", err.message());
    return err.Wrap("s3-migrate failed");
  }
  Logf(log, "s3-migrate finished");
  return Error();
}

}  // namespace sc::s3migrate
