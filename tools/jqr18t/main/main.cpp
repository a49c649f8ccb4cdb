// jqr18t: converts intermediate documents into Navy DIF documents, shows both kinds in a
// readable notation, writes intermediate documents from that notation, converts many at once,
// and serves conversions over HTTP.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "commands/batch.h"
#include "commands/check.h"
#include "commands/convert.h"
#include "commands/show_encode.h"
#include "common/display_name.h"
#include "common/messages.h"
#include "common/names.h"
#include "service/serve.h"

namespace {

using namespace jqr::cli;

// Each option's line names the value it takes (FILE, WHEN, N) and nothing more: which options
// exclude each other is said once, in the command's footer, instead of on every line.
class HelpFormatter : public CLI::Formatter {
 public:
  // Overrides the text the library puts after an option's name, so its own remarks on defaults,
  // required values and exclusions are left out. An option with the type name FILE yields " FILE";
  // a flag, whose type size is 0, yields nothing, and so does a positional whose type name was set
  // to "".
  std::string make_option_opts(const CLI::Option* option) const override {
    if (option->get_type_size() == 0 || option->get_type_name().empty()) return {};
    return " " + option->get_type_name();
  }
};

// Shown as convert's footer. The rule itself is kept by the excludes() calls in add_filter_options
// and ConvertCommand::add_to, so a change there has to be made here too.
constexpr char kConvertOneOptionText[] =
    "The filter takes one option text per run: of --list, --list-file, --mark and --option, "
    "give one at most.";
// The same rule for batch, which has no --list-file.
constexpr char kBatchOneOptionText[] =
    "The filter takes one option text per run: of --list, --mark and --option, give one at "
    "most.";

// The options that tell the filter what to do with tokens it cannot translate, and the rest of
// what one conversion is given; convert and batch share them.
struct FilterOptions {
  bool mark = false;
  std::string raw_option;
  std::string version_text;
  bool hand_over = false;
  // Stated the other way round from the request: apply_filter_options negates it into
  // request.sync.
  bool no_sync = false;
  bool quiet = false;
};

// Declares the shared options on a command. The options write into `o` by reference, so it must
// stay where it is until parsing is over. The caller declares its --list flag first and passes it
// in, because the exclusions need the option to exist.
void add_filter_options(CLI::App& command, FilterOptions& o, CLI::Option* list_option) {
  auto* mark = command.add_flag("-m,--mark", o.mark,
                                "Mark untranslated tokens inline in the Navy DIF output");
  auto* raw = command
                  .add_option("-O,--option", o.raw_option,
                              "Pass one option text to the filter as it stands (e.g. /PC)")
                  ->type_name("TEXT");
  // An exclusion in CLI11 works in both directions, so these three calls cover the three pairs
  // among --list, --mark and --option. The parser then refuses any two of them given together.
  mark->excludes(list_option);
  raw->excludes(list_option);
  raw->excludes(mark);
  command
      .add_option("--version-text", o.version_text,
                  "The version text handed to the filter (up to 7 characters)")
      ->type_name("TEXT");
  command.add_flag("--hand-over", o.hand_over,
                   "Delete the input, a regular file, once its output is in place (as the "
                   "filter does for host applications); a run that fails or is stopped keeps "
                   "it");
  command.add_flag("--no-sync", o.no_sync,
                   "Do not wait for each Navy DIF file to reach the disk before it is renamed "
                   "into place: faster for many documents, but after a system crash a file may "
                   "be empty or cut short");
  command.add_flag("-q,--quiet", o.quiet, "Print nothing but error messages");
}

// An option text the filter is not to get from this door: told in one line.
bool option_refused(const FilterOptions& filter) {
  // The result is empty when the text is accepted and otherwise holds the reason for the message.
  // The caller gets true on refusal and ends with kUsageError before any conversion starts.
  const auto refused = refused_option(filter.raw_option);
  if (refused) std::fprintf(stderr, "jqr18t: %s\n", refused->c_str());
  return refused.has_value();
}

// Copies the shared options into a convert or batch request, whose fields have the same names.
template <typename Request>
void apply_filter_options(const FilterOptions& filter, Request& request) {
  // A template because the two requests are separate types. A field renamed in one of them fails
  // to compile here instead of being silently left unset.
  request.mark_tokens = filter.mark;
  request.raw_option = filter.raw_option;
  request.version_text = filter.version_text;
  request.hand_over = filter.hand_over;
  request.sync = !filter.no_sync;
  request.quiet = filter.quiet;
  // Standard error is the stream tested, not standard output: a redirected document does not turn
  // the bar off, while a redirected error log does.
  request.progress_bar = ::isatty(STDERR_FILENO) == 1;
}

// The command structs share one pattern: add_to declares the options, bound by reference to the
// struct's fields, and run, called after a successful parse, checks what the parser could not and
// hands the request on. A struct must therefore not be moved or copied between the two calls.
struct ConvertCommand {
  ConvertRequest request;
  FilterOptions filter;
  bool list = false;
  std::string list_file;
  // The option pointers are kept for their count(), which tells an option given with an empty
  // value from one not given at all; the string alone cannot.
  CLI::Option* list_file_option = nullptr;
  CLI::Option* output_positional = nullptr;
  CLI::Option* output_option = nullptr;

