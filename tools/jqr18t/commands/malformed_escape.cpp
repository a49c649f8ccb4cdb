// The place of a malformed escape, told in a message: its offset and the bytes around it.
#include "commands/malformed_escape.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "notation/notation.h"

namespace jqr::cli {
namespace {

// Bytes shown on each side of the ESC.
constexpr uint64_t kWindowSide = 16;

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

void locate_malformed_escape(const JqrtConversion* conversion, const std::string& input,
                             ResultContext& context) {
  const uint64_t offset = jqrt_input_offset(conversion);
  context.escape_offset = offset;
  const int fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat info;
  std::string bytes;
  const uint64_t first = offset > kWindowSide ? offset - kWindowSide : 0;
  const bool read =
      ::fstat(fd, &info) == 0 && read_window(fd, first, offset - first + 1 + kWindowSide, bytes);
  ::close(fd);
  // A file changed since the run no longer shows the ESC where the filter met it.
  if (!read || offset - first >= bytes.size() || bytes[offset - first] != '\x1b') return;
  context.escape_window = window_line(bytes, first, offset, static_cast<uint64_t>(info.st_size));
}

}  // namespace jqr::cli
