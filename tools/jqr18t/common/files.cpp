// POSIX file handling for the command-line program.
#include "common/files.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "common/interrupts.h"

namespace jqr::cli {
namespace {

constexpr size_t kCopyChunk = 1 << 16;
// How long a copy or a read waits for its input before it looks at the interrupt flag again.
constexpr int kWatchMilliseconds = 100;
constexpr auto kCopyReportInterval = std::chrono::milliseconds(100);
constexpr int kMostLinksFollowed = 40;  // as the kernel's own limit
// Less room than this after a failed write: the file system was full.
constexpr unsigned long long kNearlyFull = 64 * 1024;

mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Waits until `fd` is ready for `events`, or the user interrupts; false after Ctrl-C.
bool wait_for(int fd, short events) {
  for (;;) {
    if (interrupted()) return false;
    pollfd watched{.fd = fd, .events = events, .revents = 0};
    const int ready = ::poll(&watched, 1, kWatchMilliseconds);
    if (ready != 0 && !(ready < 0 && errno == EINTR)) return true;
  }
}

bool may_write(const std::string& path, int how) {
  return ::faccessat(AT_FDCWD, path.c_str(), how, AT_EACCESS) == 0;
}

std::string read_link(const std::string& path) {
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), size_t(n));
    buffer.resize(buffer.size() * 2);
  }
}

// The file a chain of symbolic links ends at, existing or not (a dangling link's target is
// where the shell's `>` would create the file); ELOOP for a chain that does not end.
int follow_links(std::string& path) {
  for (int hops = 0;; ++hops) {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return 0;
    if (hops == kMostLinksFollowed) return ELOOP;
    const std::string to = read_link(path);
    if (to.empty()) return errno;
    path = to.starts_with('/') ? to : parent_directory(path) + "/" + to;
  }
}

// A socket is not opened but connected to; what the listener reads is what was written.
int connect_socket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// A stream is opened as the shell's `>` opens it; a FIFO waits for its reader, or for Ctrl-C.
int open_stream_for_writing(const std::string& path) {
  for (;;) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno == EINTR && !interrupted()) continue;
    struct stat info;
    if (errno == ENXIO && ::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
      return connect_socket(path);
    }
    return -1;
  }
}

bool sync_folder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

}  // namespace

std::string absolute_path(std::string_view path) {
  if (path.starts_with('/')) return std::string(path);
  std::vector<char> buffer(4096);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr && errno == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  std::string result(buffer.data());
  if (!result.ends_with('/')) result += '/';
  return result + std::string(path);
}

std::string parent_directory(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string base_name(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string with_extension(std::string_view path, std::string_view extension) {
  const size_t slash = path.find_last_of('/');
  const size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  const size_t dot = path.find_last_of('.');
  // A leading dot names a hidden file; it starts no extension.
  if (dot != std::string_view::npos && dot > name_start) path = path.substr(0, dot);
  return std::string(path) + std::string(extension);
}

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
      if (errno == EINTR && !interrupted()) continue;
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
  return ::symlink(absolute_path(file).c_str(), link.c_str()) == 0;
}

// /dev/stdout and its like are links the kernel resolves itself, to names that are no paths:
// anything that is not a regular file is opened by the path given.
Destination inspect_destination(const std::string& path) {
  if (path == "-") return {.delivery = Delivery::stream, .target = "-", .error = 0};
  Destination d{.delivery = Delivery::replace, .target = absolute_path(path), .error = 0};
  struct stat info;
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) d.error = EISDIR;
    if (S_ISDIR(info.st_mode) || !S_ISREG(info.st_mode)) {
      if (!S_ISDIR(info.st_mode)) d.delivery = Delivery::stream;
      return d;
    }
  } else if (errno != ENOENT) {
    d.error = errno;
    return d;
  }
  d.error = follow_links(d.target);
  const std::string folder = parent_directory(d.target);
  if (d.error == 0 && ::stat(d.target.c_str(), &info) == 0 && !may_write(folder, W_OK | X_OK) &&
      may_write(d.target, W_OK)) {
    d.delivery = Delivery::overwrite;
  }
  return d;
}

std::string private_folder_parent(const Destination& destination) {
  return destination.delivery == Delivery::replace ? parent_directory(destination.target) : "";
}

OutputFile::~OutputFile() {
  drop();
}