  void add_to(CLI::App& app) {
    CLI::App* c =
        app.add_subcommand("convert", "Convert an intermediate file into a Navy DIF document");
    c->footer(kConvertOneOptionText);
    c->add_option("input", request.input, "Intermediate file, or - for standard input")
        ->required()
        ->type_name("");
    // OUTPUT and -o write into the same string, so after parsing the string no longer shows which
    // of them was used, or whether both were. That is why both pointers are kept and counted in
    // run.
    output_positional = c->add_option("output", request.output,
                                      "Navy DIF file (default: INPUT with the extension .dif), "
                                      "or - for standard output")
                            ->type_name("");
    output_option =
        c->add_option("-o,--output", request.output, "The Navy DIF file, as OUTPUT gives it")
            ->type_name("FILE");
    auto* list_flag = c->add_flag("-l,--list", list,
                                  "List untranslated tokens in EXCEPT.LST in the current "
                                  "directory");
    list_file_option = c->add_option("--list-file", list_file,
                                     "List untranslated tokens in this file (appended to)")
                           ->type_name("FILE");
    // With the three pairs add_filter_options sets, this exclusion and the two after it cover all
    // six pairs among --list, --list-file, --mark and --option.
    list_flag->excludes(list_file_option);
    add_filter_options(*c, filter, list_flag);
    // These look the options up by name, and get_option throws for a name it does not know, so
    // they must come after add_filter_options has declared --mark and --option.
    c->get_option("--mark")->excludes(list_file_option);
    c->get_option("--option")->excludes(list_file_option);
    // An empty group name keeps the option out of the help while it is still parsed.
    c->add_option("--progress-fd", request.step_fd)->group("");  // steps for a supervising program
  }

  // Settles the output first, then the token list, then the option text. Each refusal returns
  // kUsageError before run_convert is called, so a mistaken command line converts nothing.
  int run() {
    // Without this test the two values would compete for one string and one of them would be lost
    // without a word.
    if (output_positional->count() > 0 && output_option->count() > 0) {
      std::fprintf(stderr, "jqr18t: convert takes its output once: as OUTPUT or with -o\n");
      return kUsageError;
    }
    // An empty request.output stands for "not given", which selects the default name. A name given
    // as "", as from an unset shell variable, would otherwise be taken for that default.
    if ((output_positional->count() > 0 || output_option->count() > 0) && request.output.empty()) {
      std::fprintf(stderr,
                   "jqr18t: the output's name is empty; name a file, or - for "
                   "standard output\n");
      return kUsageError;
    }
    // A Navy DIF document's control sequences would be acted on by a terminal, not shown.
    if (request.output.empty() && request.input == "-" && ::isatty(STDOUT_FILENO) == 1) {
      // Giving - as OUTPUT passes this test, because request.output is then "-" and no longer
      // empty; that is how a user insists on writing to the terminal.
      std::fprintf(stderr,
                   "jqr18t: convert writes control sequences, which a terminal acts on instead "
                   "of showing: give an OUTPUT (or - to write them here all the same)\n");
      return kUsageError;
    }
    // Naming a list file is enough to ask for the list; --list need not be given, and the two
    // exclude each other anyway.
    request.list_tokens = list || list_file_option->count() > 0;
    // Assigned only when the option was given, so that with a plain --list the request keeps the
    // path it was constructed with.
    if (list_file_option->count() > 0) request.list_path = list_file;
    if (option_refused(filter)) return kUsageError;
    apply_filter_options(filter, request);
    return run_convert(request);
  }
};

// A count of things, from `lowest` to `highest`: a value that is no whole number is told as
// such, not as one out of range.
CLI::Validator whole_number(uint64_t lowest, uint64_t highest) {
  // A CLI11 validator returns an empty string to accept a value and a message to refuse it. The
  // limits are captured by value because the lambda runs during parsing, long after this function
  // has returned.
  return CLI::Validator(
      [lowest, highest](std::string& text) -> std::string {
        uint64_t value = 0;
        const char* end = text.data() + text.size();
        // from_chars skips no blanks and takes no sign for an unsigned type, so " 8", "+8" and
        // "-8" fail. A number too large for 64 bits comes back as an error and does not wrap
        // round.
        const auto [stop, error] = std::from_chars(text.data(), end, value);
        // The test stop == end refuses trailing characters: "8x" parses as 8 but stops before the
        // x. With limits 1 and 1024, "0" and "1025" parse in full and fail the range test.
        if (!text.empty() && error == std::errc{} && stop == end && value >= lowest &&
            value <= highest) {
          return {};
        }
        // The typed text goes through message_name, so that control characters in it do not reach
        // the terminal raw. The parser's message built from this is later printed by
        // report_usage_error.
        return "takes a whole number from " + std::to_string(lowest) + " to " +
               std::to_string(highest) + ", not '" + message_name(text) + "'";
      },
      "");
}

// The sheets of a PDF or of a printed web page.
CLI::Option* add_paper_option(CLI::App& command, std::string& paper) {
  // transform, unlike check, may replace the value: "A4" is stored as "a4". The code after it can
  // then compare names exactly, as paper_of does with "system". The empty description keeps the
  // list of names out of the type name that the help shows.
  return command
      .add_option("--paper", paper,
                  "The sheets: document (each page its own size with a quarter-inch band; the "
                  "default), a4, letter or legal (the page centred, scaled down only to fit), or "
                  "system (the paper of PAPERSIZE or /etc/papersize)")
      // As PAPERSIZE is read: "A4" and "Letter" name a4 and letter.
      ->transform(CLI::IsMember({"document", "a4", "letter", "legal", "system"}, CLI::ignore_case)
                      .description(""))
      ->type_name("PAPER");
}

// The paper --paper names, or the exit status of a name that names none.
std::optional<Paper> paper_of(const std::string& name, int& status) {
  // `status` is written only on failure, so a caller reads it only when the result is empty. On
  // success it keeps whatever value it had.
  std::string problem;
  std::optional<Paper> paper = paper_named(name, problem);
  if (!paper) {
    std::fprintf(stderr, "jqr18t: cannot use --paper %s: %s\n", name.c_str(), problem.c_str());
    // The name "system" is valid in itself, so its failure lies with the machine's paper setting
    // and not with the command line; it therefore gets a status of its own.
    status = name == "system" ? kUnavailable : kUsageError;
  }
  return paper;
}

struct ShowCommand {
  ShowRequest request;
  bool intermediate = false;
  bool dif = false;
  // Kept as text and turned into a ColourChoice in run.
  std::string colour = "auto";
  CLI::Option* output_option = nullptr;
  // Must be a name paper_named accepts, because run resolves it even when --paper is not given.
  std::string paper = "document";
  // Kept for its count(): an explicit "--paper document" leaves the same text as the default.
  CLI::Option* paper_option = nullptr;

