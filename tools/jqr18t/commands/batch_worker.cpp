// The worker's step: one document converted in the worker's folder, its page written beside
// it, and the result handed back with the output staged or delivered.
#include "commands/batch_worker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "commands/convert.h"
#include "commands/malformed_escape.h"
#include "commands/stop_on_interrupt.h"
#include "common/exit_status.h"
#include "common/file_io.h"
#include "common/input_stream.h"
#include "common/interrupts.h"
#include "common/names.h"
#include "common/paths.h"

namespace jqr::cli {
namespace {

constexpr char kLinkName[] = "JQR99INT.TMP";

// What a run's progress reports reach: the bar's count, and the stop after Ctrl-C.
struct Reports {
  std::atomic<int>* percent;
  JqrtConversion* conversion;
};

int16_t record_progress(void* data, int16_t percent) {
  const auto* reports = static_cast<Reports*>(data);
  reports->percent->store(percent, std::memory_order_relaxed);
  stop_if_interrupted(reports->conversion);
  return 0;
}

// What an exception list beside the output held before the run: a document that fails leaves
// it as it was (no list where there was none).
struct ListBefore {
  std::string path;  // empty: no list of the document's own
  std::optional<off_t> size;

  explicit ListBefore(const std::string& list) : path(list) {
    struct stat info;
    if (!path.empty() && ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      size = info.st_size;
    }
  }

