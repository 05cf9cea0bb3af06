// In-memory stand-ins for the stores, one per collection, implementing all of that collection's
// narrow interfaces (internal/store/*.h): every call is recorded in one shared log as
// "<store>.<operation>" once it is over, so that a test can wait for it; any operation can be
// made to fail with a chosen error (always, a number of times, for one record only, or after its
// write took effect); a hook inside every write lets a test hold one there; and the calls whose
// arguments a test checks are kept, with their answers, in histories.
// Safe for concurrent use (one mutex per store).
//
// Each fake keeps its records in a public member in the order its store lists them, so that a
// test can seed and inspect them directly (under no lock: only while no call is under way); the
// fakes' own writes keep that order as the stores' sorts would. store_contract_itest.cpp runs the
// same checks against these fakes and the MongoDB stores.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/time/clock.h"
#include "internal/store/account_stores.h"
#include "internal/store/audit.h"
#include "internal/store/instances.h"
#include "internal/store/job_configs.h"
#include "internal/store/job_executions.h"
#include "internal/store/model/words.h"
#include "internal/store/mongo/account_errors.h"
#include "internal/store/mongo/admin_profile_store.h"
#include "internal/store/mongo/admin_user_store.h"
#include "internal/store/mongo/audit_store.h"
#include "internal/store/mongo/global_config_store.h"
#include "internal/store/run_claims.h"
#include "internal/store/settings_stores.h"
#include "pkg/auth/password.h"

namespace sc::store::fakes {

// The calls made to all fakes, each entered as "<store>.<operation>" once the call is over (its
// effects in place), in that order; tests may add events of their own.
class CallLog {
 public:
  void Add(std::string call) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(call));
    cv_.notify_all();
  }
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.clear();
  }
  // How many entries are `call`.
  size_t Count(std::string_view call) const {
    std::lock_guard<std::mutex> lock(mu_);
    return CountLocked(call);
  }
  // Waits until `n` entries are `call`; false when `patience` ran out first.
  bool WaitFor(std::string_view call, size_t n, absl::Duration patience = absl::Minutes(1)) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, absl::ToChronoNanoseconds(patience),
                        [&] { return CountLocked(call) >= n; });
  }

 private:
  size_t CountLocked(std::string_view call) const {
    return static_cast<size_t>(std::count(calls_.begin(), calls_.end(), call));
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> calls_;
};

// A failure switched on for one operation.
struct Failure {
  Error err;
  // Only the calls about this record fail (each operation says what its key is); empty: all.
  std::string key;
  // How many matching calls fail before the switch turns itself off; -1: every one.
  int times = -1;
  // For writes: the write takes effect and the call then answers `err`, as when the reply to a
  // write the server made is lost.
  bool after_write = false;

  static Failure Always(Error err) {
    Failure f;
    f.err = std::move(err);
    return f;
  }
  static Failure Once(Error err) {
    Failure f = Always(std::move(err));
    f.times = 1;
    return f;
  }
  Failure For(std::string record_key) && {
    key = std::move(record_key);
    return std::move(*this);
  }
  Failure AfterWrite() && {
    after_write = true;
    return std::move(*this);
  }
};

// One call of an operation that a fake keeps a history of: its arguments and its answer.
template <typename Args>
struct Recorded {
  Args args;
  Error err;
};

// Which calls of a history a test reads.
enum class Calls { kAll, kSucceeded };

// The shared part of every fake: the call log, the failure switches and the write hook.
class FakeBase {
 public:
  FakeBase(std::string name, std::shared_ptr<CallLog> log)
      : name_(std::move(name)), log_(std::move(log)) {}