  // The exclusions leave at most one of --preview, --html and --pdf, and at most one of
  // --intermediate and --dif, so run can test these flags one by one without ranking them.
  void add_to(CLI::App& app) {
    CLI::App* c = app.add_subcommand(
        "show", "Show a Navy DIF or intermediate file in the readable notation, or preview it");
    c->add_option("file", request.file, "The file, or - for standard input")
        ->required()
        ->type_name("");
    auto* as_intermediate =
        c->add_flag("-i,--intermediate", intermediate, "Read the file as an intermediate file");
    auto* as_dif = c->add_flag("-d,--dif", dif, "Read the file as a Navy DIF document");
    as_intermediate->excludes(as_dif);
    auto* preview = c->add_flag("-p,--preview", request.preview,
                                "Render a Navy DIF document as plain text instead");
    auto* html = c->add_flag("--html", request.html,
                             "Render it as a print preview: one web page, page by page");
    html->excludes(preview);
    auto* pdf =
        c->add_flag("--pdf", request.pdf, "Render it as a PDF, one PDF page for each of its pages");
    pdf->excludes(preview);
    pdf->excludes(html);
    // The parser refuses --marks without --html, so run has no check of its own for it.
    c->add_flag("--marks", request.marks,
                "With --html: mark the margins, text starts, headers and footers")
        ->needs(html);
    paper_option = add_paper_option(*c, paper);
    // The plain text preview is refused here by the parser. A show with none of the three
    // renderings is refused in run, since "needs --html or --pdf" is a choice that a single
    // needs() cannot express.
    paper_option->excludes(preview);
    c->add_option("--color", colour, "auto (on a terminal), always or never")
        ->check(CLI::IsMember({"auto", "always", "never"}).description(""))
        ->type_name("WHEN");
    output_option = c->add_option("-o,--output", request.output,
                                  "Write to this file instead of standard output (it appears "
                                  "whole or not at all); - for standard output")
                        ->type_name("FILE");
    c->add_option("--progress-fd", request.step_fd)->group("");  // steps of the conversion
  }

