// demofill: upserts the sample job configuration "sample-job" into job_configs and reports what
// changed. Takes no arguments; settings come from the environment and .env files.
#include "absl/time/clock.h"
#include "internal/store/mongo/bson_codec.h"
#include "internal/store/mongo/client.h"
#include "internal/store/model/words.h"
#include "pkg/config/config.h"
#include "pkg/log/log.h"
#include "pkg/timeutil/timeutil.h"

namespace {

int Run() {
  using namespace sc;
  config::Config cfg = config::Load();
  auto logger = log::New();

  auto dbs = mongo::Connect(Context(), cfg);
  if (!dbs.ok()) {
    logger->Error("demofill mongo connect failed", {{"error", dbs.error()}});
    return 1;
  }

  const absl::Time now = timeutil::TruncateToMillis(absl::Now());
  mongo::ScopedBson filter, set, on_insert, update;
  mongo::AppendString(filter.get(), "name", "sample-job");
  mongo::AppendString(set.get(), "name", "sample-job");
  mongo::AppendString(set.get(), "handlerKey", "sample-handler");
  BSON_APPEND_BOOL(set.get(), "enabled", false);
  mongo::AppendString(set.get(), "scheduleType", model::Word(model::ScheduleKind::kManual));
  mongo::AppendString(set.get(), "scheduleValue", "");
  mongo::AppendString(set.get(), "defaultParams", R"({"limit":10,"dryRun":true})");
  mongo::AppendString(set.get(), "lastStatus", model::Word(model::RunStatus::kIdle));
  mongo::AppendTime(set.get(), "updatedAt", now);
  mongo::AppendTime(on_insert.get(), "createdAt", now);
  BSON_APPEND_DOCUMENT(update.get(), "$set", set.get());
  BSON_APPEND_DOCUMENT(update.get(), "$setOnInsert", on_insert.get());

  auto res = dbs->MetaDB.collection("job_configs")
                 .UpdateOne(Context(), *filter.get(), *update.get(), /*upsert=*/true,
                            absl::InfiniteDuration());
  if (!res.ok()) {
    logger->Error("demofill failed", {{"error", res.error()}});
    return 1;
  }
  const std::string upserted =
      res->upsertedID ? "ObjectID(\"" + res->upsertedID->Hex() + "\")" : "<nil>";
  logger->Info("demofill completed",
               {{"matched", res->matched}, {"modified", res->modified}, {"upserted", upserted}});
  mongo::Disconnect(*dbs);
  return 0;
}

}  // namespace

int main() { return Run(); }