  // Makes every call of `operation` fail with `err` from now on; ok switches all of the
  // operation's failures off.
  void FailOn(const std::string& operation, Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    failures_.erase(operation);
    if (!err.ok()) failures_.emplace(operation, Failure::Always(std::move(err)));
  }
  // Adds a failure of `operation`; the earliest added that matches a call decides it.
  void Fail(const std::string& operation, Failure failure) {
    std::lock_guard<std::mutex> lock(mu_);
    failures_.emplace(operation, std::move(failure));
  }
  // Calls `hook` with the operation's name inside every write, before the write takes effect,
  // with the store open to other calls meanwhile: a test can hold a write there at a gate.
  void OnWrite(std::function<void(std::string_view operation)> hook) {
    std::lock_guard<std::mutex> lock(mu_);
    on_write_ = std::move(hook);
  }
  // How many writes began while another write to this store was under way.
  int OverlappingWrites() const {
    std::lock_guard<std::mutex> lock(mu_);
    return overlapping_writes_;
  }
  // The arguments of the calls in `history`, one of this fake's, read while no call is under way.
  template <typename Args>
  std::vector<Args> ArgsOf(const std::vector<Recorded<Args>>& history,
                           Calls which = Calls::kAll) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Args> out;
    for (const auto& call : history) {
      if (which == Calls::kAll || call.err.ok()) out.push_back(call.args);
    }
    return out;
  }
  // Holds every call off while a test reads or seeds the fake's public members.
  std::unique_lock<std::mutex> Lock() const { return std::unique_lock<std::mutex>(mu_); }

 protected:
  // One call under way, holding the store's mutex from the end of the write hook to its end,
  // when it is entered in the log.
  class Call {
   public:
    Call(const FakeBase* base, std::string operation, std::string_view key, bool write)
        : base_(base), operation_(std::move(operation)), write_(write), lock_(base->mu_) {
      base_->Decide(operation_, key, err_, after_write_);
      if (!write_) return;
      if (base_->writes_under_way_++ > 0) ++base_->overlapping_writes_;
      if (auto hook = base_->on_write_) {
        lock_.unlock();
        hook(operation_);
        lock_.lock();
      }
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    ~Call() {
      if (write_) --base_->writes_under_way_;
      base_->log_->Add(base_->name_ + "." + operation_);
    }
    // The failure switched on for the call, whenever it is to happen; for reads.
    Error Err() const { return err_; }
    // For writes: the failure that stops the write, and the one reported after it.
    Error Before() const { return after_write_ ? Error() : err_; }
    Error After() const { return after_write_ ? err_ : Error(); }

   private:
    const FakeBase* base_;
    std::string operation_;
    bool write_;
    Error err_;
    bool after_write_ = false;
    std::unique_lock<std::mutex> lock_;
  };

  Call Read(std::string operation, std::string_view key = {}) const {
    return Call(this, std::move(operation), key, false);
  }
  Call Write(std::string operation, std::string_view key = {}) const {
    return Call(this, std::move(operation), key, true);
  }

  // A batch write of `n` records as one call of `operation` (key: none), entered in the log before
  // the records' own: a failure switched on for it fails every record, either before any is
  // written or, with `after_write`, once `each` wrote them all (a round trip whose reply was
  // lost); otherwise each record's answer is `each`'s, the single write's.
  template <typename Each>
  std::vector<Error> Batch(std::string operation, size_t n, const Each& each) const {
    Error before, after;
    {
      Call call = Write(std::move(operation));
      before = call.Before();
      after = call.After();
    }
    if (before) return std::vector<Error>(n, before);
    std::vector<Error> out = each();
    if (after) return std::vector<Error>(n, after);
    return out;
  }

  // A call "Delete" about `key` that removes the record with `id` from `list`; whether there was
  // one.
  template <typename Record>
  Result<bool> DeleteFrom(std::vector<Record>& list, const model::ObjectID& id,
                          std::string_view key = {}) const {
    Call call = Write("Delete", key);
    if (Error err = call.Before()) return err;
    const bool found = std::erase_if(list, [&](const Record& r) { return r.id == id; }) > 0;
    if (Error err = call.After()) return err;
    return found;
  }

  // Appends a call to `history`; the answer, to be filled in as the call ends. Call with mu_ held.
  template <typename Args>
  static Error& Note(std::vector<Recorded<Args>>& history, Args args) {
    history.push_back({std::move(args), Error()});
    return history.back().err;
  }

  mutable std::mutex mu_;

 private:
  // The failure switched on for a call of `operation` about `key`, if any. Call with mu_ held.
  void Decide(const std::string& operation, std::string_view key, Error& err,
              bool& after_write) const {
    auto [from, to] = failures_.equal_range(operation);
    for (auto it = from; it != to; ++it) {
      Failure& f = it->second;
      if (!f.key.empty() && f.key != key) continue;
      err = f.err;
      after_write = f.after_write;
      if (f.times > 0 && --f.times == 0) failures_.erase(it);
      return;
    }
  }

  std::string name_;
  std::shared_ptr<CallLog> log_;
  mutable std::multimap<std::string, Failure> failures_;
  std::function<void(std::string_view)> on_write_;
  mutable int writes_under_way_ = 0;
  mutable int overlapping_writes_ = 0;
};

// Stamps times the way the stores do: milliseconds, taken now.
inline absl::Time StoreNow() { return absl::FromUnixMillis(absl::ToUnixMillis(absl::Now())); }

// The record of `list` with `id`, or none.
template <typename Record>
std::optional<Record> FindByID(const std::vector<Record>& list, const model::ObjectID& id) {
  auto it = std::find_if(list.begin(), list.end(), [&](const Record& r) { return r.id == id; });
  if (it == list.end()) return std::nullopt;
  return *it;
}

// For a list kept most recently written first: stamps the record with `id` as written `now` and
// moves it to the front, where a list sorted by update time puts it. Null when there is none.
template <typename Record>
Record* Touch(std::vector<Record>& list, const model::ObjectID& id, absl::Time now) {
  auto it = std::find_if(list.begin(), list.end(), [&](const Record& r) { return r.id == id; });
  if (it == list.end()) return nullptr;
  std::rotate(list.begin(), it, it + 1);
  list.front().updated_at = now;
  return &list.front();
}

