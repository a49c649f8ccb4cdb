// The convert command: a private copy of the input in a private directory, the filter run on
// it, and the output renamed into place only when the filter converted the document.
#include "convert.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "files.h"
#include "jqr18t.h"
#include "messages.h"
#include "progress.h"

namespace jqr::cli {
namespace {

constexpr size_t kLongestOptionPath = 75;  // "/PE=" and the path within the filter's 79
constexpr size_t kLongestOutputPath = 79;
constexpr char kPrivateInput[] = "JQR99INT.TMP";
constexpr char kPrivateOutput[] = "out.dif";
constexpr char kPrivateList[] = "EXCEPT.LST";
constexpr char kDefaultList[] = "EXCEPT.LST";

struct Run {
  explicit Run(const ConvertRequest& r) : request(r) {}

  const ConvertRequest& request;
  ResultContext context;
  std::string override_message;  // a failure of the program's own, told in its own words
  WorkDir work;
  PendingFile pending;
  std::string intermediate;  // the path the filter reads
  std::string output_name;   // the filter's output, in the private directory
  uint64_t input_size = 0;
};

int16_t fail(Run& run, int16_t code, int error) {
  run.context.error = error;
  return code;
}

int16_t fail_private(Run& run, int16_t code, const std::string& what, int error) {
  run.override_message = what + " in the private directory " + quoted_path(run.work.path(), true) +
                         ": " + error_text(error);
  return code;
}

int16_t fail_copy(Run& run, int error) {
  fail_private(run, JQRT_WRITE_ERROR, "cannot copy the input", error);
  run.override_message += " (point TMPDIR elsewhere, or convert with --hand-over)";
  return JQRT_WRITE_ERROR;
}

// Opens the user's input for reading; a directory is refused as the filter refuses it.
int16_t open_input(Run& run, int& fd) {
  if (run.request.input == "-") {
    fd = STDIN_FILENO;
    return JQRT_OK;
  }
  fd = ::open(run.request.input.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(run, JQRT_CANNOT_OPEN, errno);
  struct stat info;
  if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    ::close(fd);
    return fail(run, JQRT_CANNOT_OPEN, EISDIR);
  }
  run.input_size = S_ISREG(info.st_mode) ? static_cast<uint64_t>(info.st_size) : 0;
  return JQRT_OK;
}

// The filter deletes the file it reads; a link to the input hands it the input itself.
int16_t link_input(Run& run) {
  int fd = -1;
  if (const int16_t code = open_input(run, fd); code != JQRT_OK) return code;
  ::close(fd);
  if (::symlink(absolute_path(run.request.input).c_str(), run.intermediate.c_str()) != 0) {
    return fail_private(run, JQRT_CANNOT_OPEN, "cannot link the input", errno);
  }
  return JQRT_OK;
}

int16_t copy_input(Run& run) {
  int from = -1;
  if (const int16_t code = open_input(run, from); code != JQRT_OK) return code;
  const int to = ::open(run.intermediate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (to < 0) {
    const int error = errno;
    if (from != STDIN_FILENO) ::close(from);
    return fail_copy(run, error);
  }
  const auto failure = copy_stream(from, to, interrupted);
  if (from != STDIN_FILENO) ::close(from);
  struct stat info;
  if (!failure && ::fstat(to, &info) == 0) run.input_size = static_cast<uint64_t>(info.st_size);
  ::close(to);
  if (!failure) return JQRT_OK;
  if (failure->error == EINTR && interrupted()) return JQRT_ABORTED;
  if (failure->reading) return fail(run, JQRT_READ_ERROR, failure->error);
  return fail_copy(run, failure->error);
}

}  // namespace

std::optional<std::string> raw_list_path(const std::string& option) {
  std::string head = option.substr(0, 4);
  for (char& c : head) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  if (head == "/PE=") return option.substr(4);
  if (head.starts_with("/PE")) return std::string(kDefaultList);
  return std::nullopt;
}

namespace {

// "/PE=" and the list path made absolute, since the filter runs in the private directory.  A
// path the filter cannot hold is reached through a link there.  A path ending in '/' names a
// directory, where the filter lists into its default file; the link then stands for the
// directory and keeps the '/'.
int16_t list_option(Run& run, const std::string& path, std::string& option) {
  const bool directory = path.ends_with('/');
  run.context.list = directory ? path + kDefaultList : path;
  const std::string absolute = absolute_path(path);
  if (absolute.size() <= kLongestOptionPath && !absolute.ends_with('\\')) {
    option = "/PE=" + absolute;
    return JQRT_OK;
  }
  const std::string link = run.work.file(kPrivateList);
  if (::symlink(absolute.c_str(), link.c_str()) != 0) {
    return fail_private(run, JQRT_LIST_CANNOT_OPEN, "cannot link the exception list", errno);
  }
  option = "/PE=" + link + (directory ? "/" : "");
  return JQRT_OK;
}

// The one option text the filter takes besides its own.
int16_t extra_option(Run& run, std::string& option) {
  const ConvertRequest& r = run.request;
  if (!r.raw_option.empty()) {
    const auto list = raw_list_path(r.raw_option);
    option = r.raw_option;
    // An empty path is the user's to get wrong: the filter refuses it with its own code.
    if (!list || list->empty()) return JQRT_OK;
    return list_option(run, *list, option);
  }
  if (r.mark_tokens) {
    option = "/PC";
    return JQRT_OK;
  }
  if (r.list_tokens) return list_option(run, r.list_path.value_or(kDefaultList), option);
  return JQRT_OK;
}

// Moves the filter's output to its destination.
int16_t deliver(Run& run) {
  const int from = ::open(run.work.file(run.output_name).c_str(), O_RDONLY | O_CLOEXEC);
  if (from < 0) return fail(run, JQRT_WRITE_ERROR, errno);
  const bool to_stdout = run.request.output == "-";
  const auto failure = copy_stream(from, to_stdout ? STDOUT_FILENO : run.pending.fd());
  ::close(from);
  if (failure) return fail(run, JQRT_WRITE_ERROR, failure->error);
  if (to_stdout) return JQRT_OK;
  if (const auto error = run.pending.commit(run.request.sync))
    return fail(run, JQRT_WRITE_ERROR, error->error);
  return JQRT_OK;
}

// Where the filter reports a failure with a file by code alone, find out what is wrong.
void explain(Run& run, int16_t code) {
  if (run.context.error != 0) return;
  if (code == JQRT_LIST_CANNOT_OPEN) run.context.error = diagnose_create(run.context.list);
}

}  // namespace

std::string listed_output_name(const std::string& output) {
  const std::string name = base_name(output);
  const bool fits = output != "-" && !name.empty() && name.size() <= kLongestOutputPath;
  const bool clashes = name == kPrivateInput || name == kPrivateList;
  return fits && !clashes ? name : kPrivateOutput;
}

namespace {

int16_t run_filter(Run& run) {
  std::string option;
  if (const int16_t code = extra_option(run, option); code != JQRT_OK) return code;
  std::optional<ProgressBar> bar;
  if (run.request.progress_bar && !run.request.quiet) {
    const std::string label = run.request.input == "-" ? "stdin" : base_name(run.request.input);
    bar.emplace(STDERR_FILENO, label, run.input_size);
  }
  set_progress_sink({.bar = bar ? &*bar : nullptr, .step_fd = run.request.step_fd});
  // The filter runs in the private directory under the output's own name, which is the name
  // it writes into an exception list.
  const int home = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool moved = home >= 0 && ::chdir(run.work.path().c_str()) == 0;
  const std::string output = moved ? run.output_name : run.work.file(run.output_name);
  const int16_t code = JQRT(run.intermediate.c_str(), output.c_str(),
                            run.request.version_text.c_str(), option.c_str(), progress_callback);
  if (moved && ::fchdir(home) != 0) std::perror("jqr18t: cannot return to the current directory");
  if (home >= 0) ::close(home);
  set_progress_sink({});
  if (bar) bar->finish();
  explain(run, code);
  return code;
}

int16_t convert_in_private(Run& run) {
  if (const auto error = run.work.create()) {
    run.override_message = "cannot create a private directory in " +
                           quoted_path(error->path, true) + ": " + error_text(error->error);
    return JQRT_CANNOT_CREATE;
  }
  run.intermediate = run.work.file(kPrivateInput);
  run.output_name = listed_output_name(run.request.output);
  const bool hand_over = run.request.hand_over && run.request.input != "-";
  int16_t code = hand_over ? link_input(run) : copy_input(run);
  if (code != JQRT_OK) return code;
  if (run.request.output != "-") {
    if (const auto error = run.pending.create(run.request.output)) {
      return fail(run, JQRT_CANNOT_CREATE, error->error);
    }
  }
  if (interrupted()) return JQRT_ABORTED;
  code = run_filter(run);
  // The filter deleted the link after a completed run; the input it stood for goes with it,
  // but not before the output is safe at its destination.
  struct stat info;
  const bool handed_over =
      hand_over && completed(code) && ::lstat(run.intermediate.c_str(), &info) != 0;
  if (interrupted() && completed(code)) {
    code = JQRT_ABORTED;  // a person who pressed Ctrl-C gets nothing, warnings or not
  } else if (converted(code)) {
    if (const int16_t delivered = deliver(run); delivered != JQRT_OK) return delivered;
  }
  if (handed_over) ::unlink(run.request.input.c_str());
  return code;
}

bool same_file(const std::string& a, const std::string& b) {
  if (a == "-" || b == "-") return false;
  if (absolute_path(a) == absolute_path(b)) return true;
  struct stat first, second;
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace

std::string default_output_for(const std::string& input) {
  return input == "-" ? "-" : with_extension(input, ".dif");
}

int16_t run_convert(const ConvertRequest& request, std::string* message) {
  ConvertRequest r = request;
  if (r.output.empty()) r.output = default_output_for(r.input);
  if (same_file(r.input, r.output)) {
    std::fprintf(stderr, "jqr18t: the output %s is the input file; name another output\n",
                 quoted_path(r.output, true).c_str());
    return kUsageError;
  }
  handle_interrupts();
  Run run{r};
  run.context.input = r.input;
  run.context.output = r.output;
  const int16_t code = convert_in_private(run);
  run.context.cancelled = interrupted();
  if (code == JQRT_OK) return code;
  const std::string text =
      run.override_message.empty() ? describe_result(code, run.context) : run.override_message;
  if (message != nullptr) {
    *message = text;
  } else {
    std::fprintf(stderr, "jqr18t: %s\n", text.c_str());
  }
  return code;
}

}  // namespace jqr::cli