  int run() {
    // A PDF is bytes no terminal shows: written there it fills the screen with noise.
    if (request.pdf && output_option->count() == 0 && ::isatty(STDOUT_FILENO) == 1) {
      // The test counts the option instead of looking at its value, so "-o -" passes and the PDF
      // goes to the terminal on request.
      std::fprintf(stderr,
                   "jqr18t: show --pdf writes a PDF, which a terminal cannot show: give -o FILE "
                   "(or -o - to write it here all the same)\n");
      return kUsageError;
    }
    // With "auto" request.colour is left as the request was constructed. The parser has already
    // limited the text to three words, so what is not "always" here is "never".
    if (colour != "auto")
      request.colour = colour == "always" ? ColourChoice::always : ColourChoice::never;
    // With neither flag given, request.view keeps its initial value.
    if (intermediate) request.view = View::intermediate;
    if (dif) request.view = View::dif;
    if (paper_option->count() > 0 && !request.html && !request.pdf) {
      std::fprintf(stderr, "jqr18t: --paper is for the pages: give --pdf or --html\n");
      return kUsageError;
    }
    int status = 0;
    // Runs for every show, whether or not pages are rendered, since the paper is part of the
    // request; without --paper it resolves the default "document".
    const std::optional<Paper> sheets = paper_of(paper, status);
    if (!sheets) return status;
    request.paper = *sheets;
    return run_show(request);
  }
};

struct EncodeCommand {
  // The file starts as "-" because the argument is optional and standard input is its default. The
  // output starts empty, which stands for "not given" and leaves the choice to the default the
  // help describes.
  EncodeRequest request{.file = "-", .output = {}};
  bool tokens = false;

  void add_to(CLI::App& app) {
    CLI::App* c = app.add_subcommand(
        "encode", "Turn the readable notation back into the bytes of a document");
    auto* file = c->add_option("file", request.file, "Notation file (default: standard input)")
                     ->type_name("");
    auto* output = c->add_option("-o,--output", request.output,
                                 "Where the bytes go (default: FILE with the extension .int, or "
                                 "standard output when reading standard input); - for standard "
                                 "output")
                       ->type_name("FILE");
    // Excludes both the file and the output, since it only prints a table and reads no notation.
    c->add_flag("--tokens", tokens,
                "List the token names the notation knows and what the filter does with each")
        ->excludes(file)
        ->excludes(output);
  }

  int run() {
    // Its control bytes would be acted on by a terminal, not shown.
    if (!tokens && request.output.empty() && request.file == "-" && ::isatty(STDOUT_FILENO) == 1) {
      // A FILE argument avoids this refusal even without -o, as the bytes then go to a file named
      // after it.
      std::fprintf(stderr,
                   "jqr18t: encode writes control bytes, which a terminal acts on instead of "
                   "showing: give -o FILE (or -o - to write them here all the same)\n");
      return kUsageError;
    }
    // The terminal test above is skipped for --tokens too, whose output is text meant to be read
    // there.
    if (!tokens) return run_encode(request);
    print_token_names();
    return 0;
  }
};

struct BatchCommand {
  BatchRequest request;
  FilterOptions filter;
  // These two flags are folded into the single request.page in run; the parser lets at most one of
  // them through.
  bool pdf_page = false;
  bool html_page = false;
  std::string paper = "document";
  CLI::Option* paper_option = nullptr;
  CLI::Option* book_option = nullptr;
  CLI::Option* files_option = nullptr;
  CLI::Option* files_from = nullptr;
  CLI::Option* files0_from = nullptr;
  // Held apart from request.list, because this option also changes the separator: run copies the
  // name over and sets the separator together.
  std::string files0_list;

  void add_to(CLI::App& app) {
    CLI::App* c = app.add_subcommand(
        "batch", "Convert many intermediate files at once, on a pool of threads");
    // hardware_concurrency may return 0 when the number of cores cannot be told, and a pool needs
    // at least one worker. This is set before parsing, so a --jobs value replaces it.
    request.jobs = std::max(1u, std::thread::hardware_concurrency());
    c->footer(kBatchOneOptionText);
    c->add_option("-j,--jobs", request.jobs,
                  "Conversions at once, 1 to 1024 (default: the number of cores)")
        ->check(whole_number(1, 1024))
        ->type_name("N");
    c->add_option("-o,--output,--output-dir", request.output_dir,
                  "Directory for the Navy DIF files (required)")
        ->required()
        ->type_name("DIR");
    files_option = c->add_option("files", request.files, "Intermediate files")->type_name("");
    files_from = c->add_option("--files-from", request.list,
                               "Read the intermediate files from LIST, one path a line (- for "
                               "standard input), as the workers need them")
                     ->type_name("LIST");
    files0_from = c->add_option("--files0-from", files0_list,
                                "The same, the paths NUL-separated (find -print0 writes them)")
                      ->type_name("LIST");
    // Lets run treat the two as one source of names: at most one of them has been given.
    files_from->excludes(files0_from);
    auto* list = c->add_flag("-l,--list", request.list_tokens,
                             "List each document's untranslated tokens in NAME.lst beside its "
                             "output");
    c->add_flag("--skip-existing", request.skip_existing,
                "Leave out every document whose output is there already (outputs appear only "
                "whole, so this resumes a batch that was stopped or killed)");
    add_filter_options(*c, filter, list);
    auto* pdf = c->add_flag("--pdf", pdf_page,
                            "Write the pages of every converted document as a PDF, NAME.pdf "
                            "beside its output");
    // --html and --pdf exclude each other because request.page holds one kind. --pdf-book is a
    // separate field and may be combined with either.
    c->add_flag("--html", html_page,
                "Write the print preview of every converted document, NAME.html beside its "
                "output")
        ->excludes(pdf);
    book_option =
        c->add_option("--pdf-book", request.book,
                      "Write every document's pages, in the order given, into one PDF with a "
                      "bookmark for each document (it appears whole or not at all)")
            ->type_name("FILE.pdf");
    paper_option = add_paper_option(*c, paper);
  }