class FakeJobStore final : public JobConfigLister,
                           public JobConfigStore,
                           public JobConfigUpserter,
                           public JobConfigChanges,
                           public FakeBase {
 public:
  explicit FakeJobStore(std::shared_ptr<CallLog> log) : FakeBase("jobs", std::move(log)) {}

  struct NextRunWrite {
    model::ObjectID id;
    std::optional<absl::Time> at;
  };
  struct RunStateWrite {
    model::ObjectID id;
    std::string status;
    std::optional<absl::Time> at;
  };

  // The key of a call about one job (for Failure::key) is the job's id in hexadecimal; that of
  // UpsertByHandlerKey, the handler key.
  mutable std::vector<model::JobConfig> jobs;  // most recently updated first, as List answers
  // Stored documents that cannot be decoded, as though written just now: every ChangedSince
  // reports them beside the jobs, and AllIDs counts those whose id is an ObjectID.
  mutable std::vector<model::UnreadableJob> unreadable;

  // Every call of these operations, in order.
  mutable std::vector<Recorded<NextRunWrite>> next_run_writes;
  mutable std::vector<Recorded<RunStateWrite>> run_state_writes;
  mutable std::vector<Recorded<model::JobConfig>> upserts;
  mutable std::vector<Recorded<absl::Time>> change_reads;  // the times ChangedSince was given

  Error Create(const Context&, model::JobConfig& job) const override {
    Call call = Write("Create");
    if (Error err = call.Before()) return err;
    job.id = model::ObjectID::New();
    job.created_at = job.updated_at = StoreNow();
    if (!job.schedule_since) job.schedule_since = job.created_at;
    if (job.last_status.empty()) job.last_status = model::Word(model::RunStatus::kIdle);
    jobs.insert(jobs.begin(), job);
    return call.After();
  }
  Result<std::optional<model::JobConfig>> GetByID(const Context&,
                                                  const model::ObjectID& id) const override {
    Call call = Read("GetByID", id.Hex());
    if (Error err = call.Err()) return err;
    return FindByID(jobs, id);
  }
  Result<std::vector<model::JobConfig>> List(const Context&) const override {
    Call call = Read("List");
    if (Error err = call.Err()) return err;
    return jobs;
  }
  Error ToggleEnabled(const Context&, const model::ObjectID& id, bool enabled) const override {
    Call call = Write("ToggleEnabled", id.Hex());
    if (Error err = call.Before()) return err;
    const absl::Time now = StoreNow();
    if (auto* j = Touch(jobs, id, now)) {
      j->enabled = enabled;
      if (enabled) j->schedule_since = now;
    }
    return call.After();
  }
  Error Update(const Context&, model::JobConfig& job) const override {
    Call call = Write("Update", job.id.Hex());
    if (Error err = call.Before()) return err;
    job.updated_at = StoreNow();
    if (auto* j = Touch(jobs, job.id, job.updated_at)) {
      j->name = job.name;
      j->handler_key = job.handler_key;
      j->enabled = job.enabled;
      j->schedule_type = job.schedule_type;
      j->schedule_value = job.schedule_value;
      j->default_params = job.default_params;
      j->timeout = job.timeout;
      if (job.schedule_since) j->schedule_since = job.schedule_since;
      j->overlap = job.overlap;
      j->retries = job.retries;
      j->retry_delay = job.retry_delay;
      j->catch_up = job.catch_up;
    }
    return call.After();
  }
  std::vector<Error> UpdateRunStates(const Context& ctx,
                                     const std::vector<RunStateChange>& changes) const override {
    return Batch("UpdateRunStates", changes.size(),
                 [&] { return JobRunStateWriter::UpdateRunStates(ctx, changes); });
  }
  using JobRunStateWriter::UpdateRunState;
  Error UpdateRunState(const Context&, const model::ObjectID& id, const std::string& status,
                       std::optional<absl::Time> last_run_at,
                       std::optional<absl::Time> next_run_at) const override {
    Call call = Write("UpdateRunState", id.Hex());
    Error& answer = Note(run_state_writes, RunStateWrite{id, status, last_run_at});
    if (Error err = call.Before()) return answer = err;
    if (auto* j = Touch(jobs, id, StoreNow())) {
      j->last_status = status;
      if (last_run_at) j->last_run_at = last_run_at;
      if (next_run_at && (!j->next_run_at || *j->next_run_at < *next_run_at)) {
        j->next_run_at = next_run_at;
      }
    }
    return answer = call.After();
  }
  Result<model::JobCounts> Count(const Context&) const override {
    Call call = Read("Count");
    if (Error err = call.Err()) return err;
    model::JobCounts c;
    c.total = static_cast<int64_t>(jobs.size());
    for (const auto& j : jobs) {
      if (j.enabled) ++c.enabled;
      if (j.last_status == model::Word(model::RunStatus::kFailed)) ++c.last_failed;
    }
    return c;
  }
  Result<std::vector<model::JobConfig>> Labels(
      const Context&, const std::vector<model::ObjectID>& ids) const override {
    Call call = Read("Labels");
    if (Error err = call.Err()) return err;
    std::vector<model::JobConfig> out;
    for (const auto& j : jobs) {
      if (std::find(ids.begin(), ids.end(), j.id) == ids.end()) continue;
      model::JobConfig label;
      label.id = j.id;
      label.name = j.name;
      label.schedule_type = j.schedule_type;
      out.push_back(std::move(label));
    }
    return out;
  }
  Result<bool> Delete(const Context&, const model::ObjectID& id) const override {
    return DeleteFrom(jobs, id, id.Hex());
  }
  Result<std::vector<model::JobConfig>> ListEnabled(const Context&) const override {
    Call call = Read("ListEnabled");
    if (Error err = call.Err()) return err;
    std::vector<model::JobConfig> out;
    for (const auto& j : jobs) {
      if (j.enabled) out.push_back(j);
    }
    return out;
  }
  Error UpdateNextRunAt(const Context&, const model::ObjectID& id,
                        std::optional<absl::Time> next_run_at) const override {
    Call call = Write("UpdateNextRunAt", id.Hex());
    Error& answer = Note(next_run_writes, NextRunWrite{id, next_run_at});
    if (Error err = call.Before()) return answer = err;
    if (auto* j = Touch(jobs, id, StoreNow())) j->next_run_at = next_run_at;
    return answer = call.After();
  }
  Error AdvanceNextRunAt(const Context&, const model::ObjectID& id,
                         absl::Time next_run_at) const override {
    Call call = Write("AdvanceNextRunAt", id.Hex());
    if (Error err = call.Before()) return err;
    for (auto& j : jobs) {
      if (j.id == id && (!j.next_run_at || *j.next_run_at < next_run_at)) {
        j.next_run_at = next_run_at;
      }
    }
    return call.After();
  }
  Error SetScheduleError(const Context&, const model::ObjectID& id,
                         const std::string& error) const override {
    Call call = Write("SetScheduleError", id.Hex());
    if (Error err = call.Before()) return err;
    for (auto& j : jobs) {
      if (j.id == id) j.schedule_error = error;
    }
    return call.After();
  }
  Error UpsertByHandlerKey(const Context&, const model::JobConfig& job) const override {
    Call call = Write("UpsertByHandlerKey", job.handler_key);
    Error& answer = Note(upserts, job);
    if (Error err = call.Before()) return answer = err;
    answer = call.After();
    const absl::Time now = StoreNow();
    for (auto& j : jobs) {
      if (j.handler_key != job.handler_key) continue;
      model::JobConfig* stored = Touch(jobs, j.id, now);
      stored->name = job.name;
      stored->schedule_type = job.schedule_type;
      stored->schedule_value = job.schedule_value;
      stored->default_params = job.default_params;
      stored->timeout = job.timeout;
      stored->overlap = job.overlap;
      stored->retries = job.retries;
      stored->retry_delay = job.retry_delay;
      stored->catch_up = job.catch_up;
      return answer;
    }
    model::JobConfig added = job;
    added.id = model::ObjectID::New();
    added.enabled = false;
    added.last_status = model::Word(model::RunStatus::kIdle);
    added.last_run_at.reset();
    added.next_run_at.reset();
    added.created_at = added.updated_at = now;
    jobs.insert(jobs.begin(), std::move(added));
    return answer;
  }
  Result<model::JobConfigBatch> ChangedSince(const Context&, absl::Time since) const override {
    Call call = Read("ChangedSince");
    Error& answer = Note(change_reads, since);
    if (Error err = call.Err()) return answer = err;
    model::JobConfigBatch batch;
    // `jobs` is most recently written first; the reload wants the oldest write first.
    for (auto it = jobs.rbegin(); it != jobs.rend(); ++it) {
      if (it->updated_at >= since) batch.jobs.push_back(*it);
    }
    batch.unreadable = unreadable;
    return batch;
  }
  Result<std::vector<model::ObjectID>> AllIDs(const Context&) const override {
    Call call = Read("AllIDs");
    if (Error err = call.Err()) return err;
    std::vector<model::ObjectID> ids;
    for (const auto& j : jobs) ids.push_back(j.id);
    for (const auto& u : unreadable) {
      if (auto id = model::ObjectID::FromHex(u.id)) ids.push_back(*id);
    }
    return ids;
  }
};

