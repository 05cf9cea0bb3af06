#include "internal/store/mongo/system_config_store.h"

#include "internal/store/mongo/bson_codec.h"
#include "internal/store/mongo/store_internal.h"

namespace sc::mongo {

using internal::StoreNow;

Result<model::SystemConfig> DecodeSystemConfig(const bson_t& doc) {
  model::SystemConfig c;
  Error err = DocDecoder()
                  .OID("_id", &c.ID)
                  .String("key", &c.Key)
                  .String("title", &c.Title)
                  .String("value", &c.Value)
                  .String("valueType", &c.ValueType)
                  .String("description", &c.Description)
                  .Bool("enabled", &c.Enabled)
                  .Time("createdAt", &c.CreatedAt)
                  .Time("updatedAt", &c.UpdatedAt)
                  .Decode(doc);
  if (err) return err;
  return c;
}

BsonPtr EncodeSystemConfig(const model::SystemConfig& c) {
  BsonPtr doc = NewDoc();
  if (!c.ID.IsZero()) AppendOID(doc.get(), "_id", c.ID);
  AppendString(doc.get(), "key", c.Key);
  AppendString(doc.get(), "title", c.Title);
  AppendString(doc.get(), "value", c.Value);
  AppendString(doc.get(), "valueType", c.ValueType);
  AppendString(doc.get(), "description", c.Description);
  BSON_APPEND_BOOL(doc.get(), "enabled", c.Enabled);
  AppendTime(doc.get(), "createdAt", c.CreatedAt);
  AppendTime(doc.get(), "updatedAt", c.UpdatedAt);
  return doc;
}

std::shared_ptr<SystemConfigStore> NewSystemConfigStore(const Database& meta) {
  return std::make_shared<SystemConfigStore>(meta);
}

Result<std::vector<model::SystemConfig>> SystemConfigStore::List(const Context& ctx) const {
  ScopedBson filter, sort;
  BSON_APPEND_INT32(sort.get(), "updatedAt", -1);
  FindOptions opts;
  opts.sort = sort.get();
  return internal::FindAll<model::SystemConfig>(coll_, ctx, *filter.get(), opts,
                                                DecodeSystemConfig);
}

Result<std::optional<model::SystemConfig>> SystemConfigStore::GetByID(
    const Context& ctx, const model::ObjectID& id) const {
  ScopedBson filter;
  AppendIDFilter(filter.get(), id);
  auto found = coll_.FindOne(ctx, *filter.get());
  if (!found.ok()) return found.error();
  if (!*found) return std::optional<model::SystemConfig>();
  auto c = DecodeSystemConfig(*found->value());
  if (!c.ok()) return c.error();
  return std::optional<model::SystemConfig>(std::move(*c));
}

Error SystemConfigStore::Create(const Context& ctx, model::SystemConfig& config) const {
  config.CreatedAt = config.UpdatedAt = StoreNow();
  auto id = coll_.InsertOne(ctx, *EncodeSystemConfig(config));
  if (!id.ok()) return id.error();
  if (*id) config.ID = **id;
  return Error();
}

Error SystemConfigStore::Update(const Context& ctx, model::SystemConfig& config) const {
  config.UpdatedAt = StoreNow();
  ScopedBson set;
  AppendString(set.get(), "key", config.Key);
  AppendString(set.get(), "title", config.Title);
  AppendString(set.get(), "value", config.Value);
  AppendString(set.get(), "valueType", config.ValueType);
  AppendString(set.get(), "description", config.Description);
  BSON_APPEND_BOOL(set.get(), "enabled", config.Enabled);
  AppendTime(set.get(), "updatedAt", config.UpdatedAt);
  return internal::SetByID(coll_, ctx, config.ID, *set.get());
}

Error SystemConfigStore::ToggleEnabled(const Context& ctx, const model::ObjectID& id,
                                       bool enabled) const {
  ScopedBson set;
  BSON_APPEND_BOOL(set.get(), "enabled", enabled);
  AppendTime(set.get(), "updatedAt", StoreNow());
  return internal::SetByID(coll_, ctx, id, *set.get());
}

}  // namespace sc::mongo
