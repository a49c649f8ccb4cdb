// Child-process plumbing for the program tests.
#include "program_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace jqr::test {
namespace {

constexpr int kStepFd = 3;
// The reports of 0, 2, 4, 6 and 8 percent, "P 0\n" and so on; the one of 10 percent no longer
// fits into a step pipe that has only this much room left.
constexpr int kRoomBeforeHold = 5 * 4;

// A step pipe; for a held run, made small and filled so that the program's report of 10
// percent blocks until the pipe is read.  Returns the pipe's capacity, 0 when not held.
int make_step_pipe(bool held, int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  if (!held) return 0;
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  const int capacity = ::fcntl(fds[1], F_GETPIPE_SZ);
  const std::string filler(static_cast<size_t>(capacity - kRoomBeforeHold), '\n');
  [[maybe_unused]] const ssize_t n = ::write(fds[1], filler.data(), filler.size());
  return capacity;
}

// Waits until the program has filled the step pipe (or has ended), then runs `while_held`
// and empties the pipe so that the program can go on.
void hold(const ProgramSpec& spec, pid_t pid, int read_fd, int capacity, int terminal) {
  for (;;) {
    int queued = 0;
    ::ioctl(read_fd, FIONREAD, &queued);
    if (queued >= capacity || !still_running(pid)) break;
    ::usleep(1000);
  }
  spec.while_held(pid, terminal);
  char chunk[4096];
  const int flags = ::fcntl(read_fd, F_GETFL);
  ::fcntl(read_fd, F_SETFL, flags | O_NONBLOCK);
  while (::read(read_fd, chunk, sizeof chunk) > 0) {
  }
  ::fcntl(read_fd, F_SETFL, flags);
}

[[noreturn]] void exec_program(const ProgramSpec& spec) {
  if (!spec.cwd.empty() && ::chdir(spec.cwd.c_str()) != 0) ::_exit(126);
  if (spec.file_size_limit > 0) {
    ::signal(SIGXFSZ, SIG_IGN);  // stays ignored across the exec
    const rlimit limit{.rlim_cur = static_cast<rlim_t>(spec.file_size_limit),
                       .rlim_max = static_cast<rlim_t>(spec.file_size_limit)};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  if (!spec.tmpdir.empty()) ::setenv("TMPDIR", spec.tmpdir.c_str(), 1);
  for (const auto& [name, value] : spec.environment) ::setenv(name.c_str(), value.c_str(), 1);
  std::vector<std::string> args = spec.prefix;
  args.push_back(program_path());
  args.insert(args.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  ::_exit(127);
}

int decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

void move_fd(int from, int to) {
  if (from == to) {
    ::fcntl(from, F_SETFD, 0);
  } else {
    ::dup2(from, to);
  }
}

// Reads the three pipes until all are closed.
void collect(int out_fd, int err_fd, int step_fd, ProgramRun& run) {
  std::string steps;
  int fds[3] = {out_fd, err_fd, step_fd};  // -1 for a stream not read
  while (fds[0] >= 0 || fds[1] >= 0 || fds[2] >= 0) {
    pollfd polls[3];
    for (int i = 0; i < 3; ++i) polls[i] = {.fd = fds[i], .events = POLLIN, .revents = 0};
    if (::poll(polls, 3, -1) < 0 && errno != EINTR) break;
    for (int i = 0; i < 3; ++i) {
      if (fds[i] < 0 || polls[i].revents == 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(fds[i], chunk, sizeof chunk);
      if (n <= 0) {
        ::close(fds[i]);
        fds[i] = -1;
        continue;
      }
      std::string& sink = i == 0 ? run.out : i == 1 ? run.err : steps;
      sink.append(chunk, static_cast<size_t>(n));
    }
    steps.clear();
  }
}

// Types a Ctrl-C again while the program runs on, where interrupts may be lost
// (kInterruptRepeat); elsewhere it only waits for output.
class InterruptRepeater {
 public:
  explicit InterruptRepeater(int master) : master_(master) {}

  void typed(char c) {
    if (c != kCtrlC) return;
    pending_ = true;
    last_ = std::chrono::steady_clock::now();
  }

  // True when there is output to read (or the terminal has closed).
  bool wait_for_output() {
    if (!pending_ || kInterruptRepeat.count() == 0) return true;
    if (std::chrono::steady_clock::now() - last_ >= kInterruptRepeat) {
      [[maybe_unused]] const ssize_t w = ::write(master_, &kCtrlC, 1);
      last_ = std::chrono::steady_clock::now();
    }
    pollfd watched{.fd = master_, .events = POLLIN, .revents = 0};
    return ::poll(&watched, 1, static_cast<int>(kInterruptRepeat.count())) != 0;
  }

 private:
  static constexpr char kCtrlC = '\x03';
  int master_;
  bool pending_ = false;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace

const char* program_path() {
  return JQR18T_PROGRAM;
}

bool still_running(pid_t pid) {
  siginfo_t info{};
  const bool ended =
      ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
      info.si_pid == pid;
  return !ended;
}

ProgramRun run_program(const ProgramSpec& spec) {
  int in[2], out[2], err[2], step[2];
  const int capacity = make_step_pipe(bool(spec.while_held), step);
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
      capacity < 0) {
    return {};
  }
  if (spec.stdout_unread) {  // before the fork, so that no process ever reads it
    ::close(out[0]);
    out[0] = -1;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    move_fd(in[0], STDIN_FILENO);
    if (spec.stdout_path.empty()) {
      move_fd(out[1], STDOUT_FILENO);
    } else {
      const int mode = spec.stdout_appends ? O_APPEND : O_TRUNC;
      const int fd = ::open(spec.stdout_path.c_str(), O_WRONLY | O_CREAT | mode, 0644);
      move_fd(fd, STDOUT_FILENO);
    }
    move_fd(err[1], STDERR_FILENO);
    move_fd(step[1], kStepFd);
    exec_program(spec);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ::close(step[1]);
  // Standard input is small in these tests; a pipe holds it.
  if (!spec.input.empty()) {
    [[maybe_unused]] const ssize_t n = ::write(in[1], spec.input.data(), spec.input.size());
  }
  if (!spec.input_stays_open) ::close(in[1]);
  std::thread alongside;
  if (spec.while_running) alongside = std::thread(spec.while_running, pid);
  if (spec.while_held) hold(spec, pid, step[0], capacity, -1);
  ProgramRun run;
  collect(out[0], err[0], step[0], run);
  if (alongside.joinable()) alongside.join();
  if (spec.input_stays_open) ::close(in[1]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.status = decode(status);
  return run;
}

TerminalRun run_in_terminal(const ProgramSpec& spec,
                            const std::function<char(const std::string&)>& on_output) {
  int master = -1;
  int step[2];
  const int capacity = make_step_pipe(bool(spec.while_held), step);
  if (capacity < 0) return {};
  winsize size{.ws_row = 24, .ws_col = 100, .ws_xpixel = 0, .ws_ypixel = 0};
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid == 0) {
    move_fd(step[1], kStepFd);
    exec_program(spec);
  }
  ::close(step[1]);
  std::thread alongside;
  if (spec.while_running) alongside = std::thread(spec.while_running, pid);
  if (spec.while_held) hold(spec, pid, step[0], capacity, master);
  TerminalRun run;
  InterruptRepeater repeater(master);
  for (;;) {
    if (!repeater.wait_for_output()) continue;
    char chunk[4096];
    const ssize_t n = ::read(master, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO once the program has gone
    run.screen.append(chunk, static_cast<size_t>(n));
    if (on_output) {
      if (const char typed = on_output(run.screen); typed != 0) {
        [[maybe_unused]] const ssize_t w = ::write(master, &typed, 1);
        repeater.typed(typed);
      }
    }
  }
  ::close(master);
  ::close(step[0]);
  if (alongside.joinable()) alongside.join();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.status = decode(status);
  return run;
}

}  // namespace jqr::test