class FakeExecutionStore final : public JobExecutionLister, public FakeBase {
 public:
  explicit FakeExecutionStore(std::shared_ptr<CallLog> log)
      : FakeBase("executions", std::move(log)) {}

  // The key of a Create (for Failure::key) is the record's job id in hexadecimal; that of an
  // UpdateResult or GetByID, the record's id.
  mutable std::vector<model::JobExecution>
      execs;  // newest created first (ties by id), as lists answer

  // Every call of these operations, in order, with the record as the call left it.
  mutable std::vector<Recorded<model::JobExecution>> creates;
  mutable std::vector<Recorded<model::JobExecution>> updates;
  mutable std::vector<Recorded<model::JobExecution>> lives;  // UpdateLive

  Error Create(const Context& ctx, model::JobExecution& exec) const override {
    Call call = Write("Create", exec.job_config_id.Hex());
    Error err = Insert(ctx, call, exec);
    creates.push_back({exec, err});
    return err;
  }
  Result<std::optional<model::JobExecution>> GetByID(const Context&,
                                                     const model::ObjectID& id) const override {
    Call call = Read("GetByID", id.Hex());
    if (Error err = call.Err()) return err;
    return FindByID(execs, id);
  }
  Error UpdateResult(const Context& ctx, const model::JobExecution& exec) const override {
    Call call = Write("UpdateResult", exec.id.Hex());
    Error& answer = Note(updates, exec);
    if (Error err = call.Before()) return answer = err;
    // Like a real store call, a cancelled request cannot write any more.
    if (Error err = ctx.Err()) return answer = err;
    for (auto& e : execs) {
      if (e.id != exec.id) continue;
      e.status = exec.status;
      e.started_at = exec.started_at;
      e.finished_at = exec.finished_at;
      e.duration_ms = exec.duration_ms;
      e.result_summary = exec.result_summary;
      e.error_message = exec.error_message;
      e.log_text = exec.log_text;
      e.log_file = exec.log_file;
      e.progress = exec.progress;
      e.result = exec.result;
    }
    return answer = call.After();
  }
  std::vector<Error> CreateMany(const Context& ctx,
                                const std::vector<model::JobExecution*>& list) const override {
    return Batch("CreateMany", list.size(),
                 [&] { return JobExecutionStore::CreateMany(ctx, list); });
  }
  std::vector<Error> UpdateResults(
      const Context& ctx, const std::vector<const model::JobExecution*>& list) const override {
    return Batch("UpdateResults", list.size(),
                 [&] { return JobExecutionStore::UpdateResults(ctx, list); });
  }
  Error UpdateLive(const Context& ctx, const model::JobExecution& exec) const override {
    Call call = Write("UpdateLive", exec.id.Hex());
    Error& answer = Note(lives, exec);
    if (Error err = call.Before()) return answer = err;
    if (Error err = ctx.Err()) return answer = err;
    for (auto& e : execs) {
      if (e.id != exec.id || e.status != model::Word(model::RunStatus::kRunning)) continue;
      e.log_text = exec.log_text;
      e.progress = exec.progress;
    }
    return answer = call.After();
  }
  Result<std::vector<model::JobExecution>> StopRequested(
      const Context&, const std::vector<model::ObjectID>& ids) const override {
    Call call = Read("StopRequested");
    if (Error err = call.Err()) return err;
    std::vector<model::JobExecution> out;
    for (const auto& e : execs) {
      if (!e.stop_requested_at || std::find(ids.begin(), ids.end(), e.id) == ids.end()) continue;
      model::JobExecution asked;
      asked.id = e.id;
      asked.runner_id = e.runner_id;
      asked.stop_requested_by = e.stop_requested_by;
      out.push_back(std::move(asked));
    }
    return out;
  }
  Result<std::vector<model::JobExecution>> RunningOf(const Context&,
                                                     const model::ObjectID& job) const override {
    Call call = Read("RunningOf", job.Hex());
    if (Error err = call.Err()) return err;
    return RunningWhere(job);
  }
  Result<std::vector<model::JobExecution>> Running(const Context&) const override {
    Call call = Read("Running");
    if (Error err = call.Err()) return err;
    return RunningWhere(std::nullopt);
  }
  Result<bool> RequestStop(const Context&, const model::ObjectID& id, const std::string& by,
                           absl::Time at) const override {
    Call call = Write("RequestStop", id.Hex());
    if (Error err = call.Before()) return err;
    for (auto& e : execs) {
      if (e.id != id || e.status != "running" || e.stop_requested_at) continue;
      e.stop_requested_at = absl::FromUnixMillis(absl::ToUnixMillis(at));
      e.stop_requested_by = by;
      if (Error err = call.After()) return err;
      return true;
    }
    if (Error err = call.After()) return err;
    return false;
  }
  Result<bool> IsNewestOfJob(const Context&, const model::JobExecution& exec) const override {
    Call call = Read("IsNewestOfJob", exec.id.Hex());
    if (Error err = call.Err()) return err;
    return std::none_of(execs.begin(), execs.end(), [&](const model::JobExecution& e) {
      return e.job_config_id == exec.job_config_id &&
             std::tie(e.created_at, e.id) > std::tie(exec.created_at, exec.id);
    });
  }
  Result<bool> FailRunning(const Context&, const model::JobExecution& exec,
                           const std::string& message, absl::Time at) const override {
    Call call = Write("FailRunning", exec.id.Hex());
    if (Error err = call.Before()) return err;
    bool marked = false;
    for (auto& e : execs) {
      if (e.id != exec.id || e.status != "running") continue;
      const absl::Time started = exec.started_at.value_or(exec.created_at);
      e.status = "failed";
      e.finished_at = std::max(started, absl::FromUnixMillis(absl::ToUnixMillis(at)));
      e.duration_ms = absl::ToInt64Milliseconds(*e.finished_at - started);
      e.result_summary = model::RunSummary(
          model::ParseTriggerKind(exec.trigger_type).value_or(model::TriggerKind::kSchedule),
          /*succeeded=*/false);
      e.error_message = message;
      e.log_text = message;
      marked = true;
    }
    if (Error err = call.After()) return err;
    return marked;
  }
  Result<std::vector<model::JobExecution>> ListSummaries(const Context&) const override {
    Call call = Read("ListSummaries");
    if (Error err = call.Err()) return err;
    return Summaries(execs);
  }
  // Whether the query's job and status filters match `e`.
  static bool Matches(const model::JobExecution& e, const model::ExecutionQuery& q) {
    return (!q.job_id || e.job_config_id == *q.job_id) &&
           (q.status.empty() || e.status == q.status) &&
           (q.trigger.empty() || e.trigger_type == q.trigger) &&
           (!q.from || e.created_at >= *q.from) && (!q.to || e.created_at < *q.to);
  }
  Result<model::ExecutionPage> Page(const Context&, const model::ExecutionQuery& q) const override {
    Call call = Read("Page");
    if (Error err = call.Err()) return err;
    model::ExecutionPage page;
    std::vector<model::JobExecution> matching;
    for (const auto& e : execs) {
      if (Matches(e, q)) matching.push_back(e);
    }
    page.total = static_cast<int64_t>(matching.size());
    if (q.total_cap > 0 && page.total > q.total_cap) {
      page.total = q.total_cap;
      page.total_capped = true;
    }
    auto from = matching.begin();
    if (q.before) {
      auto named = std::find_if(execs.begin(), execs.end(),
                                [&](const model::JobExecution& e) { return e.id == *q.before; });
      if (named == execs.end()) return model::kUnknownExecution;
      // The records after the named one in the list's order.
      from = std::find_if(matching.begin(), matching.end(), [&](const model::JobExecution& e) {
        return std::find_if(named, execs.end(),
                            [&](const model::JobExecution& x) { return x.id == e.id; }) !=
                   execs.end() &&
               e.id != *q.before;
      });
    }
    std::vector<model::JobExecution> rest(from, matching.end());
    if (static_cast<int64_t>(rest.size()) > q.limit) {
      rest.resize(static_cast<size_t>(q.limit));
      page.next = rest.back().id;
    }
    page.items = Summaries(rest);
    return page;
  }
  Result<int64_t> CountMatching(const Context&, const model::ExecutionQuery& q) const override {
    Call call = Read("CountMatching");
    if (Error err = call.Err()) return err;
    return static_cast<int64_t>(std::count_if(
        execs.begin(), execs.end(), [&](const model::JobExecution& e) { return Matches(e, q); }));
  }
  Result<std::vector<model::JobExecution>> Newest(const Context&, int64_t n) const override {
    Call call = Read("Newest");
    if (Error err = call.Err()) return err;
    std::vector<model::JobExecution> out(
        execs.begin(), execs.begin() + std::min<int64_t>(n, static_cast<int64_t>(execs.size())));
    return Summaries(out);
  }
  Result<int64_t> CountCreatedAfter(const Context&, absl::Time after,
                                    const std::string& status) const override {
    Call call = Read("CountCreatedAfter");
    if (Error err = call.Err()) return err;
    int64_t n = 0;
    for (const auto& e : execs) {
      if (e.created_at > after && (status.empty() || e.status == status)) ++n;
    }
    return n;
  }
  Result<std::optional<absl::Time>> NewestStart(const Context&) const override {
    Call call = Read("NewestStart");
    if (Error err = call.Err()) return err;
    for (const auto& e : execs) {
      if (e.started_at) return e.started_at;
    }
    return std::optional<absl::Time>();
  }
  Result<std::vector<model::JobExecution>> LastSucceeded(const Context&, const model::ObjectID& job,
                                                         int64_t n) const override {
    Call call = Read("LastSucceeded", job.Hex());
    if (Error err = call.Err()) return err;
    std::vector<model::JobExecution> out;
    for (const auto& e : execs) {
      if (static_cast<int64_t>(out.size()) >= n) break;
      if (e.job_config_id != job || e.status != "success") continue;
      model::JobExecution t;
      t.id = e.id;
      t.created_at = e.created_at;
      t.started_at = e.started_at;
      t.finished_at = e.finished_at;
      t.duration_ms = e.duration_ms;
      out.push_back(t);
    }
    return out;
  }
  Result<std::vector<model::JobExecution>> CreatedSince(
      const Context&, absl::Time since, const std::optional<model::ObjectID>& job) const override {
    Call call = Read("CreatedSince");
    if (Error err = call.Err()) return err;
    std::vector<model::JobExecution> out;
    for (const auto& e : execs) {
      if (e.created_at < since || (job && e.job_config_id != *job)) continue;
      model::JobExecution t;
      t.id = e.id;
      t.status = e.status;
      t.created_at = e.created_at;
      t.started_at = e.started_at;
      t.finished_at = e.finished_at;
      out.push_back(t);
    }
    return out;
  }

