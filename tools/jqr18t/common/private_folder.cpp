// Private folders with their lock and marker, and the reclaiming of those a killed run left.
#include "common/private_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/paths.h"

namespace jqr::cli {
namespace {

constexpr char kHiddenPrefix[] = ".jqr18t-";
constexpr char kTmpPrefix[] = "jqr18t-";
// A folder that vanishes between its making and its marker is made again, this many times.
constexpr int kAttempts = 8;

void tell_on_standard_error(const std::string& folder, int removed) {
  std::fprintf(stderr, "jqr18t: %s\n", reclaim_notice(folder, removed).c_str());
}

ReclaimListener reclaim_listener = tell_on_standard_error;

// The names in the folder open at `dir`, read through a descriptor of their own so that the
// one holding a lock is not disturbed.
std::vector<std::string> names_in(int dir) {
  std::vector<std::string> names;
  const int own = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return names;
  DIR* listing = ::fdopendir(own);
  if (listing == nullptr) {
    ::close(own);
    return names;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(listing);
  return names;
}

// Removes everything inside the folder open at `dir` (the marker last, and only once the rest
// is gone), descending into folders without ever following a link.  False when something
// could not be removed.
bool remove_entries(int dir) {
  bool all = true;
  for (const std::string& name : names_in(dir)) {
    if (name == kPrivateMarker) continue;
    if (::unlinkat(dir, name.c_str(), 0) == 0) continue;
    if (errno != EISDIR && errno != EPERM) {
      all = false;
      continue;
    }
    const int inner = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const bool emptied = inner >= 0 && remove_entries(inner);
    if (inner >= 0) ::close(inner);
    all = emptied && ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 && all;
  }
  // A folder that could not be emptied keeps its marker, so that a later run may try again.
  if (all && ::unlinkat(dir, kPrivateMarker, 0) != 0 && errno != ENOENT) {
    all = false;
  }
  return all;
}

enum class Marker : uint8_t { none, whole, cut_short };

// A folder is jqr18t's when its marker is a regular file that starts with the marker line: a
// name alone proves nothing.  A marker that holds less than its line was being written when
// its owner died.
Marker marker_of(int dir) {
  const int fd = ::openat(dir, kPrivateMarker, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Marker::none;
  struct stat info;
  char head[64] = {};
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  const ssize_t n = regular ? ::read(fd, head, sizeof head - 1) : -1;
  ::close(fd);
  if (n < 0) return Marker::none;
  const std::string text(head, static_cast<size_t>(n));
  const std::string line = kPrivateMarkerLine;
  if (text.substr(0, text.find('\n')) == line) return Marker::whole;
  return line.starts_with(text) ? Marker::cut_short : Marker::none;
}

// The names mkdtemp gives (six characters after the prefix, eight from Python's tempfile),
// which no folder of a person's is likely to bear.
bool made_by_mkdtemp(const std::string& name) {
  const size_t prefix =
      name.starts_with(kHiddenPrefix) ? std::strlen(kHiddenPrefix) : std::strlen(kTmpPrefix);
  const std::string tail = name.substr(prefix);
  if (tail.size() < 6 || tail.size() > 8) return false;
  for (const char c : tail) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

bool looks_private(int parent, const std::string& name) {
  if (!name.starts_with(kHiddenPrefix) && !name.starts_with(kTmpPrefix)) return false;
  struct stat info;
  return ::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
}

// A run killed while the kernel made its folder or its marker, or while it removed its
// folder, leaves a folder that holds nothing, or nothing but a marker cut short.  Either is
// taken when its name is one mkdtemp gives: a marker is written only under the lock, so a
// marker cut short with the lock free is a dead owner's; and a live owner whose folder
// vanishes before it is marked makes another.
bool died_young(int dir, const std::string& name) {
  if (!made_by_mkdtemp(name)) return false;
  const std::vector<std::string> names = names_in(dir);
  if (names.empty()) return true;
  return names.size() == 1 && names[0] == kPrivateMarker && marker_of(dir) == Marker::cut_short;
}

// Takes the folder's lock if its owner is gone, and removes it when it is jqr18t's.
bool reclaim_one(int parent, const std::string& name) {
  const int dir = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return false;
  bool removed = false;
  if (::flock(dir, LOCK_EX | LOCK_NB) == 0 &&
      (marker_of(dir) == Marker::whole || died_young(dir, name))) {
    removed = remove_entries(dir) && ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0;
  }
  ::close(dir);  // and with it the lock
  return removed;
}

bool write_marker(int dir) {
  const int fd =
      ::openat(dir, kPrivateMarker, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string text =
      std::string(kPrivateMarkerLine) + "\npid " + std::to_string(::getpid()) + "\n";
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int error = errno;
  ::close(fd);
  errno = error;
  return written;
}

}  // namespace

int remove_dead_folders(const std::string& folder) {
  const int parent = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return 0;
  int removed = 0;
  for (const std::string& name : names_in(parent)) {
    if (looks_private(parent, name) && reclaim_one(parent, name)) ++removed;
  }
  ::close(parent);
  return removed;
}

int reclaim_private_folders(const std::string& folder) {
  const int removed = remove_dead_folders(folder);
  if (removed > 0 && reclaim_listener != nullptr) reclaim_listener(folder, removed);
  return removed;
}

std::string reclaim_notice(const std::string& folder, int removed) {
  const std::string where = " in '" + folder + "'";
  if (removed == 1) return "removed 1 private folder left by a run that did not finish" + where;
  return "removed " + std::to_string(removed) +
         " private folders left by runs that did not finish" + where;
}

void set_reclaim_listener(ReclaimListener listener) {
  reclaim_listener = listener;
}

std::optional<std::string> temporary_root() {
  const char* tmpdir = std::getenv("TMPDIR");
  std::optional<std::string> base =
      absolute_path(tmpdir != nullptr && tmpdir[0] != '\0' ? tmpdir : "/tmp");
  if (!base) return std::nullopt;
  while (base->size() > 1 && base->ends_with('/')) base->pop_back();
  return base;
}

WorkDir::~WorkDir() {
  remove();
}

void WorkDir::remove() {
  if (lock_fd_ < 0) return;
  // The marker goes last: a run killed while it removes its folder leaves a folder the next
  // run still knows as a leftover of jqr18t's.  Another process may add a file as the folder
  // goes (a worker of a set recording a group in the set's journal): the folder is emptied
  // again, and one that still cannot be taken away is marked again, for the next run.
  bool gone = false;
  for (int attempt = 0; attempt < kAttempts && !gone; ++attempt) {
    remove_entries(lock_fd_);
    gone = ::rmdir(path_.c_str()) == 0 || errno == ENOENT;
    if (!gone && errno != ENOTEMPTY && errno != EEXIST) break;
  }
  if (!gone && marker_of(lock_fd_) == Marker::none) write_marker(lock_fd_);
  ::close(lock_fd_);
  lock_fd_ = -1;
  path_.clear();
}

std::optional<FileError> WorkDir::create(bool reclaim) {
  const std::optional<std::string> base = temporary_root();
  if (!base) return FileError{errno, std::getenv("TMPDIR")};
  return make(*base, *base + "/" + kTmpPrefix + "XXXXXX", reclaim);
}

std::optional<FileError> WorkDir::create_in(const std::string& parent, bool reclaim) {
  return make(parent, parent + "/" + kHiddenPrefix + "XXXXXX", reclaim);
}

// Locked before it is marked: a folder that is marked and not locked belongs to nobody.  Until
// it is marked, another run may take it for a leftover: then it is gone (ENOENT), and another
// is made.
std::optional<FileError> WorkDir::make(const std::string& parent, const std::string& pattern,
                                       bool reclaim) {
  if (reclaim) reclaim_private_folders(parent);
  int error = 0;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::string path = pattern;
    if (::mkdtemp(path.data()) == nullptr) return FileError{errno, parent};
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int locked = fd >= 0 ? ::flock(fd, LOCK_EX) : -1;
    while (locked != 0 && fd >= 0 && errno == EINTR) locked = ::flock(fd, LOCK_EX);
    if (locked == 0 && write_marker(fd)) {
      path_ = path;
      lock_fd_ = fd;
      return std::nullopt;
    }
    error = errno;
    if (fd >= 0) {
      remove_entries(fd);
      ::close(fd);
    }
    ::rmdir(path.c_str());
    if (error != ENOENT) break;
  }
  return FileError{error, parent};
}

}  // namespace jqr::cli