  // Checks where the names come from, then the option text, then the pages, and starts the pool
  // only when all of it holds.
  int run() {
    const bool listed = files_from->count() > 0 || files0_from->count() > 0;
    // Exactly one source must be given. The two sides are equal when both are true (arguments and
    // a list) or both are false (neither), and `listed` then picks the message that fits.
    if (listed == (files_option->count() > 0)) {
      std::fprintf(stderr, listed ? "jqr18t: batch takes its files as arguments or from a "
                                    "list, not both\n"
                                  : "jqr18t: batch needs its files: FILE ..., --files-from "
                                    "LIST or --files0-from LIST\n");
      return kUsageError;
    }
    // The NUL separator allows paths that contain a newline, which a list with one path a line
    // cannot carry.
    if (files0_from->count() > 0) {
      request.list = files0_list;
      request.list_separator = '\0';
    }
    // Past the first test `listed` means that no file arguments were given, so with an empty list
    // name run_batch would get neither files nor a list.
    if (listed && request.list.empty()) {
      std::fprintf(stderr,
                   "jqr18t: the list's name is empty; name a file, or - for standard "
                   "input\n");
      return kUsageError;
    }
    // An empty request.book stands for "no book" further down, so --pdf-book with an empty name
    // would otherwise be dropped without a word.
    if (book_option->count() > 0 && request.book.empty()) {
      std::fprintf(stderr, "jqr18t: the book's name is empty; name a file\n");
      return kUsageError;
    }
    if (option_refused(filter)) return kUsageError;
    apply_filter_options(filter, request);
    if (pdf_page) request.page = BatchPage::pdf;
    if (html_page) request.page = BatchPage::html;
    // Sheets matter when something is paginated: a page beside each document or a book. The book
    // is tested by its name, which is known here to be non-empty if the option was given.
    if (paper_option->count() > 0 && request.page == BatchPage::none && request.book.empty()) {
      std::fprintf(stderr, "jqr18t: --paper is for the pages: give --pdf, --html or --pdf-book\n");
      return kUsageError;
    }
    int status = 0;
    const std::optional<Paper> sheets = paper_of(paper, status);
    if (!sheets) return status;
    request.paper = *sheets;
    return run_batch(request);
  }
};

struct CheckCommand {
  CheckRequest request;

  void add_to(CLI::App& app) {
    CLI::App* c = app.add_subcommand(
        "check", "Read Navy DIF documents as the views do and tell every problem they would meet");
    // At least one worker even when the number of cores is unknown and reported as 0; a --jobs
    // value replaces it.
    request.jobs = std::max(1u, std::thread::hardware_concurrency());
    c->add_option("files", request.files, "Navy DIF documents")->required()->type_name("");
    c->add_option("-j,--jobs", request.jobs,
                  "Files read at once, 1 to 1024 (default: the number of cores)")
        ->check(whole_number(1, 1024))
        ->type_name("N");
    c->add_flag("--json", request.json,
                "A JSON object a line for each file, in the order given, then one for the "
                "summary");
  }

  int run() { return run_check(request); }
};

// A time of the service's, from `lowest` seconds to a day.
CLI::Validator seconds_from(double lowest) {
  return CLI::Validator(
      [lowest](std::string& text) { return jqr::service::seconds_problem(text, lowest); }, "");
}

struct ServeCommand {
  jqr::service::ServeOptions options;
  // The address and the size stay text during parsing. Their checks only try whether they parse,
  // and run parses them again to get the values.
  std::string listen = "127.0.0.1:8080";
  std::string max_bytes = "64M";