 private:
  // The short forms of the "running" records, of `job` when given. Call with mu_ held.
  std::vector<model::JobExecution> RunningWhere(const std::optional<model::ObjectID>& job) const {
    std::vector<model::JobExecution> out;
    for (const auto& e : execs) {
      if ((job && e.job_config_id != *job) || e.status != "running") continue;
      model::JobExecution going;
      going.id = e.id;
      going.job_config_id = e.job_config_id;
      going.runner_id = e.runner_id;
      going.started_at = e.started_at;
      going.stop_requested_at = e.stop_requested_at;
      out.push_back(std::move(going));
    }
    return out;
  }
  Error Insert(const Context& ctx, const Call& call, model::JobExecution& exec) const {
    if (Error err = call.Before()) return err;
    if (Error err = ctx.Err()) return err;
    if (exec.created_at == absl::UnixEpoch()) exec.created_at = StoreNow();
    if (exec.id.IsZero()) {
      exec.id = model::ObjectID::New();
    } else if (std::any_of(execs.begin(), execs.end(),
                           [&](const model::JobExecution& e) { return e.id == exec.id; })) {
      return Error();  // a retried insert of a stored record
    }
    auto at = std::find_if(execs.begin(), execs.end(), [&](const model::JobExecution& e) {
      return std::tie(e.created_at, e.id) < std::tie(exec.created_at, exec.id);
    });
    execs.insert(at, exec);
    return call.After();
  }
  // The records as the store's short form has them.
  static std::vector<model::JobExecution> Summaries(std::vector<model::JobExecution> list) {
    for (auto& e : list) {
      e.params_snapshot.clear();
      e.log_text.clear();
      e.runner_id.clear();
    }
    return list;
  }
};