std::optional<FileError> OutputFile::open(const std::string& path) {
  path_ = path;
  destination_ = inspect_destination(path);
  if (destination_.error != 0) return failure(destination_.error);
  if (destination_.delivery == Delivery::stream) return open_stream();
  const std::string parent = private_folder_parent(destination_);
  const auto error = parent.empty() ? own_folder_.create() : own_folder_.create_in(parent);
  if (error) return failure(error->error);
  return open_at(own_folder_.path());
}

std::optional<FileError> OutputFile::open_in(const std::string& folder, const std::string& path) {
  path_ = path;
  destination_ = inspect_destination(path);
  if (destination_.error != 0) return failure(destination_.error);
  if (destination_.delivery == Delivery::stream) {
    if (const auto error = open_stream()) return error;
  }
  return open_at(folder);
}

// The file overwritten in place is opened now, so that a file one may not write is refused
// before anything is converted.
std::optional<FileError> OutputFile::open_at(const std::string& folder) {
  if (destination_.delivery == Delivery::overwrite) {
    target_fd_ = ::open(destination_.target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (target_fd_ < 0) return failure(errno);
  }
  std::string pattern = folder + "/output-XXXXXX";
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return failure(errno);
  fd_ = fd;
  private_path_ = pattern;
  return std::nullopt;
}

std::optional<FileError> OutputFile::open_stream() {
  target_fd_ =
      destination_.target == "-" ? STDOUT_FILENO : open_stream_for_writing(destination_.target);
  if (target_fd_ < 0) return failure(errno);
  fd_ = target_fd_;
  return std::nullopt;
}

std::optional<FileError> OutputFile::commit(bool sync) {
  std::optional<FileError> error;
  if (interrupted()) {
    error = failure(EINTR);
  } else if (destination_.delivery == Delivery::replace) {
    error = put_in_place(sync);
  } else if (!private_path_.empty()) {
    error = copy_out(sync && destination_.delivery == Delivery::overwrite);
  }
  if (!error && target_fd_ >= 0 && target_fd_ != STDOUT_FILENO) {
    if (fd_ == target_fd_) fd_ = -1;
    const int fd = target_fd_;
    target_fd_ = -1;
    if (::close(fd) != 0) error = failure(errno);
  }
  drop();
  return error;
}

// A replaced file's permissions and owner go to its successor; a new one gets those of any
// new file.  The folder is synced too, so that the new name survives a crash.
std::optional<FileError> OutputFile::put_in_place(bool sync) {
  struct stat existing;
  const bool replacing = ::stat(destination_.target.c_str(), &existing) == 0;
  if (replacing && (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid())) {
    [[maybe_unused]] const int ignored = ::fchown(fd_, existing.st_uid, existing.st_gid);
  }
  const mode_t mode = replacing ? existing.st_mode & 07777 : 0666 & ~current_umask();
  if (::fchmod(fd_, mode) != 0 || (sync && ::fsync(fd_) != 0)) return failure(errno);
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return failure(errno);
  if (::rename(private_path_.c_str(), destination_.target.c_str()) != 0) return failure(errno);
  private_path_.clear();
  if (sync && !sync_folder(parent_directory(destination_.target))) return failure(errno);
  return std::nullopt;
}

// The private file's bytes, from its start, to the stream or over the file in place.
std::optional<FileError> OutputFile::copy_out(bool sync) {
  const int from = ::open(private_path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (from < 0) return failure(errno);
  std::optional<CopyFailure> copy;
  if (destination_.delivery == Delivery::overwrite && ::ftruncate(target_fd_, 0) != 0) {
    copy = CopyFailure{.error = errno, .reading = false};
  }
  if (!copy) copy = copy_stream(from, target_fd_);
  ::close(from);
  if (copy) return failure(copy->error);
  if (sync && ::fsync(target_fd_) != 0) return failure(errno);
  return std::nullopt;
}

void OutputFile::drop() {
  if (fd_ >= 0 && fd_ != target_fd_) ::close(fd_);
  if (target_fd_ >= 0 && target_fd_ != STDOUT_FILENO) ::close(target_fd_);
  if (!private_path_.empty()) ::unlink(private_path_.c_str());
  fd_ = -1;
  target_fd_ = -1;
  private_path_.clear();
  own_folder_.remove();
}

void start_write_back(int fd) {
  ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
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

}  // namespace jqr::cli
