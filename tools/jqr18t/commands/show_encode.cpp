// show renders a file in the notation or as a preview; encode turns the notation into bytes.
// Both read their input a piece at a time and write their output as it is made.
#include "commands/show_encode.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>

#include "commands/convert.h"
#include "common/delivery.h"
#include "common/display_name.h"
#include "common/exit_status.h"
#include "common/file_io.h"
#include "common/input_stream.h"
#include "common/messages.h"
#include "common/names.h"
#include "common/output_stream.h"
#include "common/paths.h"
#include "common/progress.h"
#include "jqr18t.h"
#include "notation/token_names.h"
#include "view/pages.h"
#include "view/paper.h"
#include "view/preview.h"

namespace jqr::cli {
namespace {

constexpr size_t kViewSignature = 5;  // ESC "[1$K" opens a Navy DIF document

bool use_colour(ColourChoice choice) {
  if (choice != ColourChoice::automatic) return choice == ColourChoice::always;
  const char* no_colour = std::getenv("NO_COLOR");
  return ::isatty(STDOUT_FILENO) == 1 && (no_colour == nullptr || no_colour[0] == '\0');
}

void report(const std::string& text) {
  std::fprintf(stderr, "jqr18t: %s\n", text.c_str());
}

int report_cancel(const std::string& output) {
  report("cancelled; nothing was left at " + quoted_path(output, true));
  return JQRT_ABORTED;
}

// An output is put where its links lead: never over its input, however either is spelled.
// Standard output redirected onto the input is refused too: the view would be read back.
bool is_its_input(const std::string& output, const std::string& input) {
  const bool to_standard_output = output.empty() || output == "-";
  if (to_standard_output ? !standard_output_is(input) : !same_place(output, input)) return false;
  report(output_is_input_message(to_standard_output ? "-" : output, input));
  return true;
}

// An opened input and the bytes already read from its start to tell its view.
struct Source {
  std::string path;  // as the user named it
  InputStream stream;
  std::string head;
};

int open_source(const std::string& path, Source& source) {
  source.path = path;
  if (const int error = source.stream.open(path); error != 0) {
    report("cannot open " + quoted_path(path, false) + ": " + error_text(error));
    return JQRT_CANNOT_OPEN;
  }
  std::string piece;
  while (source.head.size() < kViewSignature && source.stream.read(piece)) source.head += piece;
  return 0;
}

// The source continued from a file of the private directory: the converted or spooled
// document, which keeps the user's name in messages.
int reopen(Source& source, const std::string& path) {
  source.head.clear();
  if (const int error = source.stream.open(path); error != 0) {
    report("cannot open " + quoted_path(path, false) + ": " + error_text(error));
    return JQRT_CANNOT_OPEN;
  }
  return 0;
}

// Hands every piece of the source to `feed`, the head first, until the end or until `stop`
// says the output has failed.  Returns the failure to read, reported, or 0.
int pump(Source& source, const std::function<void(std::string_view)>& feed,
         const std::function<bool()>& stop, const std::string& output) {
  if (!source.head.empty()) feed(source.head);
  std::string piece;
  while (!stop() && source.stream.read(piece)) feed(piece);
  if (source.stream.error() == EINTR) return report_cancel(output);
  if (source.stream.error() != 0) {
    report("cannot read " + quoted_path(source.path, false) + ": " +
           error_text(source.stream.error()));
    return JQRT_READ_ERROR;
  }
  return 0;
}

// A FIFO waits for its reader here, or for Ctrl-C.
int open_output(OutputStream& out, const std::string& path) {
  if (const auto error = out.open(path)) {
    if (error->error == EINTR && interrupted()) return report_cancel(path);
    const char* what = out.delivery() == Delivery::stream ? "cannot open " : "cannot create ";
    const char* why = out.folder_refused() ? ": its folder cannot hold a new file: " : ": ";
    report(what + quoted_path(path, true) + why + error_text(error->error));
    return JQRT_CANNOT_CREATE;
  }
  return 0;
}

int commit_output(OutputStream& out, const std::string& path) {
  const auto error = out.commit();
  if (!error) return 0;
  if (error->error == EINTR && interrupted()) return report_cancel(path);
  if (path == "-") {
    report("cannot write standard output: " + error_text(error->error));
  } else {
    report("cannot write " + quoted_path(path, true) + ": " + error_text(error->error));
  }
  return JQRT_WRITE_ERROR;
}

// Runs `write` from the source into the output: opens it, pumps, and puts it in place.
int stream_into(Source& source, const std::string& output,
                const std::function<void(ByteSink&, Source&, OutputStream&, int&)>& write) {
  OutputStream out;
  if (const int code = open_output(out, output); code != 0) return code;
  ByteSink sink([&out](std::string_view bytes) { out.write(bytes); });
  int code = 0;
  write(sink, source, out, code);
  if (code != 0) return code;
  return commit_output(out, output);
}

// Copies the rest of the source into a file of the private directory, so that it can be read
// again or handed to the filter by name.
// `output` is the user's, for the message of a cancel.
int spool(Source& source, const WorkDir& work, const std::string& name, std::string& path,
          const std::string& output) {
  path = work.file(name);
  OutputStream copy;
  if (const int code = open_output(copy, path); code != 0) return code;
  const int code = pump(
      source, [&](std::string_view bytes) { copy.write(bytes); }, [&] { return copy.failed(); },
      output);
  if (code != 0) return code;
  if (const auto error = copy.commit(false)) {
    report("cannot copy the input in the private directory " + quoted_path(work.path(), true) +
           ": " + error_text(error->error) + " (point TMPDIR elsewhere)");
    return JQRT_WRITE_ERROR;
  }
  return 0;
}

int make_work_dir(WorkDir& work) {
  if (const auto error = work.create()) {
    report("cannot create a private directory in " + quoted_path(error->path, true) + ": " +
           error_text(error->error));
    return JQRT_CANNOT_CREATE;
  }
  return 0;
}

// The preview of an intermediate file is the preview of what the filter makes of it: the
// source becomes the converted document, read from the private directory.
int convert_for_preview(Source& source, const WorkDir& work, const std::string& output,
                        int step_fd) {
  ConvertRequest request;
  request.input = source.path;
  if (source.path == "-" || !source.stream.regular()) {
    if (const int code = spool(source, work, "input.int", request.input, output); code != 0)
      return code;
  }
  request.output = work.file("preview.dif");
  request.quiet = true;
  request.step_fd = step_fd;
  std::string message;
  const int16_t code = run_convert(request, &message);
  if (code == JQRT_CONVERTED_WARNINGS) {
    report("the preview of " + quoted_path(source.path, false) +
           " shows a conversion with warnings: input was dropped");
  } else if (code == JQRT_ABORTED && interrupted()) {
    report("the preview of " + quoted_path(source.path, false) +
           " was cancelled; nothing was written");
    return code;
  } else if (code != JQRT_OK) {
    report(message);
    return code;
  }
  if (const int open = reopen(source, request.output); open != 0) return open;
  return code;
}

std::string title_of(const std::string& file) {
  return file == "-" ? "standard input" : base_name(file);
}

// The web page lists the places and the problems in its notes; the PDF only marks the places.
// Either way each is told on a line of its own, and the view is made as well as it can be.
void report_problems(const std::string& file, const PageResult& result, bool pdf) {
  for (const std::string& line :
       problem_lines(quoted_path(file, false), result, pdf ? PageKind::pdf : PageKind::html)) {
    report(line);
  }
}

// The web page or the PDF, written as the pages are laid out.
int write_page(const ShowRequest& request, Source& source, const Paper& paper) {
  const bool pdf = request.pdf;
  std::optional<PdfFonts> fonts;
  if (pdf && !fonts.emplace().problem().empty()) {
    report("cannot make a PDF: " + fonts->problem());
    return kUnavailable;
  }
  return stream_into(source, request.output,
                     [&](ByteSink& sink, Source& from, OutputStream& out, int& code) {
                       PageRequest page{.kind = pdf ? PageKind::pdf : PageKind::html,
                                        .title = title_of(request.file),
                                        .marks = request.marks,
                                        .creator = "jqr18t " JQR18T_VERSION,
                                        .fonts = fonts ? &*fonts : nullptr,
                                        .stop = [&out] { return out.failed(); },
                                        .paper = paper};
                       const PageResult result = write_pages(from.stream, sink, page);
                       if (result.read_error == EINTR) {
                         code = report_cancel(request.output);
                       } else if (result.read_error != 0) {
                         report("cannot read " + quoted_path(from.path, false) + ": " +
                                error_text(result.read_error));
                         code = JQRT_READ_ERROR;
                       } else if (result.changed) {
                         report("cannot make the view of " + quoted_path(request.file, false) +
                                ": it was rewritten while it was read; nothing was written");
                         code = JQRT_READ_ERROR;
                       } else if (!result.pdf_error.empty() && !out.failed()) {
                         report("cannot make the PDF of " + quoted_path(request.file, false) +
                                ": " + result.pdf_error);
                         code = JQRT_WRITE_ERROR;
                       } else if (!out.failed()) {
                         // A failed write stops the reading short: what it would then tell of
                         // the document is not so, and only the write's failure is told.
                         report_problems(request.file, result, pdf);
                       }
                     });
}

int write_preview(const ShowRequest& request, Source& source, bool colour) {
  return stream_into(source, request.output,
                     [&](ByteSink& sink, Source& from, OutputStream& out, int& code) {
                       PreviewWriter writer(sink, colour);
                       DifReader reader([&](const DifEvent& e) { writer.event(e); });
                       code = pump(
                           from, [&](std::string_view bytes) { reader.feed(bytes); },
                           [&] { return out.failed(); }, request.output);
                       if (code != 0) return;
                       reader.finish();
                       writer.finish();
                     });
}

int write_notation(const ShowRequest& request, Source& source, View view, bool colour) {
  return stream_into(source, request.output,
                     [&](ByteSink& sink, Source& from, OutputStream& out, int& code) {
                       NotationRenderer renderer(sink, view, colour);
                       code = pump(
                           from, [&](std::string_view bytes) { renderer.feed(bytes); },
                           [&] { return out.failed(); }, request.output);
                       if (code == 0) renderer.finish();
                     });
}

// What a view draws of a file: a Navy DIF document, or the conversion of an intermediate file.
// A file that ends inside the signature is a Navy DIF document cut off, drawn as far as it
// goes; an empty one named as a Navy DIF file is none (nothing, as check says).
std::optional<View> view_of(const Source& source) {
  const std::string_view signature = "\x1b[1$K";
  const std::string_view head = source.head;
  const bool named_dif = source.path.size() > 4 && source.path.ends_with(".dif");
  if (head.empty()) return named_dif ? std::nullopt : std::optional(View::intermediate);
  const bool cut_signature = head.size() < signature.size() && signature.starts_with(head);
  if (cut_signature && (named_dif || head.size() > 1)) return View::dif;
  return detect_view(head);
}

}  // namespace

int run_show(const ShowRequest& request) {
  handle_interrupts();
  if (is_its_input(request.output, request.file)) return kUsageError;
  Source source;
  if (const int code = open_source(request.file, source); code != 0) return code;
  const bool colour = use_colour(request.colour);
  if (!request.preview && !request.html && !request.pdf) {
    return write_notation(request, source, request.view.value_or(detect_view(source.head)), colour);
  }
  const std::optional<View> view = request.view ? request.view : view_of(source);
  if (!view) {
    report(quoted_path(source.path, false) + ": it is empty, not a Navy DIF document");
    return kNotationError;
  }
  WorkDir work;
  int converted = 0;  // 12 when the preview shows a conversion with warnings
  if (*view != View::dif) {
    if (const int code = make_work_dir(work); code != 0) return code;
    converted = convert_for_preview(source, work, request.output, request.step_fd);
    if (converted != 0 && converted != JQRT_CONVERTED_WARNINGS) return converted;
  }
  int written = 0;
  if (request.preview) {
    written = write_preview(request, source, colour);
  } else {
    if (!source.stream.regular()) {  // read twice: kept in the private directory meanwhile
      if (work.path().empty()) {
        if (const int code = make_work_dir(work); code != 0) return code;
      }
      std::string copy;
      if (const int code = spool(source, work, "input.dif", copy, request.output); code != 0)
        return code;
      if (const int code = reopen(source, copy); code != 0) return code;
    }
    written = write_page(request, source, request.paper);
  }
  return written != 0 ? written : converted;
}

namespace {

// `text` after `lead`, its words wrapped into lines of kListWidth, the lines after the first
// indented as far as the first one's text.
std::string wrapped(const std::string& lead, std::string_view text) {
  constexpr size_t kListWidth = 79;
  std::string out = lead;
  size_t line_start = 0;
  const std::string indent(lead.size(), ' ');
  while (!text.empty()) {
    const size_t space = text.find(' ');
    const std::string_view word = text.substr(0, space);
    const bool first_word = out.size() == line_start + lead.size();
    if (!first_word && out.size() - line_start + 1 + word.size() > kListWidth) {
      out += "\n";
      line_start = out.size();
      out += indent;
    } else if (!first_word) {
      out += ' ';
    }
    out += word;
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// A name the filter does not know is most likely a typing mistake: the document converts, but the
// token is dropped.  Each is told once, at its first place.
// The notation holds no ESC: a file that opens as a Navy DIF document or holds a token is one
// of the two kinds encode writes or reads back, named so, not the notation.
std::string converted_already(const Source& source) {
  const std::string shown = source.path == "-" ? "standard input" : quoted_path(source.path, false);
  if (detect_view(source.head) == View::dif) {
    return " (" + shown +
           " is a Navy DIF document, not the notation: look at it with 'jqr18t show')";
  }
  if (source.head.find("\x1b\x1d") != std::string::npos) {
    return " (" + shown +
           " is an intermediate file, not the notation: look at it with 'jqr18t show', or convert "
           "it with 'jqr18t convert')";
  }
  return {};
}

void warn_of_unknown_tokens(const std::string& where, const NotationParser& parser) {
  for (const UnknownToken& u : parser.unknown_tokens()) {
    const TokenName* near = nearest_token_name(u.name);
    const std::string hint =
        near == nullptr ? "" : "; did you mean '{" + std::string(near->name) + "'?";
    std::fprintf(stderr,
                 "jqr18t: %s:%zu:%zu: warning: the filter does not know the token '{%s' and drops "
                 "it (convert --mark shows it)%s\n",
                 where.c_str(), u.line, u.column, u.shown.c_str(), hint.c_str());
  }
  if (parser.unknown_tokens_untold() > 0) {
    std::fprintf(stderr,
                 "jqr18t: %s: warning: %llu more tokens of names the filter does not know\n",
                 where.c_str(), static_cast<unsigned long long>(parser.unknown_tokens_untold()));
  }
}

}  // namespace

std::string default_encode_output(const std::string& file) {
  return file == "-" ? "-" : with_extension(file, ".int");
}

int run_encode(const EncodeRequest& request) {
  handle_interrupts();
  const std::string output =
      request.output.empty() ? default_encode_output(request.file) : request.output;
  if (is_its_input(output, request.file)) return kUsageError;
  Source source;
  if (const int code = open_source(request.file, source); code != 0) return code;
  return stream_into(
      source, output, [&](ByteSink& sink, Source& from, OutputStream& out, int& code) {
        NotationParser parser(sink);
        code = pump(
            from, [&](std::string_view text) { parser.feed(text); },
            [&] { return out.failed() || !parser.ok(); }, output);
        // A failed write stopped the reading: its error is the one to tell.
        if (code != 0 || out.failed()) return;
        parser.finish();
        const std::string where = request.file == "-" ? "<stdin>" : message_name(request.file);
        if (parser.ok()) return warn_of_unknown_tokens(where, parser);
        const NotationError& error = parser.error();
        std::fprintf(stderr, "jqr18t: %s:%zu:%zu: %s%s\n", where.c_str(), error.line, error.column,
                     error.message.c_str(), converted_already(from).c_str());
        code = kNotationError;
      });
}

void print_token_names() {
  const std::pair<TokenKind, const char*> groups[] = {
      {TokenKind::translated, "Tokens the filter translates:"},
      {TokenKind::in_columns, "Inside a column block (outside one the filter does not know them):"},
      {TokenKind::dropped,
       "Dropped, fields and all (to their first '}'), and never listed or marked:"},
  };
  for (const auto& [kind, title] : groups) {
    std::printf("%s%s\n", kind == TokenKind::translated ? "" : "\n", title);
    for (const TokenName& t : kTokenNames) {
      if (t.kind != kind) continue;
      std::printf("%s\n", wrapped("  {" + std::string(t.name) + "}  ", t.does).c_str());
    }
  }
}

}  // namespace jqr::cli
