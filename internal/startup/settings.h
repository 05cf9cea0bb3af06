// The option records of the connections and the token signer, from the loaded settings: the one
// place that knows which setting goes where.
#pragma once

#include "internal/store/mongo/client.h"
#include "pkg/auth/token.h"
#include "pkg/config/config.h"
#include "pkg/redis/client.h"

namespace sc::startup {

mongo::Options MongoOptionsFor(const config::Config& cfg);
redis::Options RedisOptionsFor(const config::Config& cfg);
auth::TokenOptions TokenOptionsFor(const config::Config& cfg);

}  // namespace sc::startup