class FakeProfileStore final : public AdminProfileStore, public FakeBase {
 public:
  FakeProfileStore(std::shared_ptr<CallLog> log, std::string default_password)
      : FakeBase("profile", std::move(log)), default_password_(std::move(default_password)) {}

  mutable std::optional<model::AdminProfile> profile;  // none until the first Get

  Result<model::AdminProfile> Authenticate(const Context&, std::string_view account,
                                           std::string_view password) const override {
    Call call = Read("Authenticate");
    if (Error err = call.Err()) return err;
    const model::AdminProfile& p = Current();
    if (p.account != account || !auth::VerifyPassword(password, p.password_hash).match) {
      return mongo::kErrInvalidPassword;
    }
    return p;
  }
  Error ChangePassword(const Context&, std::string_view old_password,
                       std::string_view new_password) const override {
    Call call = Write("ChangePassword");
    if (Error err = call.Before()) return err;
    model::AdminProfile& p = Current();
    if (!auth::VerifyPassword(old_password, p.password_hash).match) {
      return mongo::kErrInvalidPassword;
    }
    p.password_hash = auth::LegacySHA256Hex(new_password);
    ++p.token_generation;
    p.updated_at = StoreNow();
    return call.After();
  }
  Error AdvanceTokenGeneration(const Context&, const model::ObjectID& id) const override {
    Call call = Write("AdvanceTokenGeneration");
    if (Error err = call.Before()) return err;
    if (profile && profile->id == id) ++profile->token_generation;
    return call.After();
  }
  Result<model::AdminProfile> Get(const Context&) const override {
    Call call = Read("Get");
    if (Error err = call.Err()) return err;
    return Current();
  }
  Error Upsert(const Context&, model::AdminProfile& p) const override {
    Call call = Write("Upsert");
    if (Error err = call.Before()) return err;
    p.updated_at = StoreNow();
    if (p.created_at == absl::UnixEpoch()) p.created_at = p.updated_at;
    if (p.id.IsZero()) {
      const model::AdminProfile& current = Current();
      p.id = current.id;
      if (p.password_hash.empty()) p.password_hash = current.password_hash;
    }
    // As the store does, the generation is not written.
    p.token_generation = profile ? profile->token_generation : 0;
    profile = p;
    return call.After();
  }

 private:
  model::AdminProfile& Current() const {
    if (!profile) {
      model::AdminProfile p;
      p.id = model::ObjectID::New();
      p.account = mongo::kDefaultAdminAccount;
      p.nickname = mongo::kDefaultAdminNickname;
      p.remark = mongo::kDefaultProfileRemark;
      // Legacy digests keep these tests fast; the stores' own tests cover argon2id.
      p.password_hash = auth::LegacySHA256Hex(default_password_);
      p.created_at = p.updated_at = StoreNow();
      profile = p;
    }
    return *profile;
  }
  std::string default_password_;
};

class FakeUserStore final : public AdminUserStore, public FakeBase {
 public:
  // `defaultPassword` is that of the default user that List creates on an empty store.
  explicit FakeUserStore(std::shared_ptr<CallLog> log, std::string default_password = "")
      : FakeBase("users", std::move(log)), default_password_(std::move(default_password)) {}

  mutable std::vector<model::AdminUser> users;  // most recently updated first, as List answers

