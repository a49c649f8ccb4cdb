// The batch command: a pool of child processes running `jqr18t convert`, their progress
// steps read from a pipe each, their messages from another, and one summary at the end.
#include "batch.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>
#include <set>

#include "files.h"
#include "jqr18t.h"
#include "messages.h"
#include "progress.h"

namespace jqr::cli {
namespace {

constexpr int kChildStepFd = 3;
constexpr int kPollMilliseconds = 200;

struct Document {
  std::string input;
  std::string output;
  uint64_t size = 0;
  int percent = 0;
  std::optional<int> code;  // once its process has ended
  std::string message;      // what the process printed on standard error
};

struct Child {
  size_t document = 0;
  int step_fd = -1;
  int message_fd = -1;
  int exit_fd = -1;           // readable once the process has ended; -1 where the system has none
  bool ended = false;         // exit_fd has become readable
  std::string pending_steps;  // an unfinished line from the step pipe
};

// A descriptor that becomes readable when the process ends, so that the pool learns of the end
// in the same poll as of its output and never blocks in a wait while others need starting.
int open_exit_fd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

std::string self_path() {
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  return n > 0 ? path.substr(0, static_cast<size_t>(n)) : "jqr18t";
}

std::vector<std::string> child_arguments(const BatchRequest& r, const Document& d) {
  std::vector<std::string> args{"jqr18t", "convert", "--quiet", "--progress-fd",
                                std::to_string(kChildStepFd)};
  if (r.list_tokens) args.insert(args.end(), {"--list-file", with_extension(d.output, ".lst")});
  if (r.mark_tokens) args.push_back("--mark");
  if (!r.raw_option.empty()) args.insert(args.end(), {"--option", r.raw_option});
  if (!r.version_text.empty()) args.insert(args.end(), {"--version-text", r.version_text});
  if (r.hand_over) args.push_back("--hand-over");
  if (!r.sync) args.push_back("--no-sync");
  args.insert(args.end(), {"--", d.input, d.output});
  return args;
}

// Starts `program` with /dev/null as standard input, the message pipe as standard error and the
// step pipe as descriptor 3; 0, or the error.  posix_spawn shares the pool's memory until the
// exec instead of copying its page tables, so a start costs the pool little and the next
// conversion begins sooner.
int spawn_child(const std::string& program, const std::vector<std::string>& args, int step_fd,
                int message_fd, pid_t* pid) {
  // A dup2 onto itself would keep close-on-exec, and one onto standard error must not meet the
  // step pipe: the step pipe moves above 3 first when it stands at or below.
  int moved = -1;
  if (step_fd <= kChildStepFd) {
    moved = ::fcntl(step_fd, F_DUPFD_CLOEXEC, kChildStepFd + 1);
    if (moved < 0) return errno;
    step_fd = moved;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, message_fd, STDERR_FILENO);
  posix_spawn_file_actions_adddup2(&actions, step_fd, kChildStepFd);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const int error = ::posix_spawn(pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (moved >= 0) ::close(moved);
  return error;
}

class Pool {
 public:
  Pool(const BatchRequest& request, std::vector<Document>& documents)
      : request_(request), documents_(documents), program_(self_path()) {}

  void run(ProgressBar* bar) {
    while (next_ < documents_.size() || !children_.empty()) {
      if (interrupted() && !forwarded_) forward_interrupt();
      while (!interrupted() && children_.size() < request_.jobs && next_ < documents_.size()) {
        start(next_++);
      }
      if (children_.empty()) break;
      wait_for_output();
      if (bar != nullptr) bar->show(overall(), status());
    }
  }

 private:
  void start(size_t index) {
    Document& d = documents_[index];
    int steps[2], messages[2];
    if (::pipe2(steps, O_CLOEXEC) != 0 || ::pipe2(messages, O_CLOEXEC) != 0) {
      d.code = JQRT_CANNOT_CREATE;
      d.message = "jqr18t: cannot start a conversion: " + error_text(errno);
      return;
    }
    const std::vector<std::string> args = child_arguments(request_, d);
    pid_t pid = -1;
    const int error = spawn_child(program_, args, steps[1], messages[1], &pid);
    ::close(steps[1]);
    ::close(messages[1]);
    if (error != 0) {
      ::close(steps[0]);
      ::close(messages[0]);
      d.code = JQRT_CANNOT_CREATE;
      d.message = "jqr18t: cannot start a conversion: " + error_text(error);
      return;
    }
    Child& child = children_[pid];
    child.document = index;
    child.step_fd = steps[0];
    child.message_fd = messages[0];
    child.exit_fd = open_exit_fd(pid);
  }

  // The terminal sends Ctrl-C to every process of the group; a signal sent to this process
  // alone reaches the children here.
  void forward_interrupt() {
    forwarded_ = true;
    for (const auto& [pid, child] : children_) ::kill(pid, SIGINT);
  }

  void wait_for_output() {
    std::vector<pollfd> fds;
    std::vector<pid_t> owners;
    for (const auto& [pid, child] : children_) {
      for (int fd : {child.step_fd, child.message_fd, child.ended ? -1 : child.exit_fd}) {
        if (fd < 0) continue;
        fds.push_back({.fd = fd, .events = POLLIN, .revents = 0});
        owners.push_back(pid);
      }
    }
    if (::poll(fds.data(), fds.size(), kPollMilliseconds) <= 0) return;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      Child& child = children_.at(owners[i]);
      if (fds[i].fd == child.exit_fd) {
        child.ended = true;
      } else {
        drain(owners[i], fds[i].fd);
      }
    }
    reap_finished();
  }

  // A process that has ended has written all it will: what its pipes still hold is read to
  // the end without waiting.
  void drain_to_end(pid_t pid) {
    const Child& child = children_.at(pid);
    while (child.step_fd >= 0) drain(pid, child.step_fd);
    while (child.message_fd >= 0) drain(pid, child.message_fd);
  }

  void drain(pid_t pid, int fd) {
    Child& child = children_.at(pid);
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) return;
    if (n <= 0) {
      ::close(fd);
      (fd == child.step_fd ? child.step_fd : child.message_fd) = -1;
      return;
    }
    const std::string_view data(chunk, static_cast<size_t>(n));
    if (fd == child.message_fd) {
      documents_[child.document].message.append(data);
      return;
    }
    child.pending_steps.append(data);
    size_t end;
    while ((end = child.pending_steps.find('\n')) != std::string::npos) {
      const std::string line = child.pending_steps.substr(0, end);
      child.pending_steps.erase(0, end + 1);
      if (line.starts_with("P ")) documents_[child.document].percent = std::atoi(line.c_str() + 2);
    }
  }

