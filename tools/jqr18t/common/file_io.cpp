// Reading and writing through descriptors, as a user can stop it: whole-file reads, writes and
// copies that watch for Ctrl-C, links, and the diagnosis of a failed create or write.
#include "common/file_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "common/interrupts.h"
#include "common/paths.h"

namespace jqr::cli {
namespace {

constexpr size_t kCopyChunk = 1 << 16;
// How long a copy or a read waits for its input before it looks at the interrupt flag again.
constexpr int kWatchMilliseconds = 100;
constexpr auto kCopyReportInterval = std::chrono::milliseconds(100);
// Less room than this after a failed write: the file system was full.
constexpr unsigned long long kNearlyFull = 64 * 1024;

// Waits until `fd` is ready for `events`, or the user interrupts; false after Ctrl-C.
bool wait_for(int fd, short events) {
  for (;;) {
    if (interrupted()) return false;
    pollfd watched{.fd = fd, .events = events, .revents = 0};
    const int ready = ::poll(&watched, 1, kWatchMilliseconds);
    if (ready < 0 && errno == EINTR) {
      if (ends_wait(errno)) return false;
      continue;
    }
    if (ready != 0) return true;
  }
}

}  // namespace

bool wait_readable(int fd) {
  return wait_for(fd, POLLIN);
}

int open_for_copy(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

ReadResult read_whole(const std::string& path) {
  ReadResult result;
  const bool from_stdin = path == "-";
  const int fd = from_stdin ? STDIN_FILENO : open_for_copy(path);
  if (fd < 0) {
    result = {.bytes = {}, .ok = false, .open_failed = true, .error = errno};
    return result;
  }
  std::vector<char> chunk(kCopyChunk);
  for (;;) {
    if (!wait_for(fd, POLLIN)) {
      result.ok = false;
      result.error = EINTR;
      break;
    }
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      result.ok = false;
      result.error = errno;
      break;
    }
    result.bytes.append(chunk.data(), static_cast<size_t>(n));
  }
  if (!from_stdin) ::close(fd);
  return result;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR && !ends_wait(errno)) continue;
      if (errno == EAGAIN && wait_for(fd, POLLOUT)) continue;
      if (errno == EAGAIN) errno = EINTR;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::optional<CopyFailure> copy_stream(int from_fd, int to_fd,
                                       const std::function<void(uint64_t)>& copied) {
  std::vector<char> chunk(kCopyChunk);
  uint64_t total = 0;
  auto reported = std::chrono::steady_clock::now();
  for (;;) {
    if (!wait_for(from_fd, POLLIN)) return CopyFailure{.error = EINTR, .reading = true};
    const ssize_t n = ::read(from_fd, chunk.data(), chunk.size());
    if (n == 0) return std::nullopt;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return CopyFailure{.error = errno, .reading = true};
    }
    if (!write_all(to_fd, std::string_view(chunk.data(), static_cast<size_t>(n)))) {
      return CopyFailure{.error = errno, .reading = false};
    }
    total += static_cast<uint64_t>(n);
    const auto now = std::chrono::steady_clock::now();
    if (copied && now - reported >= kCopyReportInterval) {
      copied(total);
      reported = now;
    }
  }
}

// A symbolic link is a new inode, and a file system that has just freed thousands of them is
// slow to allocate the next; a hard link is only a name.  AT_SYMLINK_FOLLOW links the file a
// symbolic link names, not the link, whose relative target would mean something else from the
// link's folder.
bool link_file(const std::string& file, const std::string& link) {
  if (::linkat(AT_FDCWD, file.c_str(), AT_FDCWD, link.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    return true;
  }
  const std::optional<std::string> target = absolute_path(file);
  return target && ::symlink(target->c_str(), link.c_str()) == 0;
}

void start_write_back(int fd) {
  ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

int diagnose_open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno;
  struct stat info;
  const bool directory = ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
  ::close(fd);
  return directory ? EISDIR : 0;
}

int diagnose_create(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return EISDIR;
    if (!S_ISREG(info.st_mode)) return EINVAL;
    return ::access(path.c_str(), W_OK) == 0 ? 0 : errno;
  }
  const std::string parent = parent_directory(path);
  if (::stat(parent.c_str(), &info) != 0) return errno;
  if (!S_ISDIR(info.st_mode)) return ENOTDIR;
  return ::access(parent.c_str(), W_OK) == 0 ? 0 : errno;
}

int diagnose_write(const std::string& folder) {
  struct statvfs room;
  if (::statvfs(folder.c_str(), &room) != 0) return 0;
  // The blocks kept for root are root's to fill.
  const unsigned long long blocks = ::geteuid() == 0 ? room.f_bfree : room.f_bavail;
  const bool no_inodes = room.f_files > 0 && room.f_favail == 0;
  return blocks * room.f_frsize < kNearlyFull || no_inodes ? ENOSPC : 0;
}

std::string error_text(int error) {
  return std::strerror(error);
}

uint64_t open_files_allowed(uint64_t needed) {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return needed;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed &&
      limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur =
        limit.rlim_max == RLIM_INFINITY ? needed : std::min<rlim_t>(limit.rlim_max, needed);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(limit.rlim_cur);
}

}  // namespace jqr::cli
