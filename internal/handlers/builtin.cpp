#include "internal/handlers/builtin.h"

#include "internal/jobdef/sample_handler.h"
#include "internal/s3migrate/s3_migrate_handler.h"
#include "internal/urlrewrite/url_rewrite_handler.h"

namespace sc::handlers {

std::vector<std::shared_ptr<const jobdef::Handler>> Builtin() {
  return {
      std::make_shared<jobdef::SampleHandler>(),
      std::make_shared<urlrewrite::URLRewriteHandler>(),
      std::make_shared<s3migrate::S3MigrateHandler>(),
  };
}

}  // namespace sc::handlers
