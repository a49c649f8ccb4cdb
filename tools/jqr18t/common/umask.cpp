// The process's file-creation mask, read without changing it.
#include "common/umask.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace jqr::cli {
namespace {

constexpr mode_t kOwnerOnly = 077;
constexpr std::string_view kUmaskLine = "Umask:";

// The whole of a small file of /proc, or nothing when it cannot be read.
std::optional<std::string> read_small_file(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[2048];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      if (n < 0) return std::nullopt;
      return text;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

std::optional<mode_t> umask_in_status(std::string_view status) {
  for (size_t start = 0; start < status.size();) {
    const size_t end = std::min(status.find('\n', start), status.size());
    std::string_view line = status.substr(start, end - start);
    start = end + 1;
    if (!line.starts_with(kUmaskLine)) continue;
    line.remove_prefix(kUmaskLine.size());
    while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
    if (line.empty() || line.size() > 4) return std::nullopt;
    mode_t mask = 0;
    for (const char digit : line) {
      if (digit < '0' || digit > '7') return std::nullopt;
      mask = mask * 8 + static_cast<mode_t>(digit - '0');
    }
    if (mask > 0777) return std::nullopt;
    return mask;
  }
  return std::nullopt;
}

// The child does only what is safe after fork() in a process with threads: it sets its own
// copy of the mask, which is how the mask is read, and writes it to the pipe.
std::optional<mode_t> umask_read_by_child() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    const mode_t mask = ::umask(0);
    const ssize_t written = ::write(ends[1], &mask, sizeof mask);
    ::_exit(written == static_cast<ssize_t>(sizeof mask) ? 0 : 1);
  }
  ::close(ends[1]);
  mode_t mask = 0;
  ssize_t n = -1;
  if (child > 0) {
    do n = ::read(ends[0], &mask, sizeof mask);
    while (n < 0 && errno == EINTR);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(ends[0]);
  if (n != static_cast<ssize_t>(sizeof mask)) return std::nullopt;
  return mask;
}

mode_t process_umask() {
  if (const std::optional<std::string> status = read_small_file("/proc/self/status")) {
    if (const std::optional<mode_t> mask = umask_in_status(*status)) return *mask;
  }
  return umask_read_by_child().value_or(kOwnerOnly);
}

}  // namespace jqr::cli