  void add_to(CLI::App& app) {
    CLI::App* c = app.add_subcommand(
        "serve", "Serve conversions, previews and prints over HTTP, with a page to drop a file on");
    options.jobs = std::max(1u, std::thread::hardware_concurrency());
    c->add_option("--listen", listen,
                  "The address and port to listen on: HOST:PORT, [IPV6]:PORT, or :PORT for every "
                  "address (default 127.0.0.1:8080)")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
              // The parsed address is thrown away here; only whether there is one counts.
              if (jqr::service::parse_listen(text)) return {};
              return "takes HOST:PORT, [IPV6]:PORT or :PORT, such as 127.0.0.1:8080, not '" +
                     message_name(text) + "'";
            },
            ""))
        ->type_name("HOST:PORT");
    c->add_option("-j,--jobs", options.jobs,
                  "Conversions at once, 1 to 1024 (default: the number of cores)")
        ->check(whole_number(1, 1024))
        ->type_name("N");
    c->add_option("--max-bytes", max_bytes,
                  "The largest body taken, 1 to 16G, e.g. 64M (default); larger ones get 413")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
              if (jqr::service::parse_size(text)) return {};
              return "takes a size from 1 byte to 16G, such as 65536, 512K or 64M, not '" +
                     message_name(text) + "'";
            },
            ""))
        ->type_name("SIZE");
    c->add_option("--timeout", options.timeout,
                  "Seconds a request may wait and convert before it is cancelled with 504, "
                  "0.001 to 86400 (default 60)")
        ->check(seconds_from(jqr::service::kShortestTime))
        ->type_name("SECONDS");
    // The upper limit 1u << 20 is the 1048576 that the help names, so the two must change
    // together.
    c->add_option("--queue", options.queue,
                  "Requests that may wait for a worker before 503, 1 to 1048576 (default: 4 per "
                  "worker, at least 64)")
        ->check(whole_number(1, 1u << 20))
        ->type_name("N");
    c->add_option("--head-timeout", options.head_timeout,
                  "Seconds for a request's head, from the connection or the answer before; an "
                  "idle connection is closed after it, 0.001 to 86400 (default 5)")
        ->check(seconds_from(jqr::service::kShortestTime))
        ->type_name("SECONDS");
    c->add_option("--read-timeout", options.read_timeout,
                  "Seconds for a request's body, and for each piece of an answer to be taken, "
                  "0.001 to 86400 (default 30)")
        ->check(seconds_from(jqr::service::kShortestTime))
        ->type_name("SECONDS");
    c->add_option("--drain-delay", options.drain_delay,
                  "Seconds a stop keeps accepting, /readyz answering 503, before it closes the "
                  "listener, 0 to 86400 (default 0)")
        ->check(seconds_from(0))
        ->type_name("SECONDS");
    c->add_option("--max-connections", options.max_connections,
                  "Connections open at once, 1 to 1048576; more wait to be taken (default: what "
                  "the descriptor limit leaves room for)")
        ->check(whole_number(1, size_t{1} << 20))
        ->type_name("N");
    c->add_option("--access-log", options.access_log,
                  "Where a JSON line per request goes: a file, - for standard error (default), "
                  "or off")
        ->type_name("FILE");
    c->add_option("--grace", options.grace,
                  "Seconds a stop waits for the requests in flight, 0 to 86400 (default 10)")
        ->check(seconds_from(0))
        ->type_name("SECONDS");
  }

  // The two texts parse: their checks let only such through, and their defaults do.
  int run() {
    // value() throws std::bad_optional_access on an empty result. The parser does not run its
    // checks on a default, so a new default for `listen` or `max_bytes` has to be one that parses.
    const auto address = jqr::service::parse_listen(listen).value();
    options.host = address.host;
    options.port = address.port;
    options.max_bytes = jqr::service::parse_size(max_bytes).value();
    return jqr::service::run_serve(options);
  }
};