  // Without an exit descriptor a process counts as ended once both its pipes have closed, and
  // the wait for it may block for as long as its exit takes.
  void reap_finished() {
    for (auto it = children_.begin(); it != children_.end();) {
      Child& child = it->second;
      const bool pipes_closed = child.step_fd < 0 && child.message_fd < 0;
      if (!(child.exit_fd >= 0 ? child.ended : pipes_closed)) {
        ++it;
        continue;
      }
      drain_to_end(it->first);
      int status = 0;
      while (::waitpid(it->first, &status, 0) < 0 && errno == EINTR) {
      }
      if (child.exit_fd >= 0) ::close(child.exit_fd);
      record(documents_[child.document], status);
      it = children_.erase(it);
    }
  }

  static void record(Document& d, int status) {
    if (WIFEXITED(status)) {
      d.code = WEXITSTATUS(status);
    } else {
      d.code = JQRT_ABORTED;
      d.message += "jqr18t: the conversion of " + quoted_path(d.input, false) +
                   " was ended by signal " + std::to_string(WTERMSIG(status)) + "\n";
    }
    if (d.code == 0 || d.code == JQRT_CONVERTED_WARNINGS) d.percent = 100;
  }

  double overall() const {
    double total = 0, done = 0;
    for (const Document& d : documents_) {
      const double weight = static_cast<double>(d.size) + 1;  // empty files count too
      total += weight;
      done += weight * (d.code ? 100 : d.percent) / 100.0;
    }
    return total > 0 ? done / total : 1.0;
  }

