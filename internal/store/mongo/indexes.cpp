#include "internal/store/mongo/indexes.h"

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"

namespace sc::mongo {

std::string IndexSpec::Name() const {
  std::string name;
  for (const auto& [field, order] : keys) {
    if (!name.empty()) name += "_";
    absl::StrAppend(&name, field, "_", order);
  }
  return name;
}

const std::vector<IndexSpec>& MetaIndexes() {
  // Every list is read newest first by its time; the _id after the time gives the execution
  // history's pages a strict order among records created in the same millisecond. One job's runs
  // of one status have an index of their own: without it their page and their count read every
  // run of the job (or of the status) and test the other field of each; its first two fields
  // also find the runs going of a job whose overlap policy is not to allow another. The last four
  // serve the workers: the runs left by a stopped instance, the instances to look at, one claim
  // per job, due time and attempt (the claims' `_id` says the same; claims stored before
  // retries have no attempt) and the clean-up of old claims.
  static const std::vector<IndexSpec> kIndexes = {
      {"job_configs", {{"updatedAt", -1}}},
      {"job_configs", {{"enabled", 1}}},
      {"job_configs", {{"handlerKey", 1}}},
      {"job_configs", {{"lastStatus", 1}}},
      {"job_executions", {{"createdAt", -1}, {"_id", -1}}},
      {"job_executions", {{"jobConfigId", 1}, {"createdAt", -1}, {"_id", -1}}},
      {"job_executions", {{"status", 1}, {"createdAt", -1}, {"_id", -1}}},
      {"job_executions", {{"jobConfigId", 1}, {"status", 1}, {"createdAt", -1}, {"_id", -1}}},
      {"admin_profiles", {{"updatedAt", -1}}},
      {"admin_users", {{"updatedAt", -1}}},
      {"admin_users", {{"account", 1}}},
      {"system_configs", {{"updatedAt", -1}}},
      {"global_config", {{"key", 1}}},
      {"job_executions", {{"runnerId", 1}, {"status", 1}}},
      {"worker_registry", {{"swept", 1}, {"heartbeatAt", 1}}},
      {"run_claims", {{"jobConfigId", 1}, {"dueAt", 1}, {"attempt", 1}}, true},
      {"run_claims", {{"dueAt", 1}}},
      // The deliverers' claim of a due entry, and the newest alert sent of a job and kind.
      {"alert_outbox", {{"status", 1}, {"nextAttemptAt", 1}}},
      {"alert_outbox", {{"jobConfigId", 1}, {"kind", 1}, {"status", 1}, {"finishedAt", -1}}},
      {"alert_outbox", {{"createdAt", -1}}},
      // One entry per seq, so that two writers never fork the trail; its page and the filters
      // of the page, newest first; the prune by age.
      {"audit_log", {{"seq", 1}}, true},
      {"audit_log", {{"account", 1}, {"seq", -1}}},
      {"audit_log", {{"action", 1}, {"seq", -1}}},
      {"audit_log", {{"recordId", 1}, {"seq", -1}}},
      {"audit_log", {{"at", -1}}},
  };
  return kIndexes;
}

const std::vector<IndexSpec>& RetiredMetaIndexes() {
  // One claim per job and due time would refuse the claims of retries. A job's runs of one
  // status are found by the first two fields of the index that orders them by time too.
  static const std::vector<IndexSpec> kRetired = {
      {"run_claims", {{"jobConfigId", 1}, {"dueAt", 1}}, true},
      {"job_executions", {{"jobConfigId", 1}, {"status", 1}}},
  };
  return kRetired;
}

int DropIndexes(const Context& ctx, const Database& db, const std::vector<IndexSpec>& specs,
                log::Logger& logger) {
  int dropped = 0;
  for (const IndexSpec& spec : specs) {
    ScopedBson cmd;
    const std::string name = spec.Name();
    BSON_APPEND_UTF8(cmd.get(), "dropIndexes", spec.collection.c_str());
    BSON_APPEND_UTF8(cmd.get(), "index", name.c_str());
    Result<BsonPtr> reply = db.RunCommand(ctx, *cmd.get());
    if (reply.ok()) {
      ++dropped;
      continue;
    }
    // Gone already, with its collection or on an earlier start: what was wanted.
    const std::string& text = reply.error().message();
    if (absl::StrContains(text, "not found") || absl::StrContains(text, "does not exist")) {
      continue;
    }
    logger.Warn("drop index failed", {{"db", db.name()},
                                      {"name", absl::StrCat(spec.collection, ".", name)},
                                      {"error", reply.error()}});
  }
  return dropped;
}

int EnsureIndexes(const Context& ctx, const Database& db, const std::vector<IndexSpec>& specs,
                  log::Logger& logger) {
  int ensured = 0;
  for (const IndexSpec& spec : specs) {
    ScopedBson cmd;
    bson_t indexes, index, key;
    BSON_APPEND_UTF8(cmd.get(), "createIndexes", spec.collection.c_str());
    BSON_APPEND_ARRAY_BEGIN(cmd.get(), "indexes", &indexes);
    BSON_APPEND_DOCUMENT_BEGIN(&indexes, "0", &index);
    BSON_APPEND_DOCUMENT_BEGIN(&index, "key", &key);
    for (const auto& [field, order] : spec.keys) {
      BSON_APPEND_INT32(&key, field.c_str(), order);
    }
    bson_append_document_end(&index, &key);
    const std::string name = spec.Name();
    BSON_APPEND_UTF8(&index, "name", name.c_str());
    if (spec.unique) BSON_APPEND_BOOL(&index, "unique", true);
    bson_append_document_end(&indexes, &index);
    bson_append_array_end(cmd.get(), &indexes);
    // Building an index over a large existing collection may take longer than a store call.
    Result<BsonPtr> reply = db.RunCommand(ctx, *cmd.get(), absl::InfiniteDuration());
    if (!reply.ok()) {
      logger.Warn("create index failed", {{"db", db.name()},
                                          {"name", absl::StrCat(spec.collection, ".", name)},
                                          {"error", reply.error()}});
      continue;
    }
    ++ensured;
  }
  return ensured;
}

}  // namespace sc::mongo
