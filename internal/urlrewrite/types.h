// The values shared by the passes of the URL rewrite job: its parameters, the Redis settings,
// the log callback, the per-target summary and the unit of every change.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/str_format.h"
#include "internal/jobdef/param_spec.h"
#include "pkg/errors/errors.h"
#include "pkg/redis/client.h"

namespace sc::urlrewrite {

inline constexpr const char* kModeDryRun = "dry-run";
inline constexpr const char* kModeApply = "apply";
inline constexpr const char* kModeRollback = "rollback";
inline constexpr const char* kModeInvalidateCache = "invalidate-cache";

// The collection of the business database that holds the backup records.
inline constexpr const char* kBackupCollection = "url_rewrite_backups";

// The run's parameters, decoded from the execution's parameter text.
struct Params {
  std::string old_prefix;   // oldPrefix
  std::string new_prefix;   // newPrefix
  std::string mode;         // mode: dry-run (or empty), apply, rollback, invalidate-cache
  std::string batch_id;     // batchId
  int64_t sample_size = 0;  // sampleSize; below 1 means 5
  // maxDocsPerSecond: the most documents an apply or a rollback writes per second; 0 (or absent)
  // means no limit, a negative value is refused.
  double max_docs_per_second = 0;
};

// Decodes the parameter text: a JSON object (or null) whose members are matched without regard to
// case; a member of the wrong JSON type fails, an empty text fails with "EOF".
[[nodiscard]] Result<Params> DecodeParams(std::string_view text);

// What DecodeParams and ValidateParams take, member by member, for the operator's form.
const std::vector<jobdef::ParamSpec>& ParamSpecs();

// The Redis settings of a run. `Client` is the runtime's shared client when there is one; it is
// borrowed, never closed by the job.
struct RedisConfig {
  std::string addr;
  std::string username;
  std::string password;
  std::shared_ptr<redis::Client> client;
};

// Writes one finished line to the run's log. Called only from the run's own thread.
using LogFunc = std::function<void(const std::string& line)>;

template <typename... Args>
void Logf(const LogFunc& log, const absl::FormatSpec<Args...>& format, const Args&... args) {
  if (log) log(absl::StrFormat(format, args...));
}

// Called before each write batch with the number of its documents; waits as long as the run's
// rate limit asks.
using PaceFunc = std::function<void(size_t docs)>;

struct Summary;
// Told the counts of a pass under way after each of its batches of documents.
using SeenFunc = std::function<void(const Summary& so_far)>;

// The outcome of one pass over one target.
struct Summary {
  std::string collection;            // the target's label
  int64_t scanned = 0;               // documents read from the cursor
  int64_t updated = 0;               // documents with at least one rewritten value (dry runs too)
  std::vector<std::string> samples;  // examples and per-document errors, at most SampleSize
  // Documents that could not be read, backed up or updated: each fails the run once the pass
  // is done.
  int64_t failed = 0;
  // Backup inserts attempted by an apply pass: when non-zero, records may exist under the batch
  // even if the pass later failed.
  int64_t backup_attempts = 0;
  // Set when the query or its cursor failed: the pass saw only part of its documents (a lost
  // connection, a cancelled run), so the run must not report itself complete.
  Error err;
};

// One changed value: the unit of every update, backup and rollback.
struct FieldUpdate {
  std::string path;  // dotted path inside the document, e.g. msgs.3.msg.content
  std::string old_value;
  std::string new_value;

  friend bool operator==(const FieldUpdate&, const FieldUpdate&) = default;
};

}  // namespace sc::urlrewrite
