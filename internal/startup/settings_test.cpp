/*
 * Checks where the settings end up, for Mongo through the URI built from its record and for the
 * others field by field. No connection is opened, so no server is needed.
 */
#include "internal/startup/settings.h"

#include <gtest/gtest.h>

#include <functional>

namespace sc::startup {
namespace {

TEST(MongoOptionsForTest, URIFromTheSettings) {
  struct Case {
    const char* name;
    std::function<void(config::Config&)> set;
    const char* uri;
  } cases[] = {
      {"defaults", [](config::Config&) {}, "mongodb://:@127.0.0.1:27017/?authSource=admin"},
      {"values inserted unchanged",
       [](config::Config& c) {
         c.mongo_username = "u";
         // Already percent-encoded: it must reach the URI as p%40ss, not encoded again to
         // p%2540ss. The spaces around the host likewise show that nothing is trimmed.
         c.mongo_password = "p%40ss";
         c.mongo_host = " db.local ";
         c.mongo_port = 27018;
         c.mongo_auth_source = "users";
       },
       "mongodb://u:p%40ss@ db.local :27018/?authSource=users"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg;
    c.set(cfg);
    EXPECT_EQ(MongoOptionsFor(cfg).URI(), c.uri);
  }
}

TEST(OptionsForTest, EachSettingReachesItsRecord) {
  config::Config cfg;
  // The texts all differ, so two fields swapped in a mapping would fail an expectation.
  cfg.scheduler_mongo_database = "meta";
  cfg.business_mongo_database = "business";
  cfg.redis_addr = "127.0.0.1:7000";
  cfg.redis_username = "ru";
  cfg.redis_password = "rp";
  cfg.admin_token_secret = "s";
  cfg.admin_token_ttl = absl::Minutes(5);
  const mongo::Options mongo = MongoOptionsFor(cfg);
  EXPECT_EQ(mongo.meta_db, "meta");
  EXPECT_EQ(mongo.business_db, "business");
  const redis::Options redis = RedisOptionsFor(cfg);
  EXPECT_EQ(redis.addr, "127.0.0.1:7000");
  EXPECT_EQ(redis.username, "ru");
  EXPECT_EQ(redis.password, "rp");
  const auth::TokenOptions token = TokenOptionsFor(cfg);
  EXPECT_EQ(token.secret, "s");
  EXPECT_EQ(token.ttl, absl::Minutes(5));
}

}  // namespace
}  // namespace sc::startup
