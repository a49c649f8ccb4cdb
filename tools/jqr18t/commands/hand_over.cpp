// --hand-over's one rule, for convert and batch alike.
#include "commands/hand_over.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/file_io.h"

namespace jqr::cli {

std::optional<std::string> hand_over(const std::string& path, const ConvertedFile& converted) {
  if (path == "-") return "it is a stream, not a file";
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) {
    return errno == ENOENT ? "it is no longer there"
                           : "it cannot be looked at: " + error_text(errno);
  }
  if (S_ISLNK(info.st_mode)) {
    return "it is a symbolic link; only a regular file named by its own path is deleted";
  }
  if (!S_ISREG(info.st_mode)) return "it is not a regular file";
  if (!converted || std::pair(info.st_dev, info.st_ino) != *converted) {
    return "another file took its name during the run";
  }
  if (::unlink(path.c_str()) != 0) return "it cannot be deleted: " + error_text(errno);
  return std::nullopt;
}

}  // namespace jqr::cli
