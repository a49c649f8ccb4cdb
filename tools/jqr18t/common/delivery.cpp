// Delivery of an output to the path it was given, whatever that path names: renamed into
// place, written to a stream, or copied over a file in place.
#include "common/delivery.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/file_io.h"
#include "common/interrupts.h"
#include "common/paths.h"
#include "common/umask.h"

namespace jqr::cli {
namespace {

constexpr int kMostLinksFollowed = 40;  // as the kernel's own limit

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

// `tail`'s components added to `folder`: "." adds none, ".." goes up, as the kernel would read
// them once each folder on the way is made.
std::string with_components(std::string folder, std::string_view tail) {
  while (!tail.empty()) {
    const size_t slash = tail.find('/');
    const std::string_view part = tail.substr(0, slash);
    tail = slash == std::string_view::npos ? std::string_view() : tail.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      folder = parent_directory(folder);
      continue;
    }
    if (!folder.ends_with('/')) folder += '/';
    folder += part;
  }
  return folder;
}

// An absolute path with the links of its longest part that is there resolved, and the rest
// read as names still to be made.
std::string resolve_folders(const std::string& absolute) {
  std::string head = absolute;
  std::string tail;
  for (;;) {
    if (char* real = ::realpath(head.c_str(), nullptr)) {
      const std::string resolved(real);
      std::free(real);
      return with_components(resolved, tail);
    }
    const size_t slash = head.find_last_of('/');
    if (slash == std::string::npos || head == "/") return with_components("/", absolute);
    tail = head.substr(slash + 1) + (tail.empty() ? "" : "/" + tail);
    head = slash == 0 ? "/" : head.substr(0, slash);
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

// A FIFO's reader is waited for a moment at a time, so that Ctrl-C ends the wait on whichever
// thread the signal lands (a worker of a batch waits while the main thread takes the signal):
// EINTR then.  The FIFO, once open, blocks as the shell's `>` leaves it.
int open_fifo_for_writing(const std::string& path) {
  constexpr timespec kLook = {0, 20'000'000};
  for (;;) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
    if (errno != ENXIO) return -1;  // ENXIO: no reader yet
    if (interrupted() || (::nanosleep(&kLook, nullptr) != 0 && ends_wait(errno))) {
      errno = EINTR;
      return -1;
    }
  }
}

// A stream is opened as the shell's `>` opens it; a FIFO waits for its reader, or for Ctrl-C.
int open_stream_for_writing(const std::string& path) {
  struct stat kind;
  if (::stat(path.c_str(), &kind) == 0 && S_ISFIFO(kind.st_mode)) {
    return open_fifo_for_writing(path);
  }
  for (;;) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno == EINTR && !ends_wait(errno)) continue;
    struct stat info;
    if (errno == ENXIO && ::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
      return connect_socket(path);
    }
    return -1;
  }
}

// The replaced file's owner goes to its successor as far as this user may give it: the group
// alone where the owner cannot be (only root gives a file away).
void take_owner(int fd, const struct stat& existing) {
  if (existing.st_uid == ::geteuid() && existing.st_gid == ::getegid()) return;
  if (::fchown(fd, existing.st_uid, existing.st_gid) == 0) return;
  [[maybe_unused]] const int group_only = ::fchown(fd, static_cast<uid_t>(-1), existing.st_gid);
}

