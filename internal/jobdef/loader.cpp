#include "internal/jobdef/loader.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "absl/strings/str_format.h"
#include "internal/store/model/job_config.h"
#include "internal/store/model/rerun_policy.h"
#include "pkg/json/json.h"

namespace sc::jobdef {

namespace {

// The C library's text for an errno value, starting in lower case like the Go runtime's texts.
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

// The whole contents of a file; errors read "open <path>: <reason>" or "read <path>: <reason>".
Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::Format("open %s: %s", path, ErrnoText(errno));
  std::string data;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    return Error::Format("read %s: %s", path, ErrnoText(err));
  }
  ::close(fd);
  return data;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::vector<std::string> ListJobConfigFiles(const std::string& dir) {
  std::vector<std::string> paths;
  // Links are followed, the directory's own included. An entry of another kind named like a file
  // (a folder, a dangling link) is kept: reading it fails, and that error stops the sync.
  const std::filesystem::path clean = std::filesystem::path(dir).lexically_normal();
  DIR* d = ::opendir(clean.empty() ? "." : clean.c_str());
  if (d == nullptr) return paths;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name.ends_with(".json")) names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    paths.push_back((clean / name).lexically_normal().string());
  }
  return paths;
}

Result<model::JobConfig> DecodeJobConfigFile(std::string_view text) {
  // The whole text is checked first so that a syntax error anywhere wins over a type error, and
  // an empty file reads as truncated JSON rather than as an empty request body.
  if (Error err = json::CheckValid(text)) return err;
  model::JobConfig job;
  json::ObjectDecoder d("configFile");
  d.String("name", &job.name)
      .String("handlerKey", &job.handler_key)
      .String("scheduleType", &job.schedule_type)
      .String("scheduleValue", &job.schedule_value)
      .String("defaultParams", &job.default_params)
      .String("timeout", &job.timeout)
      .String("overlap", &job.overlap)
      .Int64("retries", &job.retries)
      .String("retryDelay", &job.retry_delay)
      .String("catchUp", &job.catch_up)
      .Raw("alerts", &job.alerts);
  if (Error err = d.Decode(text)) return err;
  return job;
}

Error SyncJobConfigs(const Context& ctx, const std::string& dir,
                     const store::JobConfigUpserter& upserter, log::Logger& logger) {
  const std::vector<std::string> files = ListJobConfigFiles(dir);
  if (files.empty()) {
    logger.Info("no job config files found", {{"dir", dir}});
    return Error();
  }
  for (const std::string& path : files) {
    Result<std::string> data = ReadWholeFile(path);
    if (!data.ok()) return data.error().Wrapf("read %s", path);
    Result<model::JobConfig> job = DecodeJobConfigFile(*data);
    if (!job.ok()) return job.error().Wrapf("parse %s", path);
    if (job->handler_key.empty()) return Error::Format("%s: handlerKey is required", path);
    if (Error err = model::CheckRunControl(*job)) return err.Wrapf("%s", path);
    if (Error err = upserter.UpsertByHandlerKey(ctx, *job)) {
      return err.Wrapf("upsert %s", job->handler_key);
    }
    logger.Info("synced job config",
                {{"handlerKey", job->handler_key}, {"name", job->name}, {"file", BaseName(path)}});
  }
  return Error();
}

}  // namespace sc::jobdef
