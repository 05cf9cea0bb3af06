// The start-up sync of job configuration files: every `*.json` file of a directory describes one
// job, which is upserted into the job configuration store by its handler key.
//
// A file is one JSON object whose members are all strings: `name`, `handlerKey` (required),
// `scheduleType`, `scheduleValue` and `defaultParams` (JSON text inside a string). Member names
// also match without regard to case; other members are ignored; missing and null members count as
// empty text. The functions here are stateless and safe to call from any thread; the sync itself
// is meant for the start-up thread, before anything else uses the store.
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
// "glob job config files: <cause>", "read <path>: <cause>", "parse <path>: <cause>",
// "<path>: handlerKey is required", "upsert <handlerKey>: <cause>", where <path> is the
// directory joined with the file name.
[[nodiscard]] Error SyncJobConfigs(const Context& ctx, const std::string& dir,
                                   const store::JobConfigUpserter& upserter, log::Logger& logger);

// The job of one file's contents, holding only the five members of the file format. Fails with
// the reader's error for invalid JSON, text after the object or a member of the wrong type; an
// empty `handlerKey` is not checked here.
[[nodiscard]] Result<model::JobConfig> DecodeJobConfigFile(std::string_view text);

// The paths of the `*.json` files of `dir`, in the order the sync reads them. The directory
// name may itself hold wildcards; a malformed pattern is an error (text "syntax error in
// pattern"), everything else that goes wrong gives fewer or no paths.
[[nodiscard]] Result<std::vector<std::string>> ListJobConfigFiles(const std::string& dir);

// Shell-style matching of a whole file name: `*` (any run of bytes other than '/'), `?` (one
// character other than '/'), `[...]`/`[^...]` classes of characters and ranges, and `\` quoting
// the next character. Malformed patterns fail with kErrBadPattern even when the name does not
// match.
[[nodiscard]] Result<bool> MatchPattern(std::string_view pattern, std::string_view name);
extern const Error kErrBadPattern;  // "syntax error in pattern"

// A path cleaned lexically: repeated and trailing slashes, "." elements and inner ".." elements
// removed; "" becomes ".".
[[nodiscard]] std::string CleanPath(std::string_view path);

}  // namespace sc::jobdef
