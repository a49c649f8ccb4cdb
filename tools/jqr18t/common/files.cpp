// POSIX file handling for the command-line program.
#include "common/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace jqr::cli {
namespace {

// The filter keeps paths of at most 76 characters; the names put into the working directory
// ("/in.int", "/EXCEPT.LST") must still fit after it.
constexpr size_t kLongestWorkDir = 56;
constexpr size_t kCopyChunk = 1 << 16;

mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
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

ReadResult read_whole(const std::string& path) {
  ReadResult result;
  const bool from_stdin = path == "-";
  const int fd = from_stdin ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    result = {.bytes = {}, .ok = false, .open_failed = true, .error = errno};
    return result;
  }
  std::vector<char> chunk(kCopyChunk);
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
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
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::optional<CopyFailure> copy_stream(int from_fd, int to_fd, bool (*stop)()) {
  std::vector<char> chunk(kCopyChunk);
  for (;;) {
    const ssize_t n = ::read(from_fd, chunk.data(), chunk.size());
    if (n == 0) return std::nullopt;
    if (n < 0) {
      if (errno == EINTR && (stop == nullptr || !stop())) continue;
      return CopyFailure{.error = errno, .reading = true};
    }
    if (!write_all(to_fd, std::string_view(chunk.data(), static_cast<size_t>(n)))) {
      return CopyFailure{.error = errno, .reading = false};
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

WorkDir::~WorkDir() {
  if (path_.empty()) return;
  if (DIR* dir = ::opendir(path_.c_str())) {
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : names) ::unlink(file(name).c_str());
  }
  ::rmdir(path_.c_str());
}

std::optional<FileError> WorkDir::create() {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string base = tmpdir != nullptr && tmpdir[0] != '\0' ? tmpdir : "/tmp";
  base = absolute_path(base);
  while (base.size() > 1 && base.ends_with('/')) base.pop_back();
  if (base.size() + std::strlen("/jqr18t-XXXXXX") > kLongestWorkDir) base = "/tmp";
  std::string pattern = base + "/jqr18t-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return FileError{errno, base};
  path_ = pattern;
  return std::nullopt;
}

std::optional<FileError> WorkDir::create_in(const std::string& parent) {
  std::string pattern = parent + "/.jqr18t-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return FileError{errno, parent};
  path_ = pattern;
  return std::nullopt;
}

PendingFile::~PendingFile() {
  drop();
}

void PendingFile::drop() {
  if (fd_ >= 0) ::close(fd_);
  if (!private_path_.empty()) ::unlink(private_path_.c_str());
  fd_ = -1;
  private_path_.clear();
}

std::optional<FileError> PendingFile::create(const std::string& destination) {
  // Absolute, so the rename still finds it after a change of directory.
  return create_at(parent_directory(absolute_path(destination)), destination);
}

std::optional<FileError> PendingFile::create_in(const WorkDir& work,
                                                const std::string& destination) {
  return create_at(work.path(), destination);
}

std::optional<FileError> PendingFile::create_at(const std::string& directory,
                                                const std::string& destination) {
  destination_ = absolute_path(destination);
  struct stat info;
  if (::stat(destination.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    return FileError{EISDIR, destination};
  }
  std::string pattern = directory + "/.jqr18t-XXXXXX";
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return FileError{errno, destination};
  fd_ = fd;
  private_path_ = pattern;
  return std::nullopt;
}

std::optional<FileError> PendingFile::commit(bool sync) {
  // A replaced file keeps its permissions; a new one gets those of any new file.
  struct stat existing;
  const mode_t mode = ::stat(destination_.c_str(), &existing) == 0 ? existing.st_mode & 07777
                                                                   : 0666 & ~current_umask();
  if (::fchmod(fd_, mode) != 0 || (sync && ::fsync(fd_) != 0)) {
    return FileError{errno, destination_};
  }
  if (::close(fd_) != 0) {
    fd_ = -1;
    return FileError{errno, destination_};
  }
  fd_ = -1;
  if (::rename(private_path_.c_str(), destination_.c_str()) != 0) {
    return FileError{errno, destination_};
  }
  private_path_.clear();
  return std::nullopt;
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

std::string error_text(int error) {
  return std::strerror(error);
}

}  // namespace jqr::cli
