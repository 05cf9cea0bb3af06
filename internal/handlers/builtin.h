// The built-in handlers in the order both programs register them: sample, URL rewrite,
// S3 migration.
#pragma once

#include <memory>
#include <vector>

#include "internal/jobdef/handler.h"

namespace sc::handlers {

std::vector<std::shared_ptr<const jobdef::Handler>> Builtin();

}  // namespace sc::handlers
