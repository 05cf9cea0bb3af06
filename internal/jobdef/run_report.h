// What a handler tells about its run besides its log: how far it has come (progress, shown while
// it runs) and the counts it ends with (its result). A handler reports through the RunReporter of
// its ExecuteRequest, which may be absent; the free functions below make that safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/store/model/json_object.h"

namespace sc::jobdef {

// One named count of a run ("migrated", "scanned", "bytes", ...).
struct Count {
  std::string name;
  int64_t value = 0;
};

// The counts of one part of a run, such as one target of the URL rewrite.
struct PartCounts {
  std::string name;
  std::vector<Count> counts;
};

// How far a run has come: `done` of `total` (0: not known) in `unit`, with further counts and
// per-part counts. The rate is added by the runner, which knows the run's time.
struct Progress {
  int64_t done = 0;
  int64_t total = 0;
  std::string unit;
  std::vector<Count> counts;
  std::vector<PartCounts> parts;
};

// The counts a run ends with, and the texts that identify its work (the URL rewrite's
// `batchId`, `mode`).
struct RunCounts {
  std::vector<std::pair<std::string, std::string>> texts;
  std::vector<Count> counts;
  std::vector<PartCounts> parts;
};

// Where a handler reports. Implementations are safe for concurrent use.
class RunReporter {
 public:
  virtual ~RunReporter() = default;
  // Replaces the progress reported before.
  virtual void ReportProgress(Progress progress) = 0;
  // Replaces the result reported before.
  virtual void ReportResult(RunCounts result) = 0;
};

// Null-safe forms: on no reporter they do nothing.
void ReportProgress(const std::shared_ptr<RunReporter>& r, Progress progress);
void ReportResult(const std::shared_ptr<RunReporter>& r, RunCounts result);

// {"done":..,"total":..,"unit":..,"rate":..,<counts>...,"parts":[{"name":..,<counts>...}]}; rate
// in units per second.
model::JsonObject ProgressJSON(const Progress& p, double rate);
// {<texts>...,<counts>...,"parts":[...]}.
model::JsonObject ResultJSON(const RunCounts& r);

// A RunReporter that keeps the last reports, for the runner that writes them into the record.
// `changes` grows with every report, so that a writer can tell whether there is anything new.
class RunBoard final : public RunReporter {
 public:
  void ReportProgress(Progress progress) override;
  void ReportResult(RunCounts result) override;

  struct Snapshot {
    bool has_progress = false;
    Progress progress;
    bool has_result = false;
    RunCounts result;
    uint64_t changes = 0;
  };
  Snapshot Read() const;

 private:
  mutable std::mutex mu_;
  Snapshot s_;  // guarded by mu_
};

}  // namespace sc::jobdef
