// POSIX implementation of the file services.
#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/faults.h"

namespace jqr::platform {
namespace {

// Set by tests before any conversion starts, only read while conversions run.
uint16_t version = 0x0500;
bool clock_fixed = false;
DateTime fixed_time{};

int descriptor_of(const FileTable& files, FileHandle handle) {
  if (handle < 0 || handle >= kMaxHandles) return -1;
  return files.descriptor_plus_one[handle] - 1;
}

int open_flags(Access access, Creation creation) {
  int flags = O_CLOEXEC;
  switch (access) {
    case Access::read:
      // A FIFO opened for reading would wait for a writer inside open(), where nothing (a stop
      // included) reaches the run; without the wait it is refused at once below, as every file
      // that is not a regular one is.  A regular file reads the same either way.
      flags |= O_RDONLY | O_NONBLOCK;
      break;
    case Access::read_write:
      flags |= O_RDWR;
      break;
    case Access::read_write_append:
      flags |= O_RDWR | O_APPEND;
      break;
  }
  switch (creation) {
    case Creation::must_exist:
      break;
    case Creation::create_or_truncate:
      flags |= O_CREAT;  // truncated once the lock is held
      break;
    case Creation::create_new:
      flags |= O_CREAT | O_EXCL | O_NOFOLLOW;
      break;
    case Creation::create_if_missing:
      flags |= O_CREAT;
      break;
  }
  return flags;
}

// Pauses between two tries for a held lock grow from the first to the longest: a lock that
// is given back at once costs little, and a waiter that the holder keeps for long wakes
// seldom, yet often enough to see that it is to give up.
constexpr long kFirstLockPauseNanoseconds = 1000000;
constexpr long kLongestLockPauseNanoseconds = 20000000;

void pause_for(long nanoseconds) {
  timespec pause{0, nanoseconds};
  while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

// Deny-write lets other readers in (shared lock); deny-read-write keeps everyone out.  Without
// `wait` a lock held by another is refused at once.
bool take_lock(int fd, Sharing sharing, const LockWait* wait) {
  if (sharing == Sharing::compatibility) return true;
  const int how = sharing == Sharing::deny_write ? LOCK_SH : LOCK_EX;
  long pause = kFirstLockPauseNanoseconds;
  while (flock(fd, how | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK || wait == nullptr || !wait->keep_waiting(wait->context)) {
      return false;
    }
    pause_for(pause);
    pause = pause * 2 < kLongestLockPauseNanoseconds ? pause * 2 : kLongestLockPauseNanoseconds;
  }
  return true;
}

// Cutting a file that is empty already changes nothing, and on some file systems (ext4) it
// would make the close wait until every byte written since has gone to the disk.  The size is
// taken under the lock, so no other holder can have grown the file in between.
bool truncate_to_empty(int fd) {
  struct stat info;
  if (fstat(fd, &info) != 0) return false;
  return info.st_size == 0 || ::ftruncate(fd, 0) == 0;
}

bool is_hidden(const char* path) {
  const char* name = std::strrchr(path, '/');
  name = name == nullptr ? path : name + 1;
  return name[0] == '.';
}

// How an injected fault changes a read or write of `count` bytes: the count still to be moved,
// or -1 when the call is to fail without moving anything.
int32_t faulted_count(FaultKind kind, int32_t count) {
  switch (kind) {
    case FaultKind::fail:
      return -1;
    case FaultKind::store_nothing:
      return 0;
    case FaultKind::store_part:
      return count > 0 ? count - 1 : 0;
  }
  return -1;
}

// The first free slot of the table, or -1 when every handle is in use.
int free_slot(const FileTable& files) {
  for (int slot = 0; slot < kMaxHandles; ++slot) {
    if (files.descriptor_plus_one[slot] == 0) return slot;
  }
  return -1;
}

int open_retrying(const char* path, int flags) {
  int fd;
  do {
    fd = ::open(path, flags, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

FileHandle install(FileTable& files, int slot, int fd) {
  files.descriptor_plus_one[slot] = fd + 1;
  ++files.open_count;
  return static_cast<FileHandle>(slot);
}

// A read of `count` bytes through `transfer` (fd, destination, count, bytes done so far), retried
// after a signal and continued after a short read, as far as the end of the file.
template <typename Transfer>
int32_t read_bytes(const FileTable& files, FileHandle handle, void* destination, int32_t count,
                   Transfer transfer) {
  FaultKind kind;
  if (fault_check(FaultOp::read, &kind)) {
    count = faulted_count(kind, count);
    if (count <= 0) return count;
  }
  const int fd = descriptor_of(files, handle);
  if (fd < 0 || count < 0) return -1;
  auto* out = static_cast<unsigned char*>(destination);
  int32_t total = 0;
  while (total < count) {
    const ssize_t n = transfer(fd, out + total, static_cast<size_t>(count - total), total);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    total += static_cast<int32_t>(n);
  }
  return total;
}

// A write of `count` bytes through `transfer`, in the same way; what a failing call leaves
// counts when some bytes went before it.
template <typename Transfer>
int32_t write_bytes(const FileTable& files, FileHandle handle, const void* source, int32_t count,
                    Transfer transfer) {
  FaultKind kind;
  if (fault_check(FaultOp::write, &kind)) {
    count = faulted_count(kind, count);
    if (count <= 0) return count;
  }
  const int fd = descriptor_of(files, handle);
  if (fd < 0 || count < 0) return -1;
  const auto* in = static_cast<const unsigned char*>(source);
  int32_t total = 0;
  while (total < count) {
    const ssize_t n = transfer(fd, in + total, static_cast<size_t>(count - total), total);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return total > 0 ? total : -1;
    total += static_cast<int32_t>(n);
  }
  return total;
}

FileHandle open_locked(FileTable& files, const char* path, Access access, Creation creation,
                       Sharing sharing, const LockWait* wait) {
  if (fault_check(FaultOp::open, nullptr)) return kNoFile;
  if (path == nullptr || path[0] == '\0') return kNoFile;
  const int slot = free_slot(files);
  if (slot < 0) return kNoFile;
  const int fd = open_retrying(path, open_flags(access, creation));
  if (fd < 0) return kNoFile;
  struct stat info;
  // A file that another holder keeps locked must come through the refused open unchanged.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || !take_lock(fd, sharing, wait) ||
      (creation == Creation::create_or_truncate && !truncate_to_empty(fd))) {
    ::close(fd);
    return kNoFile;
  }
  return install(files, slot, fd);
}

// Whether deleting `path` leaves the file it names in place under another name: the path is a
// symbolic link, or one of several hard links.
bool named_elsewhere(const char* path) {
  struct stat entry;
  if (path == nullptr || path[0] == '\0' || ::lstat(path, &entry) != 0) return false;
  return S_ISLNK(entry.st_mode) || (S_ISREG(entry.st_mode) && entry.st_nlink > 1);
}

}  // namespace

uint16_t dos_version() {
  return version;
}
void set_dos_version(uint16_t v) {
  version = v;
}

FileHandle file_open(FileTable& files, const char* path, Access access, Creation creation,
                     Sharing sharing) {
  return open_locked(files, path, access, creation, sharing, nullptr);
}

FileHandle file_open(FileTable& files, const char* path, Access access, Creation creation,
                     Sharing sharing, const LockWait& wait) {
  return open_locked(files, path, access, creation, sharing, &wait);
}

FileHandle file_open_private(FileTable& files, const char* path, PrivateOpen how,
                             bool* name_taken) {
  if (name_taken != nullptr) *name_taken = false;
  if (fault_check(FaultOp::open, nullptr)) return kNoFile;
  if (path == nullptr || path[0] == '\0') return kNoFile;
  const int slot = free_slot(files);
  if (slot < 0) return kNoFile;
  int flags = O_CLOEXEC;
  switch (how) {
    case PrivateOpen::create_new:
      flags |= O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW;
      break;
    case PrivateOpen::read:
      flags |= O_RDONLY;
      break;
    case PrivateOpen::read_write:
      flags |= O_RDWR;
      break;
  }
  const int fd = open_retrying(path, flags);
  if (fd < 0) {
    if (name_taken != nullptr) *name_taken = errno == EEXIST;
    return kNoFile;
  }
  return install(files, slot, fd);
}

int32_t file_read(const FileTable& files, FileHandle handle, void* destination, int32_t count) {
  return read_bytes(files, handle, destination, count,
                    [](int fd, void* to, size_t n, int32_t) { return ::read(fd, to, n); });
}

int32_t file_read_at(const FileTable& files, FileHandle handle, void* destination, int32_t count,
                     int64_t offset) {
  return read_bytes(files, handle, destination, count,
                    [offset](int fd, void* to, size_t n, int32_t done) {
                      return ::pread(fd, to, n, static_cast<off_t>(offset + done));
                    });
}

int32_t file_write(const FileTable& files, FileHandle handle, const void* source, int32_t count) {
  return write_bytes(files, handle, source, count, [](int fd, const void* from, size_t n, int32_t) {
    return ::write(fd, from, n);
  });
}

int32_t file_write_at(const FileTable& files, FileHandle handle, const void* source, int32_t count,
                      int64_t offset) {
  return write_bytes(files, handle, source, count,
                     [offset](int fd, const void* from, size_t n, int32_t done) {
                       return ::pwrite(fd, from, n, static_cast<off_t>(offset + done));
                     });
}

int64_t file_seek(const FileTable& files, FileHandle handle, int64_t delta) {
  if (fault_check(FaultOp::seek, nullptr)) return -1;
  const int fd = descriptor_of(files, handle);
  if (fd < 0) return -1;
  const off_t position = ::lseek(fd, static_cast<off_t>(delta), SEEK_CUR);
  return position < 0 ? -1 : static_cast<int64_t>(position);
}

int16_t file_truncate_here(const FileTable& files, FileHandle handle) {
  if (fault_check(FaultOp::write, nullptr)) return -1;
  const int fd = descriptor_of(files, handle);
  if (fd < 0) return -1;
  const off_t position = ::lseek(fd, 0, SEEK_CUR);
  if (position < 0 || ::ftruncate(fd, position) != 0) return -1;
  return 0;
}

void file_discard(const FileTable& files, FileHandle handle) {
  const int fd = descriptor_of(files, handle);
  if (fd >= 0) (void)::ftruncate(fd, 0);
}

int16_t file_close(FileTable& files, FileHandle handle) {
  const int fd = descriptor_of(files, handle);
  if (fd < 0) return -1;
  files.descriptor_plus_one[handle] = 0;
  --files.open_count;
  return ::close(fd) == 0 ? 0 : -1;
}

int16_t file_delete(const char* path) {
  if (fault_check(FaultOp::remove, nullptr)) return -1;
  if (path == nullptr || path[0] == '\0') return -1;
  return ::unlink(path) == 0 ? 0 : -1;
}

FileIdentity file_identity(const FileTable& files, FileHandle handle) {
  const int fd = descriptor_of(files, handle);
  struct stat info;
  if (fd < 0 || ::fstat(fd, &info) != 0) return {0, 0};
  return {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

int16_t file_delete_written(const char* path, const FileIdentity& written) {
  if (written.inode != 0 && named_elsewhere(path) && !fault_check(FaultOp::open, nullptr)) {
    const int fd = open_retrying(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat target;
    if (fd >= 0) {
      if (::fstat(fd, &target) == 0 && S_ISREG(target.st_mode) &&
          static_cast<uint64_t>(target.st_dev) == written.device &&
          static_cast<uint64_t>(target.st_ino) == written.inode) {
        (void)::ftruncate(fd, 0);
      }
      ::close(fd);
    }
  }
  return file_delete(path);
}

bool same_file(const char* path_a, const char* path_b) {
  if (path_a == nullptr || path_b == nullptr || path_a[0] == '\0' || path_b[0] == '\0') {
    return false;
  }
  struct stat a;
  struct stat b;
  return ::stat(path_a, &a) == 0 && ::stat(path_b, &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

bool find_first(const char* path, uint64_t* size) {
  if (path == nullptr || path[0] == '\0' || is_hidden(path)) return false;
  struct stat info;
  if (::stat(path, &info) != 0 || !S_ISREG(info.st_mode)) return false;
  if (size != nullptr) *size = static_cast<uint64_t>(info.st_size);
  return true;
}

int32_t open_file_count(const FileTable& files) {
  return files.open_count;
}

DateTime current_date_time() {
  if (clock_fixed) return fixed_time;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  DateTime t;
  t.day_of_week = static_cast<uint8_t>(local.tm_wday);
  t.year_since_1980 = static_cast<uint8_t>(local.tm_year + 1900 - 1980);
  t.month = static_cast<uint8_t>(local.tm_mon + 1);
  t.day = static_cast<uint8_t>(local.tm_mday);
  t.hour = static_cast<uint8_t>(local.tm_hour);
  t.minute = static_cast<uint8_t>(local.tm_min);
  t.second = static_cast<uint8_t>(local.tm_sec);
  t.hundredths = static_cast<uint8_t>(now.tv_nsec / 10000000);
  return t;
}

uint64_t varying_seed() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const auto nanoseconds =
      static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
  return nanoseconds ^ (static_cast<uint64_t>(::getpid()) << 40);
}

void set_clock_override(const DateTime* fixed) {
  clock_fixed = fixed != nullptr;
  if (fixed != nullptr) fixed_time = *fixed;
}

}  // namespace jqr::platform
