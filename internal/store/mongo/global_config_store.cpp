/*
 * Maps GlobalConfig records to documents through one codec table and reads or writes them by key.
 * Get looks the key up and, finding nothing, inserts the default text; Upsert stamps the record
 * and sends it as a single update. Both build their filter by appending only the key member of a
 * record.
 */
#include "internal/store/mongo/global_config_store.h"

#include "internal/store/mongo/bson_codec.h"
#include "internal/store/mongo/store_internal.h"
#include "internal/store/mongo/wrappers.h"

namespace sc::mongo {

namespace {

using internal::ScopedDeadline;
using internal::StoreNow;
using model::GlobalConfig;

// Upsert writes every member but the id.
constexpr unsigned kMember = kFirstWriteFlag;

// Built once, on first use. The id has no kMember flag, so Upsert's $set leaves a stored _id
// alone.
const RecordCodec<GlobalConfig>& Codec() {
  static const RecordCodec<GlobalConfig> kCodec{
      {"_id", &GlobalConfig::id, kOmitEmpty},
      {"key", &GlobalConfig::key, kMember},
      {"config", &GlobalConfig::config, kMember},
      {"updatedBy", &GlobalConfig::updated_by, kMember},
      {"updatedAt", &GlobalConfig::updated_at, kMember},
  };
  return kCodec;
}

}  // namespace

std::string DefaultConfigForKey(std::string_view key) {
  if (key == kSchedulerConfigKey) {
    return "{\n"
           "  \"maxConcurrentJobs\": 5,\n"
           "  \"defaultTimeoutSeconds\": 300\n"
           "}";
  }
  return "{}";
}

Result<GlobalConfig> DecodeGlobalConfig(const bson_t& doc) { return Codec().Decode(doc); }

std::shared_ptr<GlobalConfigStore> NewGlobalConfigStore(const Database& meta) {
  return std::make_shared<GlobalConfigStore>(meta);
}

Result<GlobalConfig> GlobalConfigStore::Get(const Context& ctx, std::string_view key) const {
  // The lookup and the insert share this one deadline, so a slow lookup leaves the insert less
  // time.
  ScopedDeadline op(ctx);
  GlobalConfig c;
  c.key = std::string(key);
  ScopedBson filter;
  Codec().Append(filter.get(), c, {"key"});
  auto found =
      internal::FindFirst<GlobalConfig>(coll_, op.ctx(), *filter.get(), {}, DecodeGlobalConfig);
  if (!found.ok()) return found.error();
  if (*found) return std::move(**found);

  // Chosen before the insert, so that the returned record carries the id that was stored.
  c.id = model::ObjectID::New();
  c.config = DefaultConfigForKey(key);
  c.updated_at = StoreNow();
  auto inserted = coll_.InsertOne(op.ctx(), *Codec().Encode(c));
  if (!inserted.ok()) return inserted.error();
  return c;
}

Error GlobalConfigStore::Upsert(const Context& ctx, GlobalConfig& config) const {
  config.updated_at = StoreNow();
  if (config.updated_by.empty()) config.updated_by = "system";
  // Must come before the filter is built, which takes the key from config. The caller's record
  // keeps these changes even when the write fails.
  if (config.key.empty()) config.key = kSchedulerConfigKey;
  ScopedBson filter, set, update;
  Codec().Append(filter.get(), config, {"key"});
  Codec().Append(set.get(), config, kMember);
  BSON_APPEND_DOCUMENT(update.get(), "$set", set.get());
  return coll_.UpdateOne(ctx, *filter.get(), *update.get(), /*upsert=*/true).error();
}

}  // namespace sc::mongo
