/*
 * Copies the loaded settings field by field into the option records of the Mongo client, the Redis
 * client and the token signer, with no check on the way.
 */
#include "internal/startup/settings.h"

namespace sc::startup {

mongo::Options MongoOptionsFor(const config::Config& cfg) {
  mongo::Options o;
  o.host = cfg.mongo_host;
  o.port = cfg.mongo_port;
  o.username = cfg.mongo_username;
  o.password = cfg.mongo_password;
  o.auth_source = cfg.mongo_auth_source;
  o.meta_db = cfg.scheduler_mongo_database;
  o.business_db = cfg.business_mongo_database;
  return o;
}

redis::Options RedisOptionsFor(const config::Config& cfg) {
  redis::Options o;
  o.addr = cfg.redis_addr;
  o.username = cfg.redis_username;
  o.password = cfg.redis_password;
  return o;
}

auth::TokenOptions TokenOptionsFor(const config::Config& cfg) {
  // Filled by position, so the secret must stay first and the lifetime second.
  return {cfg.admin_token_secret, cfg.admin_token_ttl};
}

}  // namespace sc::startup
