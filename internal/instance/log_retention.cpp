#include "internal/instance/log_retention.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "absl/time/clock.h"
#include "internal/jobdef/handler.h"

namespace sc::instance {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

absl::Time ModifiedAt(const struct stat& st) { return absl::TimeFromTimespec(st.st_mtim); }

}  // namespace

Result<int64_t> PruneLogFiles(const Context& ctx, const std::string& dir, absl::Time cutoff) {
  if (Error err = ctx.Err()) return err;
  // Every look and delete is relative to the folder opened here, so that an entry is judged and
  // deleted in the same folder, and a name is never resolved through a link inside it.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return int64_t{0};
    return Error::Format("open log folder %s: %s", dir, std::strerror(errno));
  }
  DirPtr folder(::fdopendir(fd));
  if (!folder) {
    const int saved = errno;
    ::close(fd);
    return Error::Format("read log folder %s: %s", dir, std::strerror(saved));
  }
  int64_t deleted = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(folder.get());
    if (entry == nullptr) {
      if (errno != 0) return Error::Format("read log folder %s: %s", dir, std::strerror(errno));
      return deleted;
    }
    if (Error err = ctx.Err()) return err;
    if (!jobdef::LogCollector::IsLogFileName(entry->d_name)) continue;
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || ModifiedAt(st) >= cutoff) continue;
    // Without AT_REMOVEDIR a folder put in the file's place meanwhile fails to go; a link put
    // there is removed itself, never what it points to.
    if (::unlinkat(fd, entry->d_name, 0) == 0) ++deleted;
  }
}

LogFileRetention::LogFileRetention(absl::Duration keep, std::string dir,
                                   std::shared_ptr<log::Logger> logger, absl::Duration every)
    : keep_(keep), dir_(std::move(dir)), logger_(std::move(logger)), every_(every) {}

void LogFileRetention::Start() {
  periodic_ = std::make_unique<Periodic>(every_, [this](const Context& ctx) { Pass(ctx); });
}

void LogFileRetention::Stop() {
  if (periodic_) periodic_->Stop();
}

void LogFileRetention::Pass(const Context& ctx) const {
  auto deleted = PruneLogFiles(ctx, dir_, absl::Now() - keep_);
  if (!logger_) return;
  if (!deleted.ok()) {
    if (!deleted.error().Is(kCanceled)) {
      logger_->Error("log file retention failed", {{"error", deleted.error()}, {"dir", dir_}});
    }
  } else if (*deleted > 0) {
    logger_->Info("old log files deleted", {{"count", *deleted}, {"dir", dir_}});
  }
}

}  // namespace sc::instance