// How many single changes (a character changed, added or left out, or two neighbours swapped)
// make `a` into `b`.
size_t edit_distance(std::string_view a, std::string_view b) {
  // d[i][j] is the distance between the first i bytes of `a` and the first j bytes of `b`. Every
  // cell rests on cells above it or to its left, which is why the loops run upwards from the
  // edges.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  // Against an empty text the distance is the length: all i bytes are left out, or all j are
  // added.
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
      // The three ways to end: leave out the last byte of `a`, add the last byte of `b`, or pair
      // the two at a cost of 0 if they are equal and 1 if not.
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
      // Two neighbours swapped count as one change. For "hsow" and "show", d[2][2] becomes d[0][0]
      // + 1 = 1, where replacing both letters would give 2. The tests i > 1 and j > 1 keep the
      // indices from going below zero.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The word of `known` that `typed` most likely meant: the one word it begins, or one or two
// changes away with fewer than half its characters changed.
std::optional<std::string> meant(std::string_view typed, const std::vector<std::string>& known) {
  const auto begun = [&](const std::string& word) { return word.starts_with(typed); };
  // A beginning counts from three characters on, and only when it fits a single word: "conv" gives
  // "convert". Shorter or ambiguous beginnings go on to the comparison by distance.
  if (typed.size() >= 3 && std::count_if(known.begin(), known.end(), begun) == 1) {
    return *std::find_if(known.begin(), known.end(), begun);
  }
  std::optional<std::string> best;
  // Starting at 3 with a strict comparison admits a distance of at most 2, and on a tie keeps the
  // word that comes first in `known`.
  size_t best_distance = 3;
  for (const std::string& word : known) {
    const size_t distance = edit_distance(typed, word);
    // The second test guards short words: one change needs at least 3 typed characters and two
    // changes at least 5. "shwo" is one swap from "show", and 2 * 1 < 4, so it is taken.
    if (distance < best_distance && 2 * distance < typed.size()) {
      best = word;
      best_distance = distance;
    }
  }
  return best;
}

std::vector<std::string> command_names(const CLI::App& app) {
  std::vector<std::string> names;
  // The empty filter makes the library return every declared subcommand; the call without an
  // argument returns those found by parsing, which is none before parse has run.
  for (const CLI::App* command : app.get_subcommands({})) names.push_back(command->get_name());
  return names;
}

// "convert, show, ... and serve", or with "or" before the last.
std::string listed(const std::vector<std::string>& words, const char* last_joint) {
  std::string text;
  for (size_t i = 0; i < words.size(); ++i) {
    // The last joint takes the place of the comma, so a, b and c with " and " become "a, b and c".
    // A single word stands alone, and an empty list gives an empty text.
    if (i > 0) text += i + 1 == words.size() ? last_joint : ", ";
    text += words[i];
  }
  return text;
}

std::vector<std::string> option_names(const CLI::App& command) {
  std::vector<std::string> names;
  for (const CLI::Option* option : command.get_options()) {
    // The library holds long names without their dashes, which are put back so that the names
    // compare with what was typed. Positionals and short names add nothing here.
    for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
  }
  return names;
}

bool is_option_of(const CLI::App& command, const std::string& arg) {
  // Cuts a value joined with an equals sign: "--jobs=4" is looked up as "--jobs". Without the sign
  // find returns npos, and the whole argument stays.
  const std::string name = arg.substr(0, arg.find('='));
  // Such a run is accepted without looking at its letters, because what follows the first may be
  // further flags or a value, as in "-j8".
  if (name.size() > 2 && name[1] != '-') return true;  // short flags run together, as -qm
  return command.get_option_no_throw(name) != nullptr || name == "--help" || name == "-h";
}

// The first word of the command line, when it names no command and no option of the program's
// own.
std::optional<std::string> unknown_command(const CLI::App& app, int argc, char** argv) {
  // With no word at all the parser finds the required command missing, and report_usage_error
  // lists the commands.
  if (argc < 2) return std::nullopt;
  const std::string typed = argv[1];
  // For an empty argument typed[0] is the terminating NUL, so it goes on to the command names and
  // is refused there with the list.
  if (typed[0] == '-') {
    // Must name the options main gives the program itself; one missing here would be refused
    // before the parser sees it.
    const std::vector<std::string> own = {"--help", "-h", "--version"};
    if (std::find(own.begin(), own.end(), typed) != own.end()) return std::nullopt;
    const auto near = meant(typed, own);
    return "no option '" + typed + "'" + (near ? "; did you mean '" + *near + "'?" : "") +
           " (a command's options follow the command: 'jqr18t convert --help')";
  }
  const std::vector<std::string> names = command_names(app);
  if (std::find(names.begin(), names.end(), typed) != names.end()) return std::nullopt;
  // "covert" is one added letter from "convert", so that is suggested. A word near none of the
  // commands gets the whole list instead.
  if (const auto near = meant(typed, names)) {
    return "'" + typed + "' is not a command; did you mean '" + *near + "'?";
  }
  return "'" + typed + "' is not a command; the commands are " + listed(names, " and ");
}

// An argument the command does not take: the option it most likely meant.
std::string not_an_option(const CLI::App& command, int argc, char** argv) {
  // Starts at 2 because argv[1] is the command's name. The first argument that fits no option is
  // reported and the rest are not looked at.
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    // After "--" everything is positional, even with a leading dash.
    if (arg == "--") break;
    // A lone "-" stands for standard input or output, so it is passed over along with ordinary
    // arguments.
    if (arg.size() < 2 || arg[0] != '-' || is_option_of(command, arg)) continue;
    const std::string name = arg.substr(0, arg.find('='));
    const auto near = meant(name, option_names(command));
    return "no option '" + name + "'" + (near ? "; did you mean '" + *near + "'?" : "");
  }
  // Empty when no unknown option was found, as when there is one file too many; the caller then
  // keeps the parser's own message.
  return "";
}

// Whether a message holds what a name in a message is escaped for, but the backslash: a control
// character or a byte that is not UTF-8.  One whose value our own validator showed escaped
// holds none, and is not escaped again.
bool unprintable_in(std::string text) {
  // `text` is a copy, so the caller's message keeps its backslashes. If they stayed in for the
  // comparison, a value that was escaped once would look as if it needed escaping again.
  std::erase(text, '\\');
  return message_name(text) != text;
}

