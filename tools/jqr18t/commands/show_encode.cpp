// show renders a file in the notation or as a preview; encode turns the notation into bytes.
#include "commands/show_encode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "commands/convert.h"
#include "common/files.h"
#include "common/interrupts.h"
#include "common/messages.h"
#include "jqr18t.h"
#include "view/dif_reader.h"
#include "view/html_page.h"
#include "view/page_model.h"
#include "view/preview.h"

namespace jqr::cli {
namespace {

bool use_colour(ColourChoice choice) {
  if (choice != ColourChoice::automatic) return choice == ColourChoice::always;
  const char* no_colour = std::getenv("NO_COLOR");
  return ::isatty(STDOUT_FILENO) == 1 && (no_colour == nullptr || no_colour[0] == '\0');
}

void report(const std::string& text) {
  std::fprintf(stderr, "jqr18t: %s\n", text.c_str());
}

// Reads the file named by a request; prints the failure and returns its code.
int read_file(const std::string& path, std::string& bytes) {
  ReadResult read = read_whole(path);
  if (read.ok) {
    bytes = std::move(read.bytes);
    return 0;
  }
  const std::string what = read.open_failed ? "cannot open " : "cannot read ";
  report(what + quoted_path(path, false) + ": " + error_text(read.error));
  return read.open_failed ? JQRT_CANNOT_OPEN : JQRT_READ_ERROR;
}

int cancelled_output(const std::string& path) {
  report("writing " + quoted_path(path, true) + " cancelled; nothing was left there");
  return JQRT_ABORTED;
}

// Delivers the bytes as every output is delivered.  A file that is written under a private
// name is dropped at Ctrl-C or SIGTERM; standard output keeps the shell's way with signals.
int write_output(const std::string& path, const std::string& bytes) {
  if (path != "-") handle_interrupts();
  OutputFile out;
  if (const auto error = out.open(path)) {
    if (error->error == EINTR && interrupted()) return cancelled_output(path);
    const char* what = out.delivery() == Delivery::stream ? "cannot open " : "cannot create ";
    report(what + quoted_path(path, true) + ": " + error_text(error->error));
    return JQRT_CANNOT_CREATE;
  }
  std::optional<FileError> error;
  if (!write_all(out.fd(), bytes)) error = FileError{errno, path};
  if (!error) error = out.commit();
  if (!error) return 0;
  if (error->error == EINTR && interrupted()) return cancelled_output(path);
  report("cannot write " + quoted_path(path, true) + ": " + error_text(error->error));
  return JQRT_WRITE_ERROR;
}

// A copy of what was read, for the filter, which opens regular files only.
int write_private_copy(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  const bool written = fd >= 0 && write_all(fd, bytes);
  const int error = errno;
  if (fd >= 0) ::close(fd);
  if (written) return 0;
  report("cannot copy the input into the private directory " +
         quoted_path(parent_directory(path), true) + ": " + error_text(error));
  return JQRT_WRITE_ERROR;
}

bool regular_file(const std::string& path) {
  struct stat info;
  return path != "-" && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The preview of an intermediate file is the preview of what the filter makes of it.  Anything
// but a regular file has been read to its end already: the filter converts what was read.
int convert_for_preview(const std::string& file, int step_fd, std::string& bytes) {
  WorkDir work;
  if (const auto error = work.create()) {
    report("cannot create a private directory in " + quoted_path(error->path, true) + ": " +
           error_text(error->error));
    return JQRT_CANNOT_CREATE;
  }
  ConvertRequest request;
  request.input = file;
  if (!regular_file(file)) {
    request.input = work.file("input.int");
    if (const int code = write_private_copy(request.input, bytes); code != 0) return code;
  }
  request.output = work.file("preview.dif");
  request.quiet = true;
  request.step_fd = step_fd;
  std::string message;
  const int16_t code = run_convert(request, &message);
  if (code == JQRT_CONVERTED_WARNINGS) {
    report("the preview of " + quoted_path(file, false) +
           " shows a conversion with warnings: input was dropped");
  } else if (code == JQRT_ABORTED && interrupted()) {
    report("the preview of " + quoted_path(file, false) + " was cancelled; nothing was written");
    return code;
  } else if (code != JQRT_OK) {
    report(message);
    return code;
  }
  const int read = read_file(request.output, bytes);
  return read != 0 ? read : code;
}

std::string web_page(const ShowRequest& request, std::string_view dif) {
  const std::vector<DifEvent> events = read_dif(dif);
  const PageModel model = lay_out_pages(events);
  size_t faults = 0;
  for (const Note& note : model.faults) faults += static_cast<size_t>(note.count);
  if (faults > 0) {
    report(quoted_path(request.file, false) + " has " + std::to_string(faults) +
           (faults == 1 ? " place" : " places") +
           " that could not be read as Navy DIF; the page marks and lists them");
  }
  const std::string title = request.file == "-" ? "standard input" : base_name(request.file);
  return render_html(model, HtmlOptions{.title = title, .marks = request.marks});
}

}  // namespace

int run_show(const ShowRequest& request) {
  std::string bytes;
  if (const int code = read_file(request.file, bytes); code != 0) return code;
  const View view = request.view.value_or(detect_view(bytes));
  const bool colour = use_colour(request.colour);
  const bool rendered = request.preview || request.html;
  int converted = 0;  // 12 when the preview shows a conversion with warnings
  if (rendered && view != View::dif) {
    converted = convert_for_preview(request.file, request.step_fd, bytes);
    if (converted != 0 && converted != JQRT_CONVERTED_WARNINGS) return converted;
  }
  std::string text;
  if (request.html) {
    text = web_page(request, bytes);
  } else if (request.preview) {
    text = render_preview(bytes, colour);
  } else {
    text = render_notation(bytes, view, colour);
  }
  const int written = write_output(request.output, text);
  return written != 0 ? written : converted;
}

std::string default_encode_output(const std::string& file) {
  return file == "-" ? "-" : with_extension(file, ".int");
}

int run_encode(const EncodeRequest& request) {
  std::string text;
  if (const int code = read_file(request.file, text); code != 0) return code;
  const Encoded encoded = parse_notation(text);
  if (!encoded.ok) {
    const std::string where = request.file == "-" ? "<stdin>" : request.file;
    std::fprintf(stderr, "jqr18t: %s:%zu:%zu: %s\n", where.c_str(), encoded.error.line,
                 encoded.error.column, encoded.error.message.c_str());
    return kNotationError;
  }
  const std::string output =
      request.output.empty() ? default_encode_output(request.file) : request.output;
  if (output != "-" && request.file != "-" &&
      absolute_path(output) == absolute_path(request.file)) {
    report("the output " + quoted_path(output, true) + " is the input file; name another output");
    return kUsageError;
  }
  return write_output(output, encoded.bytes);
}

}  // namespace jqr::cli
