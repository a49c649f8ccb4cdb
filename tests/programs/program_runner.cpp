// Child-process plumbing for the program tests.
#include "program_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace jqr::test {
namespace {

constexpr int kStepFd = 3;

[[noreturn]] void exec_program(const ProgramSpec& spec) {
  if (!spec.cwd.empty() && ::chdir(spec.cwd.c_str()) != 0) ::_exit(126);
  if (!spec.tmpdir.empty()) ::setenv("TMPDIR", spec.tmpdir.c_str(), 1);
  std::vector<std::string> args{program_path()};
  args.insert(args.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(program_path(), argv.data());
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

// Reads the three pipes until all are closed, feeding progress steps to the spec.
void collect(const ProgramSpec& spec, pid_t pid, int out_fd, int err_fd, int step_fd,
             ProgramRun& run) {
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
    size_t end;
    while ((end = steps.find('\n')) != std::string::npos) {
      const std::string line = steps.substr(0, end);
      steps.erase(0, end + 1);
      if (spec.on_step && line.starts_with("P ")) spec.on_step(pid, std::atoi(line.c_str() + 2));
    }
  }
}

}  // namespace

const char* program_path() {
  return JQR18T_PROGRAM;
}

ProgramRun run_program(const ProgramSpec& spec) {
  int in[2], out[2], err[2], step[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
      ::pipe2(step, O_CLOEXEC) != 0) {
    return {};
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    move_fd(in[0], STDIN_FILENO);
    if (spec.stdout_path.empty()) {
      move_fd(out[1], STDOUT_FILENO);
    } else {
      const int fd = ::open(spec.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      move_fd(fd, STDOUT_FILENO);
    }
    move_fd(err[1], STDERR_FILENO);
    move_fd(step[1], kStepFd);
    exec_program(spec);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (spec.stdout_unread) {
    ::close(out[0]);
    out[0] = -1;
  }
  ::close(err[1]);
  ::close(step[1]);
  // Standard input is small in these tests; a pipe holds it.
  if (!spec.input.empty()) {
    [[maybe_unused]] const ssize_t n = ::write(in[1], spec.input.data(), spec.input.size());
  }
  ::close(in[1]);
  ProgramRun run;
  collect(spec, pid, out[0], err[0], step[0], run);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.status = decode(status);
  return run;
}

TerminalRun run_in_terminal(const ProgramSpec& spec,
                            const std::function<char(const std::string&)>& on_output) {
  int master = -1;
  winsize size{.ws_row = 24, .ws_col = 100, .ws_xpixel = 0, .ws_ypixel = 0};
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid == 0) exec_program(spec);
  TerminalRun run;
  for (;;) {
    char chunk[4096];
    const ssize_t n = ::read(master, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO once the program has gone
    run.screen.append(chunk, static_cast<size_t>(n));
    if (on_output) {
      if (const char typed = on_output(run.screen); typed != 0) {
        [[maybe_unused]] const ssize_t w = ::write(master, &typed, 1);
      }
    }
  }
  ::close(master);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.status = decode(status);
  return run;
}

}  // namespace jqr::test
