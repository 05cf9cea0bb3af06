/*
 * Deletes old execution records batch by batch, each batch's log files before its records, because
 * the records hold the file names. The Periodic thread calls Pass, which runs RunOnce, counts the
 * failures in a row and returns the wait that NextPassIn derives from them.
 */
#include "internal/instance/record_retention.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "internal/jobdef/handler.h"

namespace sc::instance {

RecordRetention::RecordRetention(absl::Duration keep,
                                 std::shared_ptr<const mongo::JobExecutionStore> store,
                                 std::string log_dir, std::shared_ptr<log::Logger> logger,
                                 absl::Duration every)
    : keep_(keep),
      store_(std::move(store)),
      log_dir_(std::move(log_dir)),
      logger_(std::move(logger)),
      every_(every) {}

Result<int64_t> RecordRetention::RunOnce(const Context& ctx, absl::Time now) const {
  const absl::Time cutoff = now - keep_;
  int64_t deleted = 0;
  for (;;) {
    if (Error err = ctx.Err()) return err;
    auto batch = store_->OldestBefore(ctx, cutoff, kBatch);
    if (!batch.ok()) return batch.error().Wrap("find old executions");
    std::vector<model::ObjectID> ids;
    ids.reserve(batch->size());
    for (const model::JobExecution& e : *batch) {
      ids.push_back(e.id);
      // Only a name of the form the log collector writes: a record can never point elsewhere.
      if (jobdef::LogCollector::IsLogFileName(e.log_file)) {
        // With an error code the removal does not throw; the result is ignored, so a file already
        // gone does not keep its record alive.
        std::error_code ec;
        std::filesystem::remove(std::filesystem::path(log_dir_) / e.log_file, ec);
      }
    }
    auto n = store_->DeleteByIDs(ctx, ids);
    if (!n.ok()) return n.error().Wrap("delete old executions");
    deleted += *n;
    // A batch below the limit was the last: 1200 old records come as 500, 500 and 200. After
    // exactly 500, one more, empty batch ends the pass.
    if (static_cast<int64_t>(batch->size()) < kBatch) return deleted;
  }
}

void RecordRetention::Start() {
  periodic_ = std::make_unique<Periodic>([this](const Context& ctx) { return Pass(ctx); });
}

void RecordRetention::Stop() {
  if (periodic_) periodic_->Stop();
}

absl::Duration RecordRetention::Pass(const Context& ctx) {
  auto deleted = RunOnce(ctx, absl::Now());
  if (deleted.ok()) {
    failures_ = 0;
    if (*deleted > 0) logger_->Info("old executions deleted", {{"count", *deleted}});
  } else if (!deleted.error().Is(kCanceled)) {
    ++failures_;
    logger_->Error("execution retention failed",
                   {{"error", deleted.error()},
                    {"retry_in", absl::FormatDuration(NextPassIn(failures_, every_))}});
  }
  return NextPassIn(failures_, every_);
}

absl::Duration NextPassIn(int failures, absl::Duration every) {
  absl::Duration wait = absl::Minutes(1);
  // Doubling stops once the wait reaches the interval, so a huge count costs few turns. With one
  // hour, 7 failures give 64 minutes, which min cuts to 60.
  for (int i = 1; i < failures && wait < every; ++i) wait *= 2;
  return failures == 0 ? every : std::min(wait, every);
}

}  // namespace sc::instance
