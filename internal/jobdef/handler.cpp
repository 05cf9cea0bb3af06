/*
 * Gathers a run's lines under a mutex and turns them into the text for its record, plus a file
 * when there are more than kMaxRecordLines. RunLineSink feeds the collector, and Flush works on a
 * copy from Lines, so file writes do not hold up appends. IsLogFileName checks a name against the
 * form that retention accepts for deletion.
 */
#include "internal/jobdef/handler.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "absl/strings/str_join.h"

namespace sc::jobdef {

void LogCollector::Append(std::string line) {
  std::lock_guard<std::mutex> lock(mu_);
  lines_.push_back(std::move(line));
}

std::vector<std::string> LogCollector::Lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

std::string LogCollector::String() const {
  std::vector<std::string> snapshot = Lines();
  return absl::StrJoin(snapshot, "\n");
}

LogCollector::Tail LogCollector::Last() const {
  std::lock_guard lock(mu_);
  // Subtracting only above the cap keeps the unsigned difference from wrapping; with 2001 lines
  // the text starts at index 1. Joining under the lock avoids the copy of all lines that String
  // makes.
  const size_t from = lines_.size() > kMaxRecordLines ? lines_.size() - kMaxRecordLines : 0;
  return {lines_.size(),
          absl::StrJoin(lines_.begin() + static_cast<std::ptrdiff_t>(from), lines_.end(), "\n")};
}

LogCollector::Flushed LogCollector::Flush(const std::string& execution_id,
                                          const std::string& dir) const {
  const std::vector<std::string> lines = Lines();
  if (lines.empty()) return {};
  if (lines.size() <= kMaxRecordLines) return {absl::StrJoin(lines, "\n"), ""};

  const std::string name = execution_id + ".log";
  // Create the missing directories with 0755 whatever the umask; failures are ignored and the
  // record then names a file that does not exist.
  std::filesystem::path path;
  // The path grows part by part, "logs" and then "logs/joblog". Only a directory that mkdir has
  // just created gets the chmod, so existing ones keep their mode.
  for (const auto& part : std::filesystem::path(dir)) {
    path /= part;
    if (::mkdir(path.c_str(), 0755) == 0) ::chmod(path.c_str(), 0755);
  }
  const std::string file = dir + "/" + name;
  if (FILE* f = std::fopen(file.c_str(), "wb")) {
    ::fchmod(fileno(f), 0644);
    for (const std::string& line : lines) {
      std::fwrite(line.data(), 1, line.size(), f);
      std::fputc('\n', f);
    }
    std::fclose(f);
  }
  std::string text = absl::StrFormat("[完整日志: %s (%d行)]", name, lines.size());
  for (size_t i = lines.size() - kMaxRecordLines; i < lines.size(); ++i) {
    text += '\n';
    text += lines[i];
  }
  return {std::move(text), name};
}

LogCollector::Flushed Flush(const std::shared_ptr<LogCollector>& c, const std::string& execution_id,
                            const std::string& dir) {
  if (!c) return {};
  return c->Flush(execution_id, dir);
}

std::function<void(const std::string& line)> RunLineSink(const Runtime& runtime,
                                                         const ExecuteRequest& request) {
  return [collector = request.log_collector, logger = runtime.logger, job_id = request.job_id,
          execution_id = request.execution_id](const std::string& line) {
    if (collector) collector->Append(line);
    if (logger) logger->Info(line, {{"jobID", job_id}, {"executionID", execution_id}});
  };
}

bool LogCollector::IsLogFileName(std::string_view name) {
  constexpr std::string_view kSuffix = ".log";
  // Checking for exactly 28 characters first makes the 24 tested below the whole part before the
  // suffix. No slash passes, so the name cannot lead into another directory.
  if (name.size() != 24 + kSuffix.size() || !name.ends_with(kSuffix)) return false;
  for (char c : name.substr(0, 24)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

const std::vector<ParamSpec>& Handler::Parameters() const {
  // Static, because callers receive a reference that must stay valid after the call.
  static const std::vector<ParamSpec> kNone;
  return kNone;
}

}  // namespace sc::jobdef
