// The contract between the runners (the worker's scheduling service and the API's manual run)
// and the job handlers, and the per-run log collector.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/str_format.h"
#include "internal/jobdef/param_spec.h"
#include "internal/jobdef/run_report.h"
#include "internal/store/model/job_config.h"
#include "internal/store/mongo/database.h"
#include "pkg/config/config.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/log/log.h"

namespace sc::redis {
class Client;  // pkg/redis/client.h, for the handlers that use it
}  // namespace sc::redis

namespace sc::jobdef {

// Lines that a run writes for the operator. Safe for concurrent use: each append is atomic and
// lines keep the order in which the lock was taken.
class LogCollector {
 public:
  // Adds one line formatted printf style; a text with line feeds still counts as one line.
  template <typename... Args>
  void Appendf(const absl::FormatSpec<Args...>& format, const Args&... args) {
    Append(absl::StrFormat(format, args...));
  }
  void Append(std::string line);
  // All lines joined with "\n", without a final line feed.
  std::string String() const;
  std::vector<std::string> Lines() const;
  struct Tail {
    size_t appended = 0;  // lines appended so far
    std::string text;     // the last kMaxRecordLines of them joined with "\n"
  };
  // What a running run's record shows of its log: cheap enough for every few seconds.
  Tail Last() const;

  struct Flushed {
    std::string log_text;  // for the execution record
    std::string log_file;  // file name of the full log, or empty
  };
  // Up to 2000 lines: all of them as the text. Beyond: writes every line to
  // `<dir>/<executionID>.log` (errors ignored) and returns a header naming the file followed by
  // the last 2000 lines. The collector is not emptied.
  Flushed Flush(const std::string& execution_id, const std::string& dir = kLogDir) const;

  static constexpr size_t kMaxRecordLines = 2000;
  static constexpr const char* kLogDir = "logs/joblog";

  // Whether `name` has the form Flush gives a full log file: 24 lower-case hexadecimal digits
  // and ".log". Only such names are served or deleted, which keeps both inside the log directory
  // whatever a record holds.
  static bool IsLogFileName(std::string_view name);

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

// Null-safe forms: on no collector they do nothing and flush to empty texts.
template <typename... Args>
void Appendf(const std::shared_ptr<LogCollector>& c, const absl::FormatSpec<Args...>& format,
             const Args&... args) {
  if (c) c->Appendf(format, args...);
}
LogCollector::Flushed Flush(const std::shared_ptr<LogCollector>& c, const std::string& execution_id,
                            const std::string& dir = LogCollector::kLogDir);

inline std::shared_ptr<LogCollector> NewLogCollector() { return std::make_shared<LogCollector>(); }

// Shared resources handed to every run. Copying copies the references, not the connections;
// handlers never close them. The handles' types are only declared here, so that the runners do
// not compile against the drivers: a handler that uses one includes
// internal/store/mongo/client.h or pkg/redis/client.h.
struct Runtime {
  config::Config config;
  std::shared_ptr<log::Logger> logger;
  mongo::Database meta_db;
  mongo::Database business_db;
  std::shared_ptr<redis::Client> redis;  // the API's shared client; null in the worker
};

// One run.
struct ExecuteRequest {
  std::string execution_id;  // 24 lower-case hex digits
  std::string job_id;        // 24 lower-case hex digits
  std::string trigger_type;  // "schedule" or "manual"
  std::string params;        // raw JSON text, passed through unparsed
  std::shared_ptr<jobdef::LogCollector> log_collector;
  // Where the handler reports its progress and counts; may be null (ReportProgress is safe).
  std::shared_ptr<RunReporter> reporter;
};

// A sink for a run's lines: each goes to the run's log collector and to the program's log at
// info level, tagged with the run's job and execution identifiers. Either may be absent. The
// sink keeps what it needs, so it may outlive `runtime` and `request`.
std::function<void(const std::string& line)> RunLineSink(const Runtime& runtime,
                                                         const ExecuteRequest& request);

// A job handler: stateless, so one value serves concurrent runs of any jobs.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual std::string Description() const = 0;
  virtual std::string Key() const = 0;
  virtual std::string Name() const = 0;
  // The parameters its runs read, for the operator's form; none by default.
  virtual const std::vector<ParamSpec>& Parameters() const;
  // Does the work. Returns an error whose text is fit for display; a done context ends the run
  // with an error at its next store or network operation.
  virtual Error Run(const Context& ctx, Runtime runtime, ExecuteRequest request) const = 0;
};

}  // namespace sc::jobdef
