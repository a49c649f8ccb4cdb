// --hand-over's one rule, for convert and batch alike.
#include "commands/hand_over.h"

#include <unistd.h>

#include <cerrno>

#include "common/file_io.h"

namespace jqr::cli {
namespace {

// The time is compared to the nanosecond, so a rewrite to the same length within the same second
// still counts as a change once the time has moved.
bool unchanged(const struct stat& now, const ConvertedFile& then) {
  return now.st_size == then.size && now.st_mtim.tv_sec == then.modified.tv_sec &&
         now.st_mtim.tv_nsec == then.modified.tv_nsec;
}

}  // namespace

std::optional<std::string> hand_over(const std::string& path,
                                     const std::optional<ConvertedFile>& converted,
                                     Delivery output) {
  if (path == "-") return "it is a stream, not a file";
  struct stat info;
  // lstat describes the link itself; stat would follow it, and the symbolic link test below could
  // never hold.
  if (::lstat(path.c_str(), &info) != 0) {
    return errno == ENOENT ? "it is no longer there"
                           : "it cannot be looked at: " + error_text(errno);
  }
  if (S_ISLNK(info.st_mode)) {
    return "it is a symbolic link; only a regular file named by its own path is deleted";
  }
  if (!S_ISREG(info.st_mode)) return "it is not a regular file";
  // The empty case is tested first because the rest dereferences `converted`. The device is
  // compared as well, since an inode number is unique only within one file system.
  if (!converted || info.st_dev != converted->device || info.st_ino != converted->inode) {
    return "another file took its name during the run";
  }
  // Same inode by now, so a difference means the file itself was modified, say from 4096 bytes to
  // 5000.
  if (!unchanged(info, *converted)) {
    return "it changed during the run (is it still being written?); only what was there "
           "when the run began was converted";
  }
  if (output == Delivery::stream) {
    return "its output went to a stream, a FIFO or a device, which keeps no document";
  }
  // Removes this name only; other hard links keep the data.
  if (::unlink(path.c_str()) != 0) return "it cannot be deleted: " + error_text(errno);
  return std::nullopt;
}

}  // namespace jqr::cli
