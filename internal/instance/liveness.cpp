/*
 * Gives an instance its identity, writes its heartbeat, and marks failed the runs that stopped
 * instances left behind. A periodic round beats first and hands the beat's server time to the
 * sweep, which skips living instances, cuts off a stopped one's runs in batches and only then
 * marks it swept, so an attempt that fails partway is taken up again later. The beat fields under
 * mu_ are the only state that changes after construction. Round and RunnerGone judge no other
 * instance until a beat has succeeded.
 */
#include "internal/instance/liveness.h"

#include <unistd.h>

#include <climits>

#include "absl/strings/str_cat.h"
#include "internal/store/model/object_id.h"
#include "internal/store/model/words.h"
#include "internal/store/mongo/job_config_store.h"
#include "internal/store/mongo/job_execution_store.h"
#include "internal/store/mongo/worker_registry_store.h"
#include "pkg/timeutil/timeutil.h"

namespace sc::instance {
namespace {

std::string HostName() {
  // The zeroed buffer is one byte longer than the size passed on, so the name stays terminated
  // even when it is cut.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
  return buf;
}

std::string RFC3339(absl::Time t) {
  // The literal Z holds only because the time is formatted in UTC; %E3S keeps exactly three
  // decimals, as in 2026-01-01T00:00:00.000Z.
  return absl::FormatTime("%Y-%m-%dT%H:%M:%E3SZ", t, absl::UTCTimeZone());
}

}  // namespace

std::string DefaultInstanceID() { return absl::StrCat(HostName(), ":", ::getpid()); }

Liveness::Options LivenessOptionsFor(const std::string& kind, const std::string& id,
                                     absl::Duration every, std::shared_ptr<log::Logger> logger) {
  Liveness::Options options;
  options.id = id.empty() ? DefaultInstanceID() : id;
  options.kind = kind;
  options.every = every;
  options.logger = std::move(logger);
  return options;
}

// Members initialise in declaration order: opts_ must stay declared before runner_ and started_,
// which read it. The clock is called here already, so it must not be empty. The start time is cut
// to milliseconds, the precision of a BSON date.
Liveness::Liveness(Options options, std::shared_ptr<const mongo::WorkerRegistryStore> registry,
                   std::shared_ptr<const mongo::JobExecutionStore> executions,
                   std::shared_ptr<const mongo::JobConfigStore> jobs)
    : opts_(std::move(options)),
      runner_(absl::StrCat(opts_.id, "@", model::ObjectID::New().Hex())),
      started_(timeutil::TruncateToMillis(opts_.clock())),
      registry_(std::move(registry)),
      executions_(std::move(executions)),
      jobs_(std::move(jobs)) {}

Result<absl::Time> Liveness::Beat(const Context& ctx) const {
  mongo::RunnerRecord r;
  r.id = runner_;
  r.name = opts_.id;
  r.kind = opts_.kind;
  r.host = HostName();
  r.pid = ::getpid();
  r.started_at = started_;
  r.stale_after = staleAfter();
  r.zone = opts_.zone;
  const absl::Time sent = opts_.clock();
  // Called without mu_, so a slow database does not hold up BeatingSince or RunnerGone.
  auto at = registry_->Beat(ctx, r);
  const absl::Time answered = opts_.clock();
  // The server stamped the beat somewhere within the round trip: its middle is the best guess,
  // off by at most half the round trip (and the millisecond the stamp is cut to).
  if (at.ok() && opts_.on_server_offset) {
    // Positive when the server is ahead: sent at 10.000 s, answered at 10.200 s and stamped 12.150
    // s gives 12.150 - 10.100 = 2.050 s. Runs before mu_ is taken, so the callback may call
    // BeatingSince without deadlock.
    opts_.on_server_offset(*at - (sent + (answered - sent) / 2));
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (!at.ok()) {
    beating_since_.reset();
    return at.error();
  }
  // A gap as long as the stale bound (this process or the database stood still) means the others
  // may not have been able to beat either: the run of successes starts again.
  if (!beating_since_ || *at - last_beat_ >= staleAfter()) beating_since_ = *at;
  // Replaced only after the gap check, which needs the previous beat: with a 10 s interval, a gap
  // of 29 s continues the run of successes and one of 30 s restarts it.
  last_beat_ = *at;
  last_beat_local_ = opts_.clock();
  return *at;
}

std::optional<absl::Time> Liveness::BeatingSince() const {
  std::lock_guard<std::mutex> lock(mu_);
  return beating_since_;
}

Result<int64_t> Liveness::CutOff(const Context& ctx, const std::string& runner,
                                 absl::Time last_alive, const std::string& message) const {
  int64_t total = 0;
  // The first failure to update a job is kept while the marking goes on; a failure to mark runs
  // ends the loop at once, and batches already marked stay failed.
  Error first;
  std::function<Error(const model::JobExecution&)> before_mark;
  if (opts_.on_cut_off) {
    before_mark = [&](const model::JobExecution& e) { return opts_.on_cut_off(ctx, e); };
  }
  for (;;) {
    std::vector<model::JobExecution> marked;
    // Without jobs_ nothing is collected, so the loop below stays empty and never dereferences the
    // null pointer.
    auto n = executions_->FailRunsCutOff(ctx, runner, last_alive, message, kBatch,
                                         jobs_ ? &marked : nullptr, before_mark);
    if (!n.ok()) return n.error();
    total += *n;
    // The job's last status follows its newest run; an older run's end changes nothing there.
    for (const model::JobExecution& e : marked) {
      auto newest = executions_->IsNewestOfJob(ctx, e);
      Error err = newest.ok() ? Error() : newest.error();
      if (newest.ok() && *newest) {
        err = jobs_->UpdateRunState(ctx, e.job_config_id,
                                    std::string(model::Word(model::RunStatus::kFailed)),
                                    e.finished_at);
      }
      if (err && !first) first = err.Wrap("record the job's last status");
    }
    // A full batch may have more behind it: 237 runs take rounds of 100, 100 and 37, while exactly
    // 200 need a third round that finds none.
    if (*n < kBatch) break;
  }
  if (first) return first;
  return total;
}

Result<int64_t> Liveness::SweepOwnPast(const Context& ctx) const {
  const std::string message =
      absl::StrCat(opts_.kind, " stopped before the run finished: ", opts_.kind, " ", opts_.id,
                   " started again");
  int64_t total = 0;
  if (opts_.kind == "worker") {
    // Runs recorded under the bare name, before runner ids named the start: only a worker's
    // previous process can have left them, since an api recorded manual runs under its own id.
    auto previous = registry_->Get(ctx, opts_.id);
    if (!previous.ok()) return previous.error();
    // With no record under the bare name there is no heartbeat to go by, so the present time
    // stands in for it.
    const absl::Time last_alive = *previous ? (*previous)->heartbeat_at : opts_.clock();
    auto n = CutOff(ctx, opts_.id, last_alive, message);
    if (!n.ok()) return n.error();
    total += *n;
  }
  auto runners = registry_->ListUnswept(ctx);
  if (!runners.ok()) return runners.error();
  for (const mongo::RunnerRecord& r : *runners) {
    // Heartbeat age is not checked here: the same name and kind is enough to count as an earlier
    // start, so two live processes of one kind must not share a name.
    if (r.id == runner_ || r.name != opts_.id || r.kind != opts_.kind) continue;
    auto n = CutOff(ctx, r.id, r.heartbeat_at, message);
    if (!n.ok()) return n.error();
    total += *n;
    auto marked = registry_->MarkSwept(ctx, r.id, r.heartbeat_at);
    if (!marked.ok()) return marked.error();
  }
  return total;
}

// The default beating_since of InfinitePast makes now - beating_since infinite, which passes the
// shared-stall check for every finite bound.
Result<int64_t> Liveness::SweepStopped(const Context& ctx, absl::Time now,
                                       absl::Time beating_since) const {
  auto runners = registry_->ListUnswept(ctx);
  if (!runners.ok()) return runners.error();
  int64_t total = 0;
  Error first;
  for (const mongo::RunnerRecord& r : *runners) {
    if (r.id == runner_) continue;
    const absl::Duration bound =
        r.stale_after > absl::ZeroDuration() ? r.stale_after : staleAfter();
    // A heartbeat exactly as old as its bound still counts as alive: with 3 s, silence of 3.000 s
    // is skipped and 3.001 s goes on to the next check.
    if (r.heartbeat_at + bound >= now) continue;
    // Silent for its whole bound while this instance beat through it: not a stall shared by all.
    if (now - beating_since <= bound) continue;
    const std::string kind = r.kind.empty() ? "worker" : r.kind;
    const std::string& name = r.name.empty() ? r.id : r.name;
    auto n = CutOff(ctx, r.id, r.heartbeat_at,
                    absl::StrCat(kind, " stopped before the run finished: no heartbeat from ", kind,
                                 " ", name, " since ", RFC3339(r.heartbeat_at)));
    if (!n.ok()) {
      if (!first) first = n.error();
      // Skipping MarkSwept keeps this instance listed for the next sweep, while the remaining ones
      // are still handled.
      continue;
    }
    total += *n;
    if (*n > 0 && opts_.logger) {
      opts_.logger->Warn("runs of a stopped instance marked failed",
                         {{"runner", name},
                          {"runnerId", r.id},
                          {"kind", kind},
                          {"count", *n},
                          {"lastHeartbeat", r.heartbeat_at}});
    }
    auto marked = registry_->MarkSwept(ctx, r.id, r.heartbeat_at);
    if (!marked.ok() && !first) first = marked.error();
  }
  if (first) return first;
  return total;
}

Result<bool> Liveness::RunnerGone(const Context& ctx, const std::string& runner) const {
  if (runner.empty()) return false;
  absl::Time now;
  {
    // One lock covers both clock readings, so they belong to the same beat: server time 12:00:05
    // read at local 11:59:20 becomes 12:00:09 when the local clock shows 11:59:24.
    std::lock_guard<std::mutex> lock(mu_);
    if (!beating_since_) return false;
    // The time passed since the beat, on this host's clock, added to the server's time of it.
    now = last_beat_ + (opts_.clock() - last_beat_local_);
  }
  if (runner == runner_) return false;
  auto record = registry_->Get(ctx, runner);
  if (!record.ok()) return record.error();
  if (!*record || (*record)->swept) return true;
  const absl::Duration bound =
      (*record)->stale_after > absl::ZeroDuration() ? (*record)->stale_after : staleAfter();
  return (*record)->heartbeat_at + bound < now;
}

Result<int64_t> Liveness::ForgetSwept(const Context& ctx, absl::Time now,
                                      absl::Duration age) const {
  int64_t total = 0;
  for (;;) {
    // The limit and the loop's stop test must stay equal: 1200 documents go as 500, 500 and 200,
    // and a smaller limit alone would end the loop after one batch.
    auto n = registry_->DeleteSweptBefore(ctx, now - age, 500);
    if (!n.ok()) return n.error();
    total += *n;
    if (*n < 500) return total;
  }
}

void Liveness::StoreError(const char* op, const char* msg, const Error& err) const {
  // A cancelled call is neither counted nor logged as a store failure.
  if (err.Is(kCanceled)) return;
  if (opts_.on_store_error) opts_.on_store_error(op);
  if (opts_.logger) opts_.logger->Error(msg, {{"error", err}});
}

void Liveness::Round(const Context& ctx, bool sweep) const {
  auto at = Beat(ctx);
  if (!at.ok()) {
    StoreError("heartbeat", "heartbeat failed", at.error());
    return;
  }
  if (!sweep) return;
  auto since = BeatingSince();
  // A concurrent Beat may have failed since this one succeeded and cleared the value.
  if (!since) return;
  // Passes the beat's server time rather than this host's clock, so heartbeats are compared with a
  // time from the clock that stamped them.
  auto swept = SweepStopped(ctx, *at, *since);
  if (!swept.ok()) StoreError("sweep", "marking runs of stopped instances failed", swept.error());
}

}  // namespace sc::instance
