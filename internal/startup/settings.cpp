#include "internal/startup/settings.h"

namespace sc::startup {

mongo::Options MongoOptionsFor(const config::Config& cfg) {
  mongo::Options o;
  o.host = cfg.MongoHost;
  o.port = cfg.MongoPort;
  o.username = cfg.MongoUsername;
  o.password = cfg.MongoPassword;
  o.auth_source = cfg.MongoAuthSource;
  o.meta_db = cfg.SchedulerMongoDatabase;
  o.business_db = cfg.BusinessMongoDatabase;
  return o;
}

redis::Options RedisOptionsFor(const config::Config& cfg) {
  redis::Options o;
  o.addr = cfg.RedisAddr;
  o.username = cfg.RedisUsername;
  o.password = cfg.RedisPassword;
  return o;
}

auth::TokenOptions TokenOptionsFor(const config::Config& cfg) {
  return {cfg.AdminTokenSecret, cfg.AdminTokenTTL};
}

}  // namespace sc::startup
