// The reader and writer of `global_config`: one JSON text per key. The first read of a key
// without a document stores and returns its default text.
//
// Stateless apart from its collection handle; safe for concurrent use. Every operation runs
// under one 5-second deadline derived from the caller's context; MongoDB errors are returned
// unchanged. The text is never parsed here.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/store/model/global_config.h"
#include "internal/store/mongo/client.h"
#include "internal/store/settings_stores.h"

namespace sc::mongo {

// The key the API reads and writes.
inline constexpr char kSchedulerConfigKey[] = "scheduler";

// The text a new record of `key` starts with: for "scheduler" the 60-byte object
// {"maxConcurrentJobs": 5, "defaultTimeoutSeconds": 300} written on four lines with two-blank
// indents and no final line feed; "{}" for every other key.
std::string DefaultConfigForKey(std::string_view key);

class GlobalConfigStore final : public store::GlobalConfigStore {
 public:
  explicit GlobalConfigStore(const Database& meta) : coll_(meta.collection("global_config")) {}

  // The record of `key` (the first match when several exist); when there is none, inserts and
  // returns a default record with an empty `UpdatedBy`.
  Result<model::GlobalConfig> Get(const Context& ctx, std::string_view key) const override;
  // Sets `UpdatedAt` to now, an empty `UpdatedBy` to "system" and an empty `Key` to "scheduler",
  // then writes key, config, updater and time to the document of that key, inserting one when
  // there is none. The record's `ID` is neither used nor filled in.
  Error Upsert(const Context& ctx, model::GlobalConfig& config) const override;

 private:
  Collection coll_;
};

std::shared_ptr<GlobalConfigStore> NewGlobalConfigStore(const Database& meta);

Result<model::GlobalConfig> DecodeGlobalConfig(const bson_t& doc);

}  // namespace sc::mongo
