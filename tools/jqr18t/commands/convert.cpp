// The convert command: the input linked into a private directory beside the output, the filter
// given every path whole and absolute on a conversion object of its own, and the output
// delivered to its path (renamed into place, or written to a stream or over a file) only when
// the filter converted the document.
#include "commands/convert.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <utility>

#include "commands/hand_over.h"
#include "commands/malformed_escape.h"
#include "commands/stop_on_interrupt.h"
#include "common/delivery.h"
#include "common/file_io.h"
#include "common/messages.h"
#include "common/names.h"
#include "common/paths.h"
#include "common/progress.h"
#include "jqr18t.h"
#include "notation/input_kind.h"

namespace jqr::cli {
namespace {

constexpr char kPrivateInput[] = "JQR99INT.TMP";
constexpr char kPrivateList[] = "EXCEPT.LST";

struct Run {
  explicit Run(const ConvertRequest& r) : request(r) {}

  const ConvertRequest& request;
  ResultContext context;
  std::string override_message;  // a failure of the program's own, told in its own words
  WorkDir spool;  // an input that cannot be linked (standard input, a pipe) is copied in here
  // The output's private file and its private folder, where the filter reads the input through
  // a link and puts its spill files: inside the output's directory, so that the output is
  // renamed into place and the input's folder is never written; under TMPDIR for an output
  // that is a stream or is written over in place.
  OutputFile output;
  std::string intermediate;  // the file the filter reads, absolute
  uint64_t input_size = 0;
  bool linked = false;  // the filter reads the user's input itself, through a link
  // --hand-over: the input, a regular file, goes once its output is in place; the file it was
  // when it was opened, not one put in its place meanwhile.
  std::optional<ConvertedFile> handed_over;
};

int16_t fail(Run& run, int16_t code, int error) {
  run.context.error = error;
  return code;
}

int16_t fail_private(Run& run, int16_t code, const std::string& what, const std::string& where,
                     int error) {
  run.override_message =
      what + " in the private directory " + quoted_path(where, true) + ": " + error_text(error);
  return code;
}

int16_t fail_work_dir(Run& run, const FileError& error) {
  run.override_message = private_folder_failure(error.path, error.error);
  return JQRT_CANNOT_CREATE;
}

int16_t fail_copy(Run& run, int error) {
  fail_private(run, JQRT_WRITE_ERROR, "cannot copy the input", run.spool.path(), error);
  run.override_message += " (point TMPDIR elsewhere)";
  return JQRT_WRITE_ERROR;
}

void close_input(int fd) {
  if (fd != STDIN_FILENO) ::close(fd);
}

// Opens the user's input for reading; a directory is refused as the filter refuses it.  The
// filter opens regular files only, so anything else is copied; so is standard input.
int16_t open_input(Run& run, int& fd) {
  if (run.request.input == "-") {
    fd = STDIN_FILENO;
    return JQRT_OK;
  }
  fd = open_for_copy(run.request.input);
  if (fd < 0) return fail(run, JQRT_CANNOT_OPEN, errno);
  struct stat info;
  const bool known = ::fstat(fd, &info) == 0;
  if (known && S_ISDIR(info.st_mode)) {
    ::close(fd);
    return fail(run, JQRT_CANNOT_OPEN, EISDIR);
  }
  const bool regular = known && S_ISREG(info.st_mode);
  run.input_size = regular ? static_cast<uint64_t>(info.st_size) : 0;
  if (regular && run.request.hand_over) run.handed_over = ConvertedFile::of(info);
  run.linked = regular;
  return JQRT_OK;
}

std::string input_label(const ConvertRequest& request) {
  return request.input == "-" ? "stdin" : base_name(request.input);
}

// The copy lives under TMPDIR, where the filter reads it and puts its spill files beside it.
// An input may never end: the copy stops at Ctrl-C, and a terminal shows how far it has got.
int16_t copy_input(Run& run, int from) {
  if (const auto error = run.spool.create()) return fail_work_dir(run, *error);
  run.intermediate = run.spool.file(kPrivateInput);
  const int to = ::open(run.intermediate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (to < 0) return fail_copy(run, errno);
  std::optional<ProgressBar> bar;
  if (run.request.progress_bar && !run.request.quiet) {
    bar.emplace(STDERR_FILENO, input_label(run.request), 0);
  }
  const auto failure = copy_stream(from, to, [&](uint64_t copied) {
    if (bar) bar->show_copied(copied);
  });
  if (bar) bar->finish();
  struct stat info;
  if (!failure && ::fstat(to, &info) == 0) run.input_size = static_cast<uint64_t>(info.st_size);
  ::close(to);
  if (!failure) return JQRT_OK;
  if (failure->error == EINTR && interrupted()) return JQRT_ABORTED;
  if (failure->reading) return fail(run, JQRT_READ_ERROR, failure->error);
  return fail_copy(run, failure->error);
}

// The input as the filter is to read it: still to be linked, or copied now.
int16_t take_input(Run& run) {
  int fd = -1;
  if (const int16_t code = open_input(run, fd); code != JQRT_OK) return code;
  const int16_t code = run.linked ? JQRT_OK : copy_input(run, fd);
  close_input(fd);
  return code;
}

// A link in the private directory hands the filter the input itself; the filter always keeps
// it, whatever the run comes to.
int16_t link_input(Run& run) {
  run.intermediate = run.output.folder() + "/" + kPrivateInput;
  if (!link_file(run.request.input, run.intermediate)) {
    return fail_private(run, JQRT_CANNOT_OPEN, "cannot link the input", run.output.folder(), errno);
  }
  return JQRT_OK;
}

// The private directory and the output's private name in it: beside the file the output
// replaces (a directory that cannot be made there is an output that cannot be created there),
// under TMPDIR for the others.  A stream is opened now, as the shell opens it before the
// command runs.
int16_t prepare_output(Run& run) {
  const std::optional<OutputFailure> failure = run.output.open_staged(run.request.output);
  run.context.delivery = run.output.delivery();
  run.context.lost_folder = run.output.destination().lost_folder;
  if (!failure) return JQRT_OK;
  if (!failure->temporary_folder.empty()) {
    return fail_work_dir(run, FileError{failure->error, failure->temporary_folder});
  }
  // Ctrl-C while a FIFO waited for its reader.
  if (failure->error == EINTR && interrupted()) return JQRT_ABORTED;
  run.context.folder_refused = failure->folder_refused;
  return fail(run, JQRT_CANNOT_CREATE, failure->error);
}

}  // namespace

namespace {

// "/PE=" and the list path, absolute.  A path ending in '/' names a directory, where the
// filter lists into its default file.  The filter takes a path ending in '\\' for a directory
// too: a link in the private directory stands for such a file.
int16_t list_option(Run& run, const std::string& path, std::string& option) {
  const bool directory = path.ends_with('/');
  run.context.list = directory ? path + kDefaultList : path;
  const std::optional<std::string> absolute = absolute_path(path);
  if (!absolute) {
    run.context.lost_folder = true;
    return fail(run, JQRT_LIST_CANNOT_OPEN, errno);
  }
  if (!absolute->ends_with('\\')) {
    option = "/PE=" + *absolute;
    return JQRT_OK;
  }
  const std::string link = run.output.folder() + "/" + kPrivateList;
  if (::symlink(absolute->c_str(), link.c_str()) != 0) {
    return fail_private(run, JQRT_LIST_CANNOT_OPEN, "cannot link the exception list",
                        run.output.folder(), errno);
  }
  option = "/PE=" + link;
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

// Puts the filter's output in place, or sends it to its stream.
int16_t deliver(Run& run) {
  if (const auto error = run.output.commit(run.request.sync)) {
    if (error->error == EINTR && interrupted()) return JQRT_ABORTED;
    run.context.placed = run.output.placed();
    return fail(run, JQRT_WRITE_ERROR, error->error);
  }
  return JQRT_OK;
}

// Where the filter reports a failure with a file by code alone, find out what is wrong: a
// write that failed on a full disk says so.
void explain(Run& run, int16_t code) {
  if (run.context.error != 0) return;
  if (code == JQRT_LIST_CANNOT_OPEN) run.context.error = diagnose_create(run.context.list);
  if (code == JQRT_WRITE_ERROR || (code == JQRT_ABORTED && !interrupted())) {
    run.context.error = diagnose_write(run.output.folder());
  }
}

}  // namespace

namespace {

int16_t report_progress(void* conversion, int16_t percent) {
  stop_if_interrupted(static_cast<JqrtConversion*>(conversion));
  return progress_callback(percent);
}

int16_t convert_with(Run& run, JqrtConversion* conversion, const std::string& option) {
  // The list names the output by its own name, not the private one it is written under.
  const std::string listed = listed_output_name(run.request.output);
  const JqrtRequest call{
      .intermediate_path = run.intermediate.c_str(),
      .output_path = run.output.private_path().c_str(),
      .version_text = run.request.version_text.c_str(),
      .extra_options = option.c_str(),
      .progress = report_progress,
      .progress_data = conversion,
      .flags = JQRT_KEEP_INTERMEDIATE,
      .listed_output_path = listed.c_str(),
  };
  return jqrt_convert(conversion, &call);
}

int16_t run_filter(Run& run) {
  std::string option;
  if (const int16_t code = extra_option(run, option); code != JQRT_OK) return code;
  JqrtConversion* conversion = jqrt_create();
  if (conversion == nullptr) return JQRT_OUT_OF_MEMORY;
  std::optional<ProgressBar> bar;
  if (run.request.progress_bar && !run.request.quiet) {
    bar.emplace(STDERR_FILENO, input_label(run.request), run.input_size);
  }
  set_progress_sink({.bar = bar ? &*bar : nullptr, .step_fd = run.request.step_fd});
  int16_t code;
  {
    const StopOnInterrupt stopping(conversion);
    code = convert_with(run, conversion, option);
  }
  // The link, or the copy, the filter read: the user's input may have moved on since.
  if (code == JQRT_MALFORMED_ESCAPE)
    locate_malformed_escape(conversion, run.intermediate, run.context);
  jqrt_free(conversion);
  set_progress_sink({});
  if (bar) bar->finish();
  explain(run, code);
  return code;
}

int16_t prepare(Run& run) {
  if (const int16_t code = take_input(run); code != JQRT_OK) return code;
  // A copied input's bytes are there to be looked at only now.
  if (!run.linked) {
    const std::string shown = run.request.input == "-" ? std::string("standard input")
                                                       : quoted_path(run.request.input, false);
    if (auto wrong = wrong_kind_of_copy(run.intermediate, shown)) {
      run.override_message = std::move(*wrong);
      return kUsageError;
    }
  }
  if (const int16_t code = prepare_output(run); code != JQRT_OK) return code;
  return run.linked ? link_input(run) : JQRT_OK;
}

// A handed-over input goes once its output is in place; one that stays is told of, as the
// user asked for it to go.
void drop_input(const Run& run) {
  if (const auto kept = hand_over(run.request.input, run.handed_over, run.output.delivery())) {
    std::fprintf(stderr, "jqr18t: %s was not deleted (--hand-over): %s\n",
                 quoted_path(run.request.input, false).c_str(), kept->c_str());
  }
}

int16_t convert_in_private(Run& run) {
  if (const int16_t code = prepare(run); code != JQRT_OK) return code;
  if (interrupted()) return JQRT_ABORTED;
  // A person who pressed Ctrl-C gets nothing, warnings or not, and no failure of the run's.
  const auto code = static_cast<int16_t>(outcome_of_run(run_filter(run)));
  if (converted(code)) {
    if (const int16_t delivered = deliver(run); delivered != JQRT_OK) return delivered;
    if (run.request.hand_over) drop_input(run);
  }
  return code;
}

}  // namespace

namespace {

// The exception list the run would append to, as the user named it; none when it lists nothing.
std::optional<std::string> list_named(const ConvertRequest& r) {
  std::optional<std::string> path;
  if (!r.raw_option.empty()) {
    path = raw_list_path(r.raw_option);
  } else if (r.list_tokens) {
    path = r.list_path.value_or(kDefaultList);
  }
  if (path && path->ends_with('/')) *path += kDefaultList;
  return path;
}

// A list appended to the input would change the document being read; one that is the output
// would be replaced by it, the entries lost.
std::optional<std::string> list_in_the_way(const ConvertRequest& r) {
  const std::optional<std::string> list = list_named(r);
  if (!list || list->empty()) return std::nullopt;
  const char* what = same_file(*list, r.input)    ? "is the input file"
                     : same_file(*list, r.output) ? "is the output"
                                                  : nullptr;
  if (what == nullptr) return std::nullopt;
  return "the exception list " + quoted_path(*list, true) + " " + what + "; name another list";
}

// The line of a run that did not convert: to the caller that asked for it, else to the user.
int16_t tell(int16_t code, const std::string& text, std::string* message) {
  if (message != nullptr) {
    *message = text;
  } else {
    std::fprintf(stderr, "jqr18t: %s\n", text.c_str());
  }
  return code;
}

}  // namespace

int16_t run_convert(const ConvertRequest& request, std::string* message) {
  ConvertRequest r = request;
  if (r.output.empty()) r.output = default_output_for(r.input);
  if (same_file(r.input, r.output) || (r.output == "-" && standard_output_is(r.input))) {
    return tell(kUsageError, output_is_input_message(r.output, r.input), message);
  }
  if (const auto wrong = wrong_kind_of_input(r.input)) return tell(kUsageError, *wrong, message);
  if (const auto list = list_in_the_way(r)) return tell(kUsageError, *list, message);
  handle_interrupts();
  Run run{r};
  run.context.input = r.input;
  run.context.output = r.output;
  const int16_t code = convert_in_private(run);
  run.context.cancelled = interrupted();
  if (code == JQRT_OK) return code;
  return tell(
      code,
      run.override_message.empty() ? describe_result(code, run.context) : run.override_message,
      message);
}

}  // namespace jqr::cli
