// The start-up sync of job configuration files: every `*.json` file of a directory describes one
// job, which is upserted into the job configuration store by its handler key.
//
// A file is one JSON object whose members are strings: `name`, `handlerKey` (required),
// `scheduleType`, `scheduleValue`, `defaultParams` (JSON text inside a string), and the run
// controls `timeout`, `retryDelay` and `catchUp`; but `retries`, an integer. Member names also
// match without regard to case; other members are ignored; missing and null members count as
// empty text (0 for `retries`). The functions here are stateless and safe to call from any thread;
// the sync itself is meant for the start-up thread, before anything else uses the store.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/jobdef/handler.h"
#include "internal/store/job_configs.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/log/log.h"

namespace sc::jobdef {

// The directory both programs sync, relative to their working directory.
inline constexpr const char* kJobConfigDir = "job-config-list";

// Upserts the job of each `*.json` file of `dir` (names in byte order, leading dot included,
// subdirectories not searched), stopping at the first failure; files before it stay synced.
// A missing or unreadable directory, or one without such files, is no error. Error texts:
// "read <path>: <cause>", "parse <path>: <cause>", "<path>: handlerKey is required",
// "<path>: <cause>" for a run control out of range or unreadable (model::CheckRunControl),
// "upsert <handlerKey>: <cause>", where <path> is the directory joined with the file name.
[[nodiscard]] Error SyncJobConfigs(const Context& ctx, const std::string& dir,
                                   const store::JobConfigUpserter& upserter, log::Logger& logger);

// The job of one file's contents, holding only the members of the file format. Fails with
// the reader's error for invalid JSON, text after the object or a member of the wrong type; an
// empty `handlerKey` is not checked here.
[[nodiscard]] Result<model::JobConfig> DecodeJobConfigFile(std::string_view text);

// The paths of the entries of `dir` whose names end in ".json", in the order the sync reads them:
// byte order of the names. The directory's name is taken as it is (no wildcards); the paths are
// cleaned lexically ("a//b/./c.json" is "a/b/c.json"). Nothing when `dir` is not a readable
// directory.
[[nodiscard]] std::vector<std::string> ListJobConfigFiles(const std::string& dir);

}  // namespace sc::jobdef
