// demofill: upserts the sample job configuration "sample-job" into job_configs and reports what
// changed. Takes no arguments; settings come from the environment and .env files.
#include "absl/time/clock.h"
#include "internal/startup/settings.h"
#include "internal/store/model/job_config.h"
#include "internal/store/model/words.h"
#include "internal/store/mongo/client.h"
#include "internal/store/mongo/job_config_store.h"
#include "pkg/config/config.h"
#include "pkg/log/log.h"
#include "pkg/timeutil/timeutil.h"

namespace {

int Run() {
  using namespace sc;
  config::Config cfg = config::Load();
  auto logger = log::New();

  auto dbs = mongo::Connect(Context(), startup::MongoOptionsFor(cfg));
  if (!dbs.ok()) {
    logger->Error("demofill mongo connect failed", {{"error", dbs.error()}});
    return 1;
  }

  // The sample job goes back to its definition, disabled and idle, each time; what it ran
  // last and when it runs next stay. Written with the job store's own field table.
  model::JobConfig job = model::NewJobConfig("sample-job", "sample-handler");
  job.schedule_type = model::Word(model::ScheduleKind::kManual);
  job.default_params = R"({"limit":10,"dryRun":true})";
  job.created_at = job.updated_at = timeutil::TruncateToMillis(absl::Now());
  const mongo::RecordCodec<model::JobConfig>& codec = mongo::JobConfigCodec();
  mongo::ScopedBson filter, set, on_insert, update;
  codec.Append(filter.get(), job, {"name"});
  codec.Append(
      set.get(), job,
      mongo::kJobDefinition | mongo::kJobEnabled | mongo::kJobLastStatus | mongo::kJobUpdatedAt);
  codec.Append(on_insert.get(), job, mongo::kJobInsertOnly);
  BSON_APPEND_DOCUMENT(update.get(), "$set", set.get());
  BSON_APPEND_DOCUMENT(update.get(), "$setOnInsert", on_insert.get());

  auto res = dbs->meta_db.collection(mongo::kJobConfigsCollection)
                 .UpdateOne(Context(), *filter.get(), *update.get(), /*upsert=*/true,
                            absl::InfiniteDuration());
  if (!res.ok()) {
    logger->Error("demofill failed", {{"error", res.error()}});
    return 1;
  }
  const std::string upserted =
      res->upserted_id ? "ObjectID(\"" + res->upserted_id->Hex() + "\")" : "<nil>";
  logger->Info("demofill completed",
               {{"matched", res->matched}, {"modified", res->modified}, {"upserted", upserted}});
  mongo::Disconnect(*dbs);
  return 0;
}

}  // namespace

// An exception that escapes ends the program with an abort, which is what it should do here.
int main() { return Run(); }  // NOLINT(bugprone-exception-escape)
