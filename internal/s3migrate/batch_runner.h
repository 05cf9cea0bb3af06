// The steps of a migration over one batch of records (kRecordsPerBatch) at a time: one query for
// the batch's names that exist under the destination engine, the copies (`Concurrency` at a time,
// each transfer thread with its own copy step), one write that switches the copied records,
// then the batch's lines and counts in the order of its records.
//
// With several transfer threads the batches overlap: the next batch's query and the previous
// batch's switch run on the caller's thread while the copies of a batch run on the transfer
// threads, so that the transfers do not wait for the database. Used by one run on its own
// thread; the log function is called from that thread only.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/s3migrate/object_collection.h"
#include "internal/s3migrate/runner.h"
#include "internal/store/mongo/wrappers.h"
#include "pkg/ratelimit/rate_limit.h"

namespace sc::s3migrate {

class BatchRunner {
 public:
  // `p` has its regions set; every argument outlives the runner.
  BatchRunner(const Context& ctx, const ObjectCollection& coll, const Params& p, const LogFunc& log,
              const CopierFactory& new_copier);
  // Waits for copies still under way (without logging them: call Finish first).
  ~BatchRunner();
  BatchRunner(const BatchRunner&) = delete;
  BatchRunner& operator=(const BatchRunner&) = delete;

  // Takes the records of one batch (no name twice) through the steps; with several transfer
  // threads it returns once their copies are under way, and finishes the batch before.
  void Process(std::vector<mongo::BsonPtr> docs);
  // Finishes the batch still under way, if any.
  void Finish();

  const Counters& counters() const { return c_; }
  // The line of the copy that ended a run of kMaxFailuresInARow alike; empty while none did.
  std::string GaveUp() const;

 private:
  struct Slot;
  struct Batch;

  static void Fail(Slot& s, std::string line);
  void CheckDest(Batch& b);
  void CopyOne(const CopyFunc& copy, Slot& s);
  void StartCopies(Batch& b);
  static void WaitCopies(Batch& b);
  void Switch(Batch& b);
  void Report(const Batch& b);
  void Drain();

  const Context& ctx_;
  const ObjectCollection& coll_;
  const Params& p_;
  const LogFunc& log_;
  const s3::PresignClient src_;
  const s3::PresignClient dst_;
  RateLimit limit_;
  const CopierFactory& new_copier_;
  std::vector<CopyFunc> copiers_;   // one per transfer thread, kept from batch to batch
  std::unique_ptr<Batch> pending_;  // copies under way or done, not yet switched and reported
  Counters c_;

  // The failed copies in a row, in the order they ended; guarded by streak_mu_.
  mutable std::mutex streak_mu_;
  std::string streak_kind_;
  int64_t streak_ = 0;
  std::string gave_up_;
  std::atomic<bool> giving_up_{false};  // no further copy starts
};

}  // namespace sc::s3migrate
