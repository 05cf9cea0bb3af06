/*
 * Supplies the handlers and the business index list, and applies the indexes at start. The list is
 * built from the URL rewrite's target table plus fixed entries for message avatars, backups and
 * migrated objects, so a new plain target brings its index along.
 */
#include "internal/handlers/builtin.h"

#include "internal/jobdef/sample_handler.h"
#include "internal/s3migrate/runner.h"
#include "internal/s3migrate/s3_migrate_handler.h"
#include "internal/urlrewrite/runner.h"
#include "internal/urlrewrite/url_rewrite_handler.h"

namespace sc::handlers {

std::vector<std::shared_ptr<const jobdef::Handler>> Builtin() {
  return {
      std::make_shared<jobdef::SampleHandler>(),
      std::make_shared<urlrewrite::URLRewriteHandler>(),
      std::make_shared<s3migrate::S3MigrateHandler>(),
  };
}

const std::vector<mongo::IndexSpec>& BusinessIndexes() {
  // Built on the first call, once even with several threads calling, and kept until exit, so the
  // returned reference stays valid.
  static const std::vector<mongo::IndexSpec> kIndexes = [] {
    std::vector<mongo::IndexSpec> out;
    out.reserve(urlrewrite::kPlainTargets.size());
    for (const urlrewrite::PlainTarget& t : urlrewrite::kPlainTargets) {
      out.push_back({t.collection, {{t.field, 1}}});
    }
    // Message contents hold the URL anywhere, which no index serves; avatars begin with it.
    out.push_back({urlrewrite::kMsgCollection, {{"msgs.msg.sender_face_url", 1}}});
    // Rollback reads a batch in this order; cache invalidation reads a batch's message records.
    out.push_back({urlrewrite::kBackupCollection,
                   {{"batch_id", 1}, {"collection", 1}, {"document_id", 1}, {"field", 1}}});
    // With engine first, this also serves queries by engine alone, but not those by name alone.
    out.push_back({s3migrate::kObjectCollectionName, {{"engine", 1}, {"name", 1}}});
    return out;
  }();
  return kIndexes;
}

void EnsureIndexes(const Context& ctx, const config::Config& cfg, const mongo::Databases& dbs,
                   log::Logger& logger) {
  (void)mongo::DropIndexes(ctx, dbs.meta_db, mongo::RetiredMetaIndexes(), logger);
  (void)mongo::EnsureIndexes(ctx, dbs.meta_db, mongo::MetaIndexes(), logger);
  // The results above are discarded, so a failure on the meta database does not keep this step
  // from running.
  if (cfg.create_business_indexes) {
    (void)mongo::EnsureIndexes(ctx, dbs.business_db, BusinessIndexes(), logger);
  }
}

}  // namespace sc::handlers