  Result<model::AdminUser> Authenticate(const Context&, std::string_view account,
                                        std::string_view password) const override {
    Call call = Read("Authenticate");
    if (Error err = call.Err()) return err;
    for (const auto& u : users) {
      if (u.account != account) continue;
      if (u.Disabled() || !auth::VerifyPassword(password, u.password_hash).match) break;
      return u;
    }
    return mongo::kErrInvalidPassword;
  }
  Error ChangePassword(const Context&, const model::ObjectID& id,
                       std::string_view new_password) const override {
    Call call = Write("ChangePassword");
    if (Error err = call.Before()) return err;
    if (auto* u = Touch(users, id, StoreNow())) {
      u->password_hash = auth::LegacySHA256Hex(new_password);
      ++u->token_generation;
    }
    return call.After();
  }
  Error AdvanceTokenGeneration(const Context&, const model::ObjectID& id) const override {
    Call call = Write("AdvanceTokenGeneration");
    if (Error err = call.Before()) return err;
    for (auto& u : users) {
      if (u.id == id) ++u.token_generation;
    }
    return call.After();
  }
  Error Create(const Context&, model::AdminUser& user) const override {
    Call call = Write("Create");
    if (Error err = call.Before()) return err;
    user.id = model::ObjectID::New();
    user.created_at = user.updated_at = StoreNow();
    if (user.status.empty()) user.status = model::kAdminUserActive;
    if (user.role.empty()) user.role = model::kAdminUserDefaultRole;
    users.insert(users.begin(), user);
    return call.After();
  }
  Result<std::optional<model::AdminUser>> GetByID(const Context&,
                                                  const model::ObjectID& id) const override {
    Call call = Read("GetByID");
    if (Error err = call.Err()) return err;
    return FindByID(users, id);
  }
  Result<std::vector<model::AdminUser>> ListStored(const Context&) const override {
    Call call = Read("ListStored");
    if (Error err = call.Err()) return err;
    return users;
  }
  Result<std::vector<model::AdminUser>> List(const Context&) const override {
    Call call = Read("List");
    if (Error err = call.Err()) return err;
    if (users.empty()) {
      model::AdminUser u;
      u.id = model::ObjectID::New();
      u.account = mongo::kDefaultAdminAccount;
      u.nickname = mongo::kDefaultAdminNickname;
      u.status = model::kAdminUserActive;
      u.role = model::kAdminUserDefaultRole;
      u.remark = mongo::kDefaultUserRemark;
      u.password_hash = auth::LegacySHA256Hex(default_password_);
      u.created_at = u.updated_at = StoreNow();
      users.push_back(std::move(u));
    }
    return users;
  }
  Error Update(const Context&, model::AdminUser& user) const override {
    Call call = Write("Update");
    if (Error err = call.Before()) return err;
    user.updated_at = StoreNow();
    if (auto* u = Touch(users, user.id, user.updated_at)) {
      u->account = user.account;
      u->nickname = user.nickname;
      u->status = user.status;
      u->role = user.role;
      u->remark = user.remark;
    }
    return call.After();
  }
  Result<bool> Delete(const Context&, const model::ObjectID& id) const override {
    return DeleteFrom(users, id);
  }

 private:
  std::string default_password_;
};

class FakeSystemConfigStore final : public SystemConfigStore, public FakeBase {
 public:
  explicit FakeSystemConfigStore(std::shared_ptr<CallLog> log)
      : FakeBase("configs", std::move(log)) {}

  mutable std::vector<model::SystemConfig> configs;  // most recently updated first, as List answers

  Error Create(const Context&, model::SystemConfig& c) const override {
    Call call = Write("Create");
    if (Error err = call.Before()) return err;
    c.id = model::ObjectID::New();
    c.created_at = c.updated_at = StoreNow();
    configs.insert(configs.begin(), c);
    return call.After();
  }
  Result<std::optional<model::SystemConfig>> GetByID(const Context&,
                                                     const model::ObjectID& id) const override {
    Call call = Read("GetByID");
    if (Error err = call.Err()) return err;
    return FindByID(configs, id);
  }
  Result<std::vector<model::SystemConfig>> List(const Context&) const override {
    Call call = Read("List");
    if (Error err = call.Err()) return err;
    return configs;
  }
  Error ToggleEnabled(const Context&, const model::ObjectID& id, bool enabled) const override {
    Call call = Write("ToggleEnabled");
    if (Error err = call.Before()) return err;
    if (auto* c = Touch(configs, id, StoreNow())) c->enabled = enabled;
    return call.After();
  }
  Error Update(const Context&, model::SystemConfig& c) const override {
    Call call = Write("Update");
    if (Error err = call.Before()) return err;
    c.updated_at = StoreNow();
    if (auto* stored = Touch(configs, c.id, c.updated_at)) {
      stored->key = c.key;
      stored->title = c.title;
      stored->value = c.value;
      stored->value_type = c.value_type;
      stored->description = c.description;
      stored->enabled = c.enabled;
    }
    return call.After();
  }
  Result<bool> Delete(const Context&, const model::ObjectID& id) const override {
    return DeleteFrom(configs, id);
  }
};

class FakeInstanceStore final : public InstanceLister, public FakeBase {
 public:
  explicit FakeInstanceStore(std::shared_ptr<CallLog> log)
      : FakeBase("instances", std::move(log)) {}

  mutable std::vector<model::InstanceRecord> instances;

  Result<std::vector<model::InstanceRecord>> ListInstances(const Context&) const override {
    Call call = Read("ListInstances");
    if (Error err = call.Err()) return err;
    return instances;
  }
};

class FakeGlobalConfigStore final : public GlobalConfigStore, public FakeBase {
 public:
  explicit FakeGlobalConfigStore(std::shared_ptr<CallLog> log)
      : FakeBase("global", std::move(log)) {}

  mutable std::map<std::string, model::GlobalConfig> by_key;

  Result<model::GlobalConfig> Get(const Context&, std::string_view key) const override {
    Call call = Read("Get");
    if (Error err = call.Err()) return err;
    auto it = by_key.find(std::string(key));
    if (it != by_key.end()) return it->second;
    model::GlobalConfig c;
    c.id = model::ObjectID::New();
    c.key = std::string(key);
    c.config = mongo::DefaultConfigForKey(key);
    c.updated_at = StoreNow();
    by_key[c.key] = c;
    return c;
  }
  Error Upsert(const Context&, model::GlobalConfig& c) const override {
    Call call = Write("Upsert");
    if (Error err = call.Before()) return err;
    c.updated_at = StoreNow();
    if (c.updated_by.empty()) c.updated_by = "system";
    if (c.key.empty()) c.key = mongo::kSchedulerConfigKey;
    // Written by key: the record keeps its stored id, and the caller's id is neither used nor
    // filled in.
    model::GlobalConfig stored = c;
    auto it = by_key.find(c.key);
    stored.id = it != by_key.end() ? it->second.id : model::ObjectID::New();
    by_key[c.key] = std::move(stored);
    return call.After();
  }
};

