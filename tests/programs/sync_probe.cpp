// Preloaded into the program by the batch's test of durability: logs every call that waits
// for data to reach the disk, and every rename, with the calling thread and the file's path.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

void log_call(const char* call, const char* path, const char* second = "") {
  const char* log = std::getenv("JQR_SYNC_LOG");
  if (log == nullptr) return;
  char line[9000];
  const int length = std::snprintf(line, sizeof line, "%ld %s %s %s\n",
                                   static_cast<long>(::syscall(SYS_gettid)), call, path, second);
  const int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t n = ::write(fd, line, static_cast<size_t>(length));
  ::close(fd);
}

void log_fd(const char* call, int fd) {
  char link[64], path[4096] = "?";
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, path, sizeof path - 1);
  if (n >= 0) path[n] = '\0';
  log_call(call, path);
}

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int fsync(int fd) {
  log_fd("fsync", fd);
  return next<int (*)(int)>("fsync")(fd);
}

int fdatasync(int fd) {
  log_fd("fdatasync", fd);
  return next<int (*)(int)>("fdatasync")(fd);
}

int syncfs(int fd) {
  log_fd("syncfs", fd);
  return next<int (*)(int)>("syncfs")(fd);
}

void sync() {
  log_call("sync", "-");
  next<void (*)()>("sync")();
}

int rename(const char* from, const char* to) {
  log_call("rename", from, to);
  return next<int (*)(const char*, const char*)>("rename")(from, to);
}
}