  void restore() const {
    if (path.empty()) return;
    if (!size) {
      ::unlink(path.c_str());
    } else {
      [[maybe_unused]] const int ignored = ::truncate(path.c_str(), *size);
    }
  }
};

// The option text one document's conversion gets; its list, planned absolute.
std::string option_text(const BatchRequest& r, const DocumentPlan& d) {
  if (!r.raw_option.empty()) return r.raw_option;
  if (r.mark_tokens) return "/PC";
  if (r.list_tokens) return "/PE=" + d.list_path;
  return {};
}

// A page is made in two readings of its document, which a pipe or a device cannot give.
std::string not_twice(const std::string& source, const std::string& page) {
  return "cannot write the page " + quoted_path(page, true) + ": " + quoted_path(source, false) +
         " is not a regular file, and a page reads its document twice";
}

std::string staged_name(const std::string& folder, size_t index, const char* extension) {
  return folder + "/" + std::to_string(index) + extension;
}

}  // namespace

Worker::Worker(const BatchRequest& request, JqrtConversion* conversion, std::string folder,
               bool beside_outputs)
    : request_(request),
      conversion_(conversion),
      folder_(std::move(folder)),
      link_(folder_ + "/" + kLinkName),
      beside_outputs_(beside_outputs) {}

DocumentResult Worker::convert(size_t index, const DocumentPlan& d, std::atomic<int>& percent) {
  if (!d.page_source.empty()) return page_only(index, d, percent);
  DocumentResult r;
  OutputFile elsewhere;
  const bool renamed = renamed_into_place(d);
  ResultContext context;
  int code = JQRT_OK;
  if (renamed) {
    r.staged = staged_name(folder_, index, ".dif");
  } else {
    code = stage_elsewhere(elsewhere, d, r, context);
  }
  const ListBefore list(request_.list_tokens ? d.list_path : std::string());
  WorkDir spool;  // the copy of an input that is not a regular file
  if (code == JQRT_OK) code = take_input(d, r, spool, context);
  if (code == JQRT_OK) code = run_filter(d, r, percent);
  // Ctrl-C: nothing, warnings or not, and no failure of the run's told as the document's.
  code = outcome_of_run(code);
  if (code == JQRT_MALFORMED_ESCAPE) {
    locate_malformed_escape(conversion_, intermediate_, context);
  }
  ::unlink(link_.c_str());
  spool.remove();
  // A page that cannot be written costs the document nothing else: its output is put in
  // place, and the page's failure told beside it.
  if (converted(code) && !d.page.empty()) {
    const int page = write_page(index, r.staged, d, r, context);
    if (page == JQRT_ABORTED) {
      code = page;
    } else if (page != JQRT_OK) {
      fail_page(r, page, std::move(page_message_));
    }
  }
  if (converted(code)) {
    code = renamed ? start_sync(r, code, context) : deliver(elsewhere, d, r, code, context);
  }
  explain(d, code, context);  // while a full disk is still full
  if (!converted(code)) {
    unstage(r);
    list.restore();
  }
  if (code != JQRT_OK) {
    r.message =
        own_message_.empty() || code == JQRT_ABORTED ? message_for(d, code, context) : own_message_;
  }
  own_message_.clear();
  page_message_.clear();
  r.code = code;
  r.page_written = !d.page.empty() && converted(code) && r.page_code == 0;
  percent.store(100, std::memory_order_relaxed);
  // A handed-over input goes once its output is in place: delivered, now; renamed, once the
  // output has its name.  Whatever else the run came to, it stays.
  r.drop_input = request_.hand_over && converted(code);
  if (!renamed) drop_handed_over(d, r, elsewhere.delivery());
  return r;
}

// The filter reads a regular input through a link in the worker's folder.  Anything else (a
// FIFO, a device, a terminal) is copied first, as a user can stop it: a FIFO that no writer
// opens does not hold the worker up, and an input that never ends ends at Ctrl-C.
int Worker::take_input(const DocumentPlan& d, DocumentResult& r, WorkDir& spool,
                       ResultContext& context) {
  intermediate_ = link_;
  if (S_ISDIR(d.input_mode)) {
    context.error = EISDIR;
    return JQRT_CANNOT_OPEN;
  }
  if (S_ISREG(d.input_mode)) {
    // The file the filter reads is the one that may go: whatever took the name since the
    // batch looked at it, the link holds what is converted.
    struct stat linked;
    if (link_file(d.input, link_)) {
      if (::stat(link_.c_str(), &linked) == 0) r.input_file = ConvertedFile::of(linked);
      return JQRT_OK;
    }
    context.error = errno;
    return JQRT_CANNOT_OPEN;
  }
  const int fd = open_for_copy(d.input);
  if (fd < 0) {
    context.error = errno;
    return JQRT_CANNOT_OPEN;
  }
  const int code = copy_input(fd, spool, context);
  ::close(fd);
  return code;
}

// The copy goes under TMPDIR, where convert puts its own, never into the output's folder: an
// input without end is copied until a signal stops it or TMPDIR is full, which fails this
// document alone and leaves the outputs' file system as it was.
int Worker::copy_input(int from, WorkDir& spool, ResultContext& context) {
  if (const auto error = spool.create()) {
    own_message_ = private_folder_failure(error->path, error->error);
    return JQRT_CANNOT_CREATE;
  }
  intermediate_ = spool.file(kLinkName);
  const int to = ::open(intermediate_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  const std::optional<CopyFailure> failure =
      to < 0 ? CopyFailure{errno, false} : copy_stream(from, to);
  if (to >= 0) ::close(to);
  if (!failure) return JQRT_OK;
  if (failure->error == EINTR && interrupted()) return JQRT_ABORTED;
  context.error = failure->error;
  if (failure->reading) return JQRT_READ_ERROR;
  own_message_ = "cannot copy the input in the private directory " +
                 quoted_path(spool.path(), true) + ": " + error_text(failure->error) +
                 " (point TMPDIR elsewhere)";
  return JQRT_WRITE_ERROR;
}

// An output (and its page) is renamed from the worker's folder when that folder lies in the
// output directory and the output is a regular file or not there yet; links, devices, FIFOs
// and files written over in place go through an OutputFile of their own.
bool Worker::renamed_into_place(const DocumentPlan& d) const {
  if (!beside_outputs_) return false;
  for (const std::string* path : {&d.output, &d.page}) {
    struct stat info;
    if (path->empty()) continue;
    const bool plain = ::lstat(path->c_str(), &info) != 0 ? errno == ENOENT : S_ISREG(info.st_mode);
    if (!plain) return false;
  }
  return true;
}

// The filter writes straight into the output's private file: in the worker's folder when
// the output only needs its bytes copied there (a stream, a file written over), beside its
// target when it is to be renamed over it (through a link).
int Worker::stage_elsewhere(OutputFile& out, const DocumentPlan& d, DocumentResult& r,
                            ResultContext& context) {
  const std::string parent = private_folder_parent(inspect_destination(d.output));
  const auto error = parent.empty() ? out.open_in(folder_, d.output) : out.open(d.output);
  context.delivery = out.delivery();
  if (error) {
    // Ctrl-C while a FIFO waited for its reader: a cancel, told as one.
    if (error->error == EINTR && interrupted()) return JQRT_ABORTED;
    context.error = error->error;
    return JQRT_CANNOT_CREATE;
  }
  r.staged = out.private_path();
  return JQRT_OK;
}

// The page first, as when outputs are renamed: a Navy DIF file in place says that its
// document is done.
int Worker::deliver(OutputFile& out, const DocumentPlan& d, DocumentResult& r, int code,
                    ResultContext& context) {
  if (!r.staged_page.empty()) {
    if (const int error = deliver_page(d, r); error == EINTR && interrupted()) {
      return JQRT_ABORTED;
    }
  }
  r.staged.clear();  // the OutputFile's own, removed with it
  if (const auto error = out.commit(request_.sync)) {
    if (error->error == EINTR && interrupted()) return JQRT_ABORTED;
    context.error = error->error;
    return JQRT_WRITE_ERROR;
  }
  return code;
}

// The bytes of a staged file delivered to `destination` as any output is; the errno of what
// failed (after `opened`, or before), or 0.
int Worker::deliver_copy(const std::string& staged, const std::string& destination,
                         bool& opened) const {
  OutputFile out;
  if (const auto error = out.open(destination)) return error->error;
  opened = true;
  const int from = ::open(staged.c_str(), O_RDONLY | O_CLOEXEC);
  if (from < 0) return errno;
  const auto copy = copy_stream(from, out.fd());
  ::close(from);
  if (copy) return copy->error;
  const auto error = out.commit(request_.sync);
  return error ? error->error : 0;
}

// The staged page copied to its destination; a failure is the page's only.  The errno of what
// failed, or 0.
int Worker::deliver_page(const DocumentPlan& d, DocumentResult& r) {
  bool opened = false;
  const int error = deliver_copy(r.staged_page, d.page, opened);
  if (error != 0 && !(error == EINTR && interrupted())) {
    fail_page(r, opened ? JQRT_WRITE_ERROR : JQRT_CANNOT_CREATE,
              "cannot write the page " + quoted_path(d.page, true) + ": " + error_text(error));
    return error;
  }
  if (error == 0) ::unlink(r.staged_page.c_str());
  r.staged_page.clear();
  return error;
}

// Only the page of a Navy DIF document that is there already: staged and synced to be renamed
// into place with the others, or delivered now.
DocumentResult Worker::page_only(size_t index, const DocumentPlan& d, std::atomic<int>& percent) {
  DocumentResult r;
  ResultContext context;
  const int page = write_page(index, d.page_source, d, r, context);
  if (page == JQRT_ABORTED) {
    unstage(r);
    r.code = JQRT_ABORTED;
    r.message = "cancelled; nothing was left at " + quoted_path(d.page, true);
  } else if (page != JQRT_OK) {
    fail_page(r, page, std::move(page_message_));
  } else if (renamed_into_place(d)) {
    if (start_sync(r, JQRT_OK, context) != JQRT_OK) {
      fail_page(
          r, JQRT_WRITE_ERROR,
          "cannot write the page " + quoted_path(d.page, true) + ": " + error_text(context.error));
    }
  } else if (deliver_page(d, r) == EINTR && interrupted()) {
    r.code = JQRT_ABORTED;
    r.message = "cancelled; nothing was left at " + quoted_path(d.page, true);
  }
  page_message_.clear();
  r.page_written = r.code == JQRT_OK && r.page_code == 0;
  percent.store(100, std::memory_order_relaxed);
  return r;
}

// Write-back starts at once, while the worker converts its next documents; the worker waits
// for it (fdatasync) before it hands the output over to be renamed.  No descriptor stays
// open meanwhile, however many documents and workers there are.
int Worker::start_sync(DocumentResult& r, int code, ResultContext& context) const {
  if (!request_.sync) return code;
  for (const std::string* path : {&r.staged, &r.staged_page}) {
    if (path->empty()) continue;
    const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      context.error = errno;
      return JQRT_WRITE_ERROR;
    }
    start_write_back(fd);
    ::close(fd);
  }
  r.unsynced = true;
  return code;
}

void Worker::explain(const DocumentPlan& d, int code, ResultContext& context) const {
  if (context.error != 0) return;
  if (code == JQRT_CANNOT_OPEN) context.error = diagnose_open(d.input);
  if (code == JQRT_LIST_CANNOT_OPEN) context.error = diagnose_create(d.list);
  // The filter tells only that a write failed: a full disk is named.
  if (code == JQRT_WRITE_ERROR || (code == JQRT_ABORTED && !interrupted())) {
    context.error = diagnose_write(folder_);
  }
  context.cancelled = interrupted();
}

// The page of the Navy DIF document `source`, staged in the worker's folder: 0, 13 when
// cancelled, or the page's failure, its words in page_message_.
int Worker::write_page(size_t index, const std::string& source, const DocumentPlan& d,
                       DocumentResult& r, ResultContext& context) {
  const bool pdf = request_.page == BatchPage::pdf;
  if (pdf && !fonts_) fonts_ = std::make_unique<PdfFonts>();
  if (pdf && !fonts_->problem().empty()) {
    return page_failed("cannot make a PDF: " + fonts_->problem(), kUnavailable);
  }
  r.staged_page = staged_name(folder_, index, pdf ? ".pdf" : ".html");
  const int fd = ::open(r.staged_page.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  InputStream dif;
  const int opened = fd < 0 ? errno : dif.open(source);
  if (opened != 0 || !dif.regular()) {
    if (fd >= 0) ::close(fd);
    if (opened != 0) {
      return page_failed("cannot write the page " + quoted_path(d.page, true) + ": " +
                         error_text(opened));
    }
    return page_failed(not_twice(source, d.page), JQRT_READ_ERROR);
  }
  int write_error = 0;
  ByteSink sink([&](std::string_view bytes) {
    if (write_error == 0 && !write_all(fd, bytes)) write_error = errno;
  });
  const PageRequest page{.kind = pdf ? PageKind::pdf : PageKind::html,
                         .title = base_name(d.navy_dif),
                         .marks = false,
                         .creator = "jqr18t " JQR18T_VERSION,
                         .fonts = fonts_.get(),
                         .stop = [&] { return write_error != 0; },
                         .paper = request_.paper};
  const PageResult result = write_pages(dif, sink, page);
  if (::close(fd) != 0 && write_error == 0) write_error = errno;
  context.cancelled = interrupted();
  if (result.read_error == EINTR) return JQRT_ABORTED;
  if (write_error == 0 && result.read_error != 0) write_error = result.read_error;
  if (write_error != 0) {
    return page_failed("cannot write the page " + quoted_path(d.page, true) + ": " +
                       error_text(write_error));
  }
  if (result.changed) {
    return page_failed("cannot write the page " + quoted_path(d.page, true) + ": " +
                           quoted_path(source, false) + " was rewritten while it was read",
                       JQRT_READ_ERROR);
  }
  if (!result.pdf_error.empty()) {
    return page_failed("cannot make the PDF " + quoted_path(d.page, true) + ": " +
                       result.pdf_error);
  }
  // As show tells them, on the document's one line: the first, then how many more.
  const std::vector<std::string> problems = problem_lines("its document", result, page.kind);
  if (!problems.empty()) {
    r.page_warning = problems.front();
    if (problems.size() > 1) {
      r.page_warning +=
          "; " + std::to_string(problems.size() - 1) + " more (jqr18t check lists them)";
    }
  }
  return JQRT_OK;
}

int Worker::page_failed(const std::string& message, int code) {
  page_message_ = message;
  return code;
}

int Worker::run_filter(const DocumentPlan& d, const DocumentResult& r,
                       std::atomic<int>& percent) const {
  const std::string option = option_text(request_, d);
  const std::string listed = listed_output_name(d.output);
  Reports reports{&percent, conversion_};
  // The filter keeps its input whatever the run comes to: a handed-over one goes once its
  // output is in place, and not before.
  const JqrtRequest call{
      .intermediate_path = intermediate_.c_str(),
      .output_path = r.staged.c_str(),
      .version_text = request_.version_text.c_str(),
      .extra_options = option.c_str(),
      .progress = record_progress,
      .progress_data = &reports,
      .flags = JQRT_KEEP_INTERMEDIATE,
      .listed_output_path = listed.c_str(),
  };
  const StopOnInterrupt stopping(conversion_);
  return jqrt_convert(conversion_, &call);
}

}  // namespace jqr::cli
