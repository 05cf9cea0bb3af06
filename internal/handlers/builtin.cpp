#include "internal/handlers/builtin.h"

#include "internal/jobdef/sample_handler.h"
#include "internal/urlrewrite/url_rewrite_handler.h"

namespace sc::handlers {

std::vector<std::shared_ptr<const jobdef::Handler>> Builtin() {
  return {
      std::make_shared<jobdef::SampleHandler>(),
      std::make_shared<urlrewrite::URLRewriteHandler>(),
  };
}

}  // namespace sc::handlers