  std::string status() const {
    size_t finished = 0;
    for (const Document& d : documents_) finished += d.code ? 1 : 0;
    std::string text = std::to_string(finished) + "/" + std::to_string(documents_.size());
    return interrupted() ? text + " cancelling" : text;
  }

  const BatchRequest& request_;
  std::vector<Document>& documents_;
  std::string program_;
  std::map<pid_t, Child> children_;
  size_t next_ = 0;
  bool forwarded_ = false;
};

std::string first_line(std::string text) {
  if (text.starts_with("jqr18t: ")) text.erase(0, 8);
  const size_t end = text.find('\n');
  return end == std::string::npos ? text : text.substr(0, end);
}

int summarise(const BatchRequest& request, const std::vector<Document>& documents) {
  size_t clean = 0, warned = 0, failed = 0, skipped = 0;
  std::optional<int> first_failure;
  for (const Document& d : documents) {
    if (!d.code) {
      ++skipped;
    } else if (*d.code == 0) {
      ++clean;
    } else if (*d.code == JQRT_CONVERTED_WARNINGS) {
      ++warned;
    } else {
      ++failed;
      if (!first_failure) first_failure = *d.code;
    }
  }
  if (!request.quiet || failed > 0) {
    std::fprintf(stderr, "jqr18t: %zu documents: %zu converted, %zu with warnings, %zu failed",
                 documents.size(), clean, warned, failed);
    if (skipped > 0) std::fprintf(stderr, ", %zu not started (cancelled)", skipped);
    std::fprintf(stderr, "\n");
  }
  for (const Document& d : documents) {
    if (!d.code || *d.code == 0 || *d.code == JQRT_CONVERTED_WARNINGS) continue;
    std::fprintf(stderr, "  %s: %s (%d)\n", d.input.c_str(), first_line(d.message).c_str(),
                 *d.code);
  }
  if (interrupted()) return JQRT_ABORTED;
  if (first_failure) return *first_failure;
  return warned > 0 ? JQRT_CONVERTED_WARNINGS : JQRT_OK;
}

// Output names must not collide: two inputs of one name in different folders would overwrite
// each other in the output directory.
bool plan(const BatchRequest& request, std::vector<Document>& documents) {
  std::string directory = request.output_dir;
  while (directory.size() > 1 && directory.ends_with('/')) directory.pop_back();
  std::set<std::string> names;
  for (const std::string& input : request.files) {
    if (input == "-") {
      std::fprintf(stderr, "jqr18t: batch converts files, not standard input; use convert\n");
      return false;
    }
    Document d;
    d.input = input;
    d.output = directory + "/" + base_name(with_extension(input, ".dif"));
    if (!names.insert(d.output).second) {
      std::fprintf(stderr,
                   "jqr18t: two inputs would both be converted to %s; convert them in "
                   "separate batches\n",
                   quoted_path(d.output, true).c_str());
      return false;
    }
    struct stat info;
    if (::stat(input.c_str(), &info) == 0) d.size = static_cast<uint64_t>(info.st_size);
    documents.push_back(std::move(d));
  }
  return true;
}

}  // namespace

int run_batch(const BatchRequest& request) {
  std::vector<Document> documents;
  if (!plan(request, documents)) return kUsageError;
  if (::mkdir(request.output_dir.c_str(), 0777) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "jqr18t: cannot create output directory %s: %s\n",
                 quoted_path(request.output_dir, true).c_str(), error_text(errno).c_str());
    return JQRT_CANNOT_CREATE;
  }
  handle_interrupts();
  std::optional<ProgressBar> bar;
  uint64_t total = 0;
  for (const Document& d : documents) total += d.size;
  if (request.progress_bar && !request.quiet) bar.emplace(STDERR_FILENO, "batch", total);
  Pool pool(request, documents);
  pool.run(bar ? &*bar : nullptr);
  if (bar) bar->finish();
  return summarise(request, documents);
}

}  // namespace jqr::cli