// The audit trail, chained and checked as mongo::AuditStore does it.
class FakeAuditStore final : public AuditTrail, public FakeBase {
 public:
  explicit FakeAuditStore(std::shared_ptr<CallLog> log) : FakeBase("audit", std::move(log)) {}

  mutable std::vector<model::AuditEntry> entries;  // oldest (lowest seq) first

  Error Append(const Context&, model::AuditEntry& e) const override {
    Call call = Write("Append");
    if (Error err = call.Before()) return err;
    e.at = absl::FromUnixMillis(absl::ToUnixMillis(e.at));
    e.id = model::ObjectID::New();
    e.seq = entries.empty() ? 1 : entries.back().seq + 1;
    e.prev_hash = entries.empty() ? "" : entries.back().hash;
    e.hash = mongo::AuditHash(e);
    entries.push_back(e);
    return call.After();
  }
  Result<AuditPage> Page(const Context&, const AuditQuery& q) const override {
    Call call = Read("Page");
    if (Error err = call.Err()) return err;
    AuditPage page;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      const model::AuditEntry& e = *it;
      if ((!q.account.empty() && e.account != q.account) ||
          (!q.action.empty() && e.action != q.action) ||
          (!q.collection.empty() && e.collection != q.collection) ||
          (!q.record_id.empty() && e.record_id != q.record_id) || (q.from && e.at < *q.from) ||
          (q.to && e.at >= *q.to)) {
        continue;
      }
      ++page.total;
      if (q.before_seq && e.seq >= *q.before_seq) continue;
      if (static_cast<int64_t>(page.items.size()) == q.limit) {
        page.next = page.items.back().seq;
        continue;
      }
      page.items.push_back(e);
    }
    return page;
  }
  Result<AuditCheck> Verify(const Context&) const override {
    Call call = Read("Verify");
    if (Error err = call.Err()) return err;
    mongo::AuditChainCheck check;
    for (const model::AuditEntry& e : entries) {
      if (!check.Add(e)) break;
    }
    return check.result();
  }
  Result<int64_t> DeleteBefore(const Context&, absl::Time cutoff, int64_t limit) const override {
    Call call = Write("DeleteBefore");
    if (Error err = call.Before()) return err;
    if (entries.empty()) return int64_t{0};
    auto kept = std::find_if(entries.begin(), entries.end(),
                             [&](const model::AuditEntry& e) { return e.at >= cutoff; });
    if (kept == entries.end()) kept = entries.end() - 1;
    const int64_t n = std::min<int64_t>(limit, kept - entries.begin());
    entries.erase(entries.begin(), entries.begin() + n);
    if (Error err = call.After()) return err;
    return n;
  }
};

class FakeRunClaims final : public RunClaims, public FakeBase {
 public:
  explicit FakeRunClaims(std::shared_ptr<CallLog> log) : FakeBase("claims", std::move(log)) {}

  // By job, due time (millisecond precision) and attempt, as the store keys them.
  mutable std::map<std::tuple<model::ObjectID, int64_t, int64_t>, model::RunClaim> claims;
  // Every call of Claim, in order.
  mutable std::vector<Recorded<model::RunClaim>> claim_calls;

  // The key of a Claim or Get (for Failure::key): the job's id and the due time, and the attempt
  // after a "#" for a retry.
  static std::string FailureKey(const model::ObjectID& job, absl::Time due, int64_t attempt = 1) {
    std::string key = job.Hex() + "@" + std::to_string(absl::ToUnixMillis(due));
    if (attempt > 1) key += "#" + std::to_string(attempt);
    return key;
  }
  // Stores `claim` as it reads back, as though another worker had made it.
  void Seed(const model::RunClaim& claim) const {
    std::lock_guard<std::mutex> lock(mu_);
    claims[Key(claim.job_config_id, claim.due_at, claim.attempt)] = Stored(claim);
  }

  Result<bool> Claim(const Context&, const model::RunClaim& claim) const override {
    Call call = Write("Claim", FailureKey(claim.job_config_id, claim.due_at, claim.attempt));
    Error& answer = Note(claim_calls, claim);
    if (Error err = call.Before()) return answer = err;
    const bool won =
        claims.emplace(Key(claim.job_config_id, claim.due_at, claim.attempt), Stored(claim)).second;
    if (Error err = call.After()) return answer = err;
    return won;
  }
  Result<std::optional<model::RunClaim>> Get(const Context&, const model::ObjectID& job,
                                             absl::Time due, int64_t attempt) const override {
    Call call = Read("Get", FailureKey(job, due, attempt));
    if (Error err = call.Err()) return err;
    auto it = claims.find(Key(job, due, attempt));
    if (it == claims.end()) return std::optional<model::RunClaim>();
    return std::optional<model::RunClaim>(it->second);
  }

 private:
  static std::tuple<model::ObjectID, int64_t, int64_t> Key(const model::ObjectID& job,
                                                           absl::Time due, int64_t attempt) {
    return {job, absl::ToUnixMillis(due), std::max<int64_t>(attempt, 1)};
  }
  // The claim as it reads back: its times at millisecond precision.
  static model::RunClaim Stored(model::RunClaim claim) {
    claim.due_at = absl::FromUnixMillis(absl::ToUnixMillis(claim.due_at));
    claim.claimed_at = absl::FromUnixMillis(absl::ToUnixMillis(claim.claimed_at));
    return claim;
  }
};

}  // namespace sc::store::fakes
