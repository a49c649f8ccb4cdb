// The window around a malformed escape, read from the file the filter read.
#include "notation/escape_window.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "notation/notation.h"

namespace jqr::cli {
namespace {

// The window's bytes from `first`, as far as the file holds them; false when it cannot be read.
bool read_window(int fd, uint64_t first, uint64_t count, std::string& bytes) {
  bytes.assign(count, '\0');
  size_t got = 0;
  while (got < count) {
    const ssize_t n = ::pread(fd, bytes.data() + got, count - got, static_cast<off_t>(first + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  return true;
}

// The window `bytes`, which starts at `first` in a file of `size` bytes, on one line with the
// ESC at `offset` marked; "..." stands for the file's bytes before or after the window.
std::string window_line(const std::string& bytes, uint64_t first, uint64_t offset, uint64_t size) {
  std::string line = first > 0 ? "... " : "";
  line += render_marked_line(bytes, offset - first);
  if (first + bytes.size() < size) line += " ...";
  return line;
}

}  // namespace

std::string escape_window(const std::string& path, uint64_t offset) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat info;
  std::string bytes;
  const uint64_t first = offset > kEscapeWindowSide ? offset - kEscapeWindowSide : 0;
  const bool read = ::fstat(fd, &info) == 0 &&
                    read_window(fd, first, offset - first + 1 + kEscapeWindowSide, bytes);
  ::close(fd);
  if (!read || offset - first >= bytes.size() || bytes[offset - first] != '\x1b') return {};
  return window_line(bytes, first, offset, static_cast<uint64_t>(info.st_size));
}

}  // namespace jqr::cli
