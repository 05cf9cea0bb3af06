// The built-in handlers in the order both programs register them: sample, URL rewrite,
// S3 migration; and the business-database indexes their queries use.
#pragma once

#include <memory>
#include <vector>

#include "internal/jobdef/handler.h"
#include "internal/store/mongo/indexes.h"
#include "pkg/config/config.h"
#include "pkg/log/log.h"

namespace sc::handlers {

std::vector<std::shared_ptr<const jobdef::Handler>> Builtin();

// The indexes the built-in jobs' queries use in the business database: the URL rewrite's
// prefix matches (anchored, so an index serves them) and its backups by batch, and the S3
// migration's records by engine and name. Created only on the operator's request.
const std::vector<mongo::IndexSpec>& BusinessIndexes();

// What both programs do at start: the meta database's indexes always, the business database's
// when `cfg.CreateBusinessIndexes` asks for them. Failures are warnings; the start goes on.
void EnsureIndexes(const Context& ctx, const config::Config& cfg, const mongo::Databases& dbs,
                   log::Logger& logger);

}  // namespace sc::handlers
