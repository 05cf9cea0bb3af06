// The retention of full log files (EXECUTION_RETENTION) in the log folder of the program that
// wrote them: the worker's scheduled runs and the api's manual runs each write theirs under their
// own working directory, and each program prunes its own folder by the same age as the records.
//
// Only what the log collector writes is ever deleted: regular files directly in the folder whose
// names have its form (see jobdef::LogCollector::IsLogFileName) and whose last change is older
// than the retention. A symbolic link, whatever it is called, is neither deleted nor followed;
// folders are never entered. The folder's own path is resolved as the log collector resolves it
// when it writes there.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "absl/time/time.h"
#include "internal/instance/periodic.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/log/log.h"

namespace sc::instance {

// Deletes the full log files in `dir` last modified before `cutoff` (see above) and returns how
// many went. A folder that does not exist holds none. A file that cannot be deleted is passed
// over; a folder that cannot be read fails the pass, and so does a done `ctx` (with its error).
Result<int64_t> PruneLogFiles(const Context& ctx, const std::string& dir, absl::Time cutoff);

// PruneLogFiles with the cutoff `keep` before the current time, at Start and then every `every`,
// on a thread of its own; what it deleted and a folder it could not read are logged. Start and
// Stop are called by the owner's thread; Stop cancels a pass in progress and waits for the
// thread, and may be called more than once.
class LogFileRetention {
 public:
  LogFileRetention(absl::Duration keep, std::string dir, std::shared_ptr<log::Logger> logger,
                   absl::Duration every = absl::Hours(1));
  ~LogFileRetention() { Stop(); }
  LogFileRetention(const LogFileRetention&) = delete;
  LogFileRetention& operator=(const LogFileRetention&) = delete;

  void Start();
  void Stop();

 private:
  void Pass(const Context& ctx) const;

  const absl::Duration keep_;
  const std::string dir_;
  const std::shared_ptr<log::Logger> logger_;
  const absl::Duration every_;
  std::unique_ptr<Periodic> periodic_;
};

}  // namespace sc::instance
