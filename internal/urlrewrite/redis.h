// The URL rewrite job's own Redis connection, for runs that have no shared client.
#pragma once

#include <memory>
#include <string>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/redis/client.h"

namespace sc::urlrewrite {

// A client for `addr` that authenticates with the user name when one is given (the password
// alone otherwise), proven with PING. The caller closes it.
[[nodiscard]] Result<std::shared_ptr<redis::Client>> NewRedisClient(const Context& ctx,
                                                                    const std::string& addr,
                                                                    const std::string& username,
                                                                    const std::string& password);

}  // namespace sc::urlrewrite