// A message of the parser's as part of one line of ours.
std::string one_line(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  // Lowers a capital only when a small letter follows, so "The" becomes "the" and a word in
  // capitals stays. The casts matter because these functions are undefined for a negative char.
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) != 0 &&
      std::islower(static_cast<unsigned char>(text[1])) != 0) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  // A value typed with control characters in it stays one line.
  return unprintable_in(text) ? message_name(text) : text;
}

// The parser's "--jobs: 1 required N missing" in words: "--jobs needs a value (N)"; and its
// "--jobs: At Most 1 required but received 2": "--jobs is given 2 times; give it once".
std::string value_missing(const std::string& text) {
  // Static, so the patterns are built once, at the first call. They follow the parser's wording
  // exactly, and a text that fits neither is returned unchanged.
  static const std::regex missing(R"(^(-[^:]+): 1 required (\S+) missing$)");
  static const std::regex repeated(R"(^(-[^:]+): [Aa]t [Mm]ost 1 required but received (\d+)$)");
  std::smatch m;
  if (std::regex_match(text, m, missing)) {
    return m[1].str() + " needs a value (" + m[2].str() + ")";
  }
  if (std::regex_match(text, m, repeated)) {
    return m[1].str() + " is given " + m[2].str() + " times; give it once";
  }
  return text;
}

// Every mistake on the command line is one line on standard error, naming the command.
int report_usage_error(const CLI::App& app, const CLI::ParseError& e, int argc, char** argv) {
  const CLI::App* command = nullptr;
  for (const CLI::App* c : app.get_subcommands({})) {
    // The command is found by its name in argv[1], because a failed parse may not have recorded it
    // as used. None is found when the command line holds no command, and the list of commands is
    // shown.
    if (argc >= 2 && c->get_name() == argv[1]) command = c;
  }
  if (command == nullptr) {
    std::fprintf(stderr, "jqr18t: a command is needed: %s (see 'jqr18t --help')\n",
                 listed(command_names(app), " or ").c_str());
    return kUsageError;
  }
  const std::string name = command->get_name();
  // The general text comes first and more specific ones replace it: value_missing rewords a wrong
  // count of values, and not_an_option names the stray option. Testing the exception's type keeps
  // each rewording to its own kind of error.
  std::string what = one_line(e.what());
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) what = value_missing(what);
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
    if (const std::string hint = not_an_option(*command, argc, argv); !hint.empty()) what = hint;
  }
  std::fprintf(stderr, "jqr18t: %s: %s\n", name.c_str(), what.c_str());
  return kUsageError;
}

}  // namespace

// Declares all commands, turns away an unknown first word, parses, and then runs the command that
// was given. The exit status is what that command's run returns.
int main(int argc, char** argv) {
  CLI::App app{"jqr18t converts intermediate markup documents into Navy DIF documents."};
  app.name("jqr18t");
  app.set_version_flag("--version", "jqr18t " JQR18T_VERSION);
  app.require_subcommand(1);
  // Set before the commands are added, because a subcommand takes over its parent's formatter when
  // it is created; set later, the commands' own help would not use it.
  app.formatter(std::make_shared<HelpFormatter>());
  app.footer("Run 'jqr18t COMMAND --help' for the options of a command; see jqr18t(1).");
  // These objects hold the variables the parser writes into, so they live in main through both the
  // parsing and the run.
  ConvertCommand convert;
  ShowCommand show;
  EncodeCommand encode;
  BatchCommand batch;
  CheckCommand check;
  ServeCommand serve;
  convert.add_to(app);
  show.add_to(app);
  encode.add_to(app);
  batch.add_to(app);
  check.add_to(app);
  serve.add_to(app);
  // Comes before parse, so that a mistyped command gets a suggestion instead of the parser's
  // message, but after the commands are added, since their names are what the word is compared
  // with.
  if (const auto unknown = unknown_command(app, argc, argv)) {
    std::fprintf(stderr, "jqr18t: %s\n", unknown->c_str());
    return kUsageError;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // The library reports --help and --version as exceptions with exit code 0; app.exit prints
    // their text and returns that code.
    if (e.get_exit_code() == 0) return app.exit(e);  // --help and --version
    return report_usage_error(app, e, argc, argv);
  }
  if (app.got_subcommand("convert")) return convert.run();
  if (app.got_subcommand("show")) return show.run();
  if (app.got_subcommand("encode")) return encode.run();
  if (app.got_subcommand("serve")) return serve.run();
  if (app.got_subcommand("check")) return check.run();
  // Parsing requires exactly one command, so batch is what remains here. A new command needs its
  // own line above, or it would run batch.
  return batch.run();
}