// A folder that is there but takes no new name (as /proc takes none) says it has no such file
// or directory: told apart from a folder that is missing.
bool takes_no_new_file(const std::string& folder, int error) {
  struct stat info;
  return error == ENOENT && ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

int ready_to_replace(int fd, const std::string& target, bool sync) {
  struct stat existing;
  const bool replacing = ::stat(target.c_str(), &existing) == 0;
  if (replacing && S_ISDIR(existing.st_mode)) return EISDIR;
  if (replacing) take_owner(fd, existing);
  const mode_t mode = replacing ? existing.st_mode & 07777 : 0666 & ~process_umask();
  // A change of mode is one more write to the file system's journal: only when it is one.
  struct stat own;
  const bool as_wanted = ::fstat(fd, &own) == 0 && (own.st_mode & 07777) == mode;
  if ((!as_wanted && ::fchmod(fd, mode) != 0) || (sync && ::fsync(fd) != 0)) return errno;
  return 0;
}

int sync_folder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int error = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

FilePlace file_place(const std::string& path) {
  FilePlace place;
  std::string target = absolute_path(path).value_or(path);
  // A chain of links that never ends leads nowhere a file could be written.
  if (follow_links(target) != 0) {
    place.resolved = target;
    return place;
  }
  place.resolved = resolve_folders(target);
  struct stat info;
  if (::stat(place.resolved.c_str(), &info) == 0) {
    place.regular = S_ISREG(info.st_mode);
    place.other = !place.regular;
    place.device = info.st_dev;
    place.inode = info.st_ino;
  }
  return place;
}

bool same_place(const FilePlace& a, const FilePlace& b) {
  if (a.other || b.other) return false;
  if (a.regular && b.regular) return a.device == b.device && a.inode == b.inode;
  return a.resolved == b.resolved;
}

bool same_place(const std::string& a, const std::string& b) {
  return a != "-" && b != "-" && same_place(file_place(a), file_place(b));
}

// /dev/stdout and its like are links the kernel resolves itself, to names that are no paths:
// anything that is not a regular file is opened by the path given.
Destination inspect_destination(const std::string& path) {
  if (path == "-") return {.delivery = Delivery::stream, .target = "-", .error = 0};
  Destination d{.delivery = Delivery::replace, .target = path, .error = 0};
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
  // A file to be replaced is named by its absolute path, its private folder beside it.
  const std::optional<std::string> absolute = absolute_path(path);
  if (!absolute) {
    d.error = errno;
    d.lost_folder = true;
    return d;
  }
  d.target = *absolute;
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

std::optional<FileError> OutputFile::open(const std::string& path, bool reclaim) {
  path_ = path;
  destination_ = inspect_destination(path);
  if (destination_.error != 0) return failure(destination_.error);
  if (destination_.delivery == Delivery::stream) return open_stream();
  const std::string parent = private_folder_parent(destination_);
  auto error =
      parent.empty() ? own_folder_.create(reclaim) : own_folder_.create_in(parent, reclaim);
  // A folder that takes no new names (/proc, say) holds a file that may still be written in
  // place: it is, and what that file makes of the bytes is what is told.
  struct stat info;
  if (error && !parent.empty() && ::stat(destination_.target.c_str(), &info) == 0) {
    destination_.delivery = Delivery::overwrite;
    error = own_folder_.create(reclaim);
  } else if (error && !parent.empty()) {
    folder_refused_ = takes_no_new_file(parent, error->error);
  }
  if (error) return failure(error->error);
  return open_at(own_folder_.path());
}

std::optional<OutputFailure> OutputFile::open_staged(const std::string& path, bool reclaim) {
  path_ = path;
  destination_ = inspect_destination(path);
  if (destination_.error != 0) return OutputFailure{destination_.error, ""};
  const std::string parent = private_folder_parent(destination_);
  if (parent.empty()) {
    if (const auto error = own_folder_.create(reclaim)) {
      return OutputFailure{error->error, error->path};
    }
  } else if (const auto error = own_folder_.create_in(parent, reclaim)) {
    folder_refused_ = takes_no_new_file(parent, error->error);
    return OutputFailure{error->error, "", folder_refused_};
  }
  std::optional<FileError> error;
  if (destination_.delivery == Delivery::stream) error = open_stream();
  if (!error) error = open_at(own_folder_.path());
  if (error) return OutputFailure{error->error, ""};
  return std::nullopt;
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
  placed_ = false;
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

// The folder is synced too, so that the new name survives a crash.
std::optional<FileError> OutputFile::put_in_place(bool sync) {
  if (const int error = ready_to_replace(fd_, destination_.target, sync); error != 0) {
    return failure(error);
  }
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return failure(errno);
  if (::rename(private_path_.c_str(), destination_.target.c_str()) != 0) return failure(errno);
  private_path_.clear();
  placed_ = true;
  if (!sync) return std::nullopt;
  if (const int error = sync_folder(parent_directory(destination_.target)); error != 0) {
    return failure(error);
  }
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

}  // namespace jqr::cli
