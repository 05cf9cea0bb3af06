#include "internal/store/mongo/global_config_store.h"

#include "internal/store/mongo/bson_codec.h"
#include "internal/store/mongo/store_internal.h"
#include "internal/store/mongo/wrappers.h"

namespace sc::mongo {

using internal::OpDeadline;
using internal::StoreNow;

std::string DefaultConfigForKey(std::string_view key) {
  if (key == kSchedulerConfigKey) {
    return "{\n"
           "  \"maxConcurrentJobs\": 5,\n"
           "  \"defaultTimeoutSeconds\": 300\n"
           "}";
  }
  return "{}";
}

Result<model::GlobalConfig> DecodeGlobalConfig(const bson_t& doc) {
  model::GlobalConfig c;
  Error err = DocDecoder()
                  .OID("_id", &c.ID)
                  .String("key", &c.Key)
                  .String("config", &c.Config)
                  .String("updatedBy", &c.UpdatedBy)
                  .Time("updatedAt", &c.UpdatedAt)
                  .Decode(doc);
  if (err) return err;
  return c;
}

std::shared_ptr<GlobalConfigStore> NewGlobalConfigStore(const Database& meta) {
  return std::make_shared<GlobalConfigStore>(meta);
}

Result<model::GlobalConfig> GlobalConfigStore::Get(const Context& ctx,
                                                   std::string_view key) const {
  OpDeadline op(ctx);
  ScopedBson filter;
  AppendString(filter.get(), "key", key);
  auto found = coll_.FindOne(op.ctx(), *filter.get());
  if (!found.ok()) return found.error();
  if (*found) return DecodeGlobalConfig(*found->value());

  model::GlobalConfig c;
  c.ID = model::ObjectID::New();
  c.Key = std::string(key);
  c.Config = DefaultConfigForKey(key);
  c.UpdatedAt = StoreNow();
  ScopedBson doc;
  AppendOID(doc.get(), "_id", c.ID);
  AppendString(doc.get(), "key", c.Key);
  AppendString(doc.get(), "config", c.Config);
  AppendString(doc.get(), "updatedBy", c.UpdatedBy);
  AppendTime(doc.get(), "updatedAt", c.UpdatedAt);
  auto inserted = coll_.InsertOne(op.ctx(), *doc.get());
  if (!inserted.ok()) return inserted.error();
  return c;
}

Error GlobalConfigStore::Upsert(const Context& ctx, model::GlobalConfig& config) const {
  config.UpdatedAt = StoreNow();
  if (config.UpdatedBy.empty()) config.UpdatedBy = "system";
  if (config.Key.empty()) config.Key = kSchedulerConfigKey;
  ScopedBson filter, set, update;
  AppendString(filter.get(), "key", config.Key);
  AppendString(set.get(), "key", config.Key);
  AppendString(set.get(), "config", config.Config);
  AppendString(set.get(), "updatedBy", config.UpdatedBy);
  AppendTime(set.get(), "updatedAt", config.UpdatedAt);
  BSON_APPEND_DOCUMENT(update.get(), "$set", set.get());
  return coll_.UpdateOne(ctx, *filter.get(), *update.get(), /*upsert=*/true).error();
}

}  // namespace sc::mongo
