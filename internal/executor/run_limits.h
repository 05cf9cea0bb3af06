// Limits on runs that operators set in the scheduler's global config (the key "scheduler") while
// the processes run, when the api and the workers are told to apply it: the most runs going at
// once in one process (`maxConcurrentJobs`) and the time limit of the runs of jobs that set no
// `timeout` of their own (`defaultTimeoutSeconds`).
//
// Safe for concurrent use: a reader sets the values while runs take and give back their places.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "internal/store/settings_stores.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/log/log.h"

namespace sc::executor {

// "the most runs at once are going (the global config's maxConcurrentJobs)"
extern const Error kNoPlace;

struct RunLimitValues {
  std::optional<size_t> max_runs;                 // none: no limit
  std::optional<absl::Duration> default_timeout;  // none: runs without a timeout are not bounded
  friend bool operator==(const RunLimitValues&, const RunLimitValues&) = default;
};

// The limits of a global config text, and what in it could not be used (each such member is
// left out: as if it were absent). `maxConcurrentJobs` and `defaultTimeoutSeconds` are counts of
// runs and of seconds: whole numbers, 0 meaning no limit.
struct ParsedRunLimits {
  RunLimitValues values;
  std::vector<std::string> problems;
};
ParsedRunLimits ParseRunLimits(std::string_view config_text);

class RunLimits {
 public:
  // A place among the runs going; given back when destroyed.
  class Place {
   public:
    Place() = default;
    Place(Place&& other) noexcept : limits_(std::exchange(other.limits_, nullptr)) {}
    Place& operator=(Place&& other) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place();

   private:
    friend class RunLimits;
    explicit Place(const RunLimits* limits) : limits_(limits) {}
    const RunLimits* limits_ = nullptr;
  };

  void Set(const RunLimitValues& values);
  RunLimitValues Get() const;
  // How many runs hold a place.
  size_t Going() const;

  // Takes a place when fewer runs than the most allowed hold one (always without a limit). With
  // `wait`, waits for one, failing with the error of `ctx` when it ends first; without, fails
  // with kNoPlace at once. The object must outlive the place.
  Result<Place> Take(const Context& ctx, bool wait) const;

 private:
  void GiveBack() const;

  mutable std::mutex mu_;
  mutable std::condition_variable freed_;
  RunLimitValues values_;     // guarded by mu_
  mutable size_t going_ = 0;  // guarded by mu_
};

// One read of the global config "scheduler" into `limits`. A change of the values is logged as
// "run limits changed"; members that cannot be used are logged at level warn, once per text, as
// "global config member not usable"; a failed read keeps the values and is logged at level warn
// as "global config read failed".
class RunLimitsReader {
 public:
  RunLimitsReader(std::shared_ptr<const store::GlobalConfigStore> store,
                  std::shared_ptr<RunLimits> limits, std::shared_ptr<log::Logger> logger);
  void ReadOnce(const Context& ctx);

 private:
  std::shared_ptr<const store::GlobalConfigStore> store_;
  std::shared_ptr<RunLimits> limits_;
  std::shared_ptr<log::Logger> logger_;
  std::mutex mu_;
  std::string last_text_;  // guarded by mu_: the text whose problems were last logged
  bool first_ = true;      // guarded by mu_
};

}  // namespace sc::executor
