/*
 * Maps settings entries to and from the collection `system_configs` through one field table, whose
 * flags say which members each kind of write sends. List and GetByID read through the shared find
 * helpers with DecodeSystemConfig. Create inserts the whole record, while Update and ToggleEnabled
 * build a `$set` from the flagged members alone and address it by id. Those three take the update
 * time from StoreNow, so a value the caller put there is overwritten.
 */
#include "internal/store/mongo/system_config_store.h"

#include "internal/store/mongo/bson_codec.h"
#include "internal/store/mongo/store_internal.h"

namespace sc::mongo {
namespace {

using internal::StoreNow;
using model::SystemConfig;

// The marks of an entry's fields, one per kind of write (see RecordCodec).
enum : unsigned {
  // What Update writes: every member but the id and the creation time.
  kEdit = kFirstWriteFlag,
  // What ToggleEnabled writes: the flag and the update time.
  kToggle = kFirstWriteFlag << 1,
};

const RecordCodec<SystemConfig>& Codec() {
  static const RecordCodec<SystemConfig> kCodec{
      {"_id", &SystemConfig::id, kOmitEmpty},
      {"key", &SystemConfig::key, kEdit},
      {"title", &SystemConfig::title, kEdit},
      {"value", &SystemConfig::value, kEdit},
      {"valueType", &SystemConfig::value_type, kEdit},
      {"description", &SystemConfig::description, kEdit},
      {"enabled", &SystemConfig::enabled, kEdit | kToggle},
      {"createdAt", &SystemConfig::created_at},
      {"updatedAt", &SystemConfig::updated_at, kEdit | kToggle},
  };
  return kCodec;
}

}  // namespace

Result<SystemConfig> DecodeSystemConfig(const bson_t& doc) { return Codec().Decode(doc); }

BsonPtr EncodeSystemConfig(const SystemConfig& c) { return Codec().Encode(c); }

std::shared_ptr<SystemConfigStore> NewSystemConfigStore(const Database& meta) {
  return std::make_shared<SystemConfigStore>(meta);
}

Result<std::vector<SystemConfig>> SystemConfigStore::List(const Context& ctx) const {
  ScopedBson filter;
  return internal::FindSorted<SystemConfig>(coll_, ctx, *filter.get(), internal::kNewestUpdateFirst,
                                            DecodeSystemConfig);
}

Result<std::optional<SystemConfig>> SystemConfigStore::GetByID(const Context& ctx,
                                                               const model::ObjectID& id) const {
  return internal::FindByID<SystemConfig>(coll_, ctx, id, DecodeSystemConfig);
}

Error SystemConfigStore::Create(const Context& ctx, SystemConfig& config) const {
  // One reading of the clock serves both members, so a new entry starts with equal creation and
  // update times.
  config.created_at = config.updated_at = StoreNow();
  auto id = coll_.InsertOne(ctx, *EncodeSystemConfig(config));
  if (!id.ok()) return id.error();
  // Without an id in the answer the record keeps the one it came with.
  if (*id) config.id = **id;
  return Error();
}

Error SystemConfigStore::Update(const Context& ctx, SystemConfig& config) const {
  config.updated_at = StoreNow();
  ScopedBson set;
  // createdAt and _id carry no kEdit mark, so neither can enter the `$set`.
  Codec().Append(set.get(), config, kEdit);
  return internal::SetByID(coll_, ctx, config.id, *set.get());
}

Error SystemConfigStore::ToggleEnabled(const Context& ctx, const model::ObjectID& id,
                                       bool enabled) const {
  // A blank record carries the two members. Only kToggle keeps its other, default members out of
  // the write; with kEdit they would blank the stored key, title and value.
  SystemConfig change;
  change.enabled = enabled;
  change.updated_at = StoreNow();
  ScopedBson set;
  Codec().Append(set.get(), change, kToggle);
  return internal::SetByID(coll_, ctx, id, *set.get());
}

Result<bool> SystemConfigStore::Delete(const Context& ctx, const model::ObjectID& id) const {
  return internal::DeleteByID(coll_, ctx, id);
}

}  // namespace sc::mongo
