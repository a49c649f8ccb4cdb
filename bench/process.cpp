// fork/exec with wait4, so that every figure comes from the kernel's own accounting.
#include "process.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <sstream>

namespace jqr::bench {
namespace {

double seconds_of(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// Runs in the child between fork and exec, so a file that cannot be opened ends the child with
// status 126, which the parent reads as an ordinary exit code.
void redirect(const std::string& path, int flags, int target) {
  const int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) _exit(126);
  ::dup2(fd, target);
  ::close(fd);
}

// A capture descriptor wins over stdout_path. Neither path through here returns, so the child
// never runs on into the parent's code in run_child.
[[noreturn]] void exec_child(const Command& c, int capture_fd) {
  if (!c.stdin_path.empty()) redirect(c.stdin_path, O_RDONLY, 0);
  if (capture_fd >= 0) {
    ::dup2(capture_fd, 1);
    ::close(capture_fd);
  } else if (!c.stdout_path.empty()) {
    redirect(c.stdout_path, O_WRONLY | O_CREAT | O_TRUNC, 1);
  }
  if (c.quiet_stderr) redirect("/dev/null", O_WRONLY, 2);
  std::vector<char*> args;
  for (const std::string& a : c.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  // Reached only when execvp fails. The parent then sees started as true and exit code 127; _exit
  // also skips the exit handlers and stdio buffers copied from the parent.
  _exit(127);
}

}  // namespace

// Sorts its own copy, so the caller's order stays. An even count averages the middle two: 1, 2, 4,
// 10 gives 3.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double monotonic_seconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

ChildRun run_child(const Command& command) {
  ChildRun run;
  if (command.argv.empty()) return run;
  int pipe_fds[2] = {-1, -1};
  if (command.capture_stdout && ::pipe(pipe_fds) != 0) return run;
  // Taken before the fork, so wall time includes starting the program as well as running it.
  const double start = monotonic_seconds();
  const pid_t pid = ::fork();
  if (pid < 0) return run;
  if (pid == 0) {
    if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
    exec_child(command, pipe_fds[1]);
  }
  run.started = true;
  if (command.capture_stdout) {
    ::close(pipe_fds[1]);
    char buffer[4096];
    ssize_t n;
    // Drain the pipe to its end before waiting: a child blocked on a full pipe would never exit.
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
      run.output.append(buffer, static_cast<size_t>(n));
    }
    ::close(pipe_fds[0]);
  }
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0) {
  }
  run.wall_seconds = monotonic_seconds() - start;
  run.user_seconds = seconds_of(usage.ru_utime);
  run.system_seconds = seconds_of(usage.ru_stime);
  run.max_rss_kib = usage.ru_maxrss;
  // A child killed by a signal keeps the default of -1.
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

bool have_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::string own_directory() {
  char buffer[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return ".";
  std::string path(buffer, static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The key must start a word: for "rss" in "max_rss=5 rss=7" the first match follows '_' and is
// passed over, so the result is "7".
std::string field_of(const std::string& line, const std::string& key) {
  const std::string needle = key + "=";
  size_t at = 0;
  while ((at = line.find(needle, at)) != std::string::npos) {
    if (at == 0 || line[at - 1] == ' ' || line[at - 1] == '\n') {
      const size_t begin = at + needle.size();
      const size_t end = line.find_first_of(" \n", begin);
      return line.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    }
    at += needle.size();
  }
  return "";
}

void settle_page_cache() {
  ::sync();
}

}  // namespace jqr::bench
