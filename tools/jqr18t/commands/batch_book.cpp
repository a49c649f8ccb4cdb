// The book: one PDF writer for the whole batch, each document read twice into it in turn.
#include "commands/batch_book.h"

#include <cerrno>
#include <cstdio>

#include "common/exit_status.h"
#include "common/file_io.h"
#include "common/input_stream.h"
#include "common/interrupts.h"
#include "common/messages.h"
#include "common/output_stream.h"
#include "common/paths.h"
#include "jqr18t.h"
#include "view/pages.h"

namespace jqr::cli {
namespace {

// Draws the documents of a batch into one PDF through a single PdfBook, whose bytes pass through a
// sink into one OutputStream. Each document is opened, checked and added in the order of the span;
// then the book is finished and the stream committed, in that order. A document that cannot be
// read ends the whole book before the commit, while a damaged one only adds messages and changes
// the final status. Failures are printed by one helper that hands back the status to return.
int said(const std::string& book, const std::string& why, int status) {
  std::fprintf(stderr, "jqr18t: the book %s was not written: %s\n", quoted_path(book, true).c_str(),
               why.c_str());
  return status;
}

}  // namespace

int write_book(const BatchRequest& request, std::span<const DocumentPlan* const> documents) {
  PdfFonts fonts;
  // Checked before the output is opened, so missing fonts leave no output begun.
  if (!fonts.problem().empty()) return said(request.book, fonts.problem(), kUnavailable);
  OutputStream out;
  if (const auto error = out.open(request.book)) {
    if (error->error == EINTR && interrupted())
      return said(request.book, "cancelled", JQRT_ABORTED);
    return said(request.book, error_text(error->error), JQRT_CANNOT_CREATE);
  }
  // The sink holds a reference to the stream and returns nothing to the writer, so failed writes
  // have to be looked for with out.failed().
  ByteSink sink([&out](std::string_view bytes) { out.write(bytes); });
  PdfBook book(sink, fonts,
               PdfOptions{.title = base_name(request.book),
                          .creator = "jqr18t " JQR18T_VERSION,
                          .paper = request.paper});
  bool problems = false;
  for (const DocumentPlan* d : documents) {
    InputStream dif;
    if (const int error = dif.open(d->navy_dif); error != 0) {
      return said(request.book,
                  "cannot open " + quoted_path(d->navy_dif, false) + ": " + error_text(error),
                  JQRT_CANNOT_OPEN);
    }
    if (!dif.regular()) {  // a document is read twice, which a pipe or a device cannot give
      return said(request.book,
                  quoted_path(d->navy_dif, false) + " is not a regular file, to be read twice",
                  JQRT_READ_ERROR);
    }
    const PageResult pages =
        book.add(dif, base_name(d->navy_dif), [&out] { return out.failed() || interrupted(); });
    // Tested ahead of the other read errors, so that a cancelled run is not reported as an
    // unreadable document.
    if (pages.read_error == EINTR || interrupted()) {
      return said(request.book, "cancelled", JQRT_ABORTED);
    }
    if (pages.read_error != 0) {
      return said(
          request.book,
          "cannot read " + quoted_path(d->navy_dif, false) + ": " + error_text(pages.read_error),
          JQRT_READ_ERROR);
    }
    if (pages.changed) {
      return said(request.book,
                  quoted_path(d->navy_dif, false) + " was rewritten while it was read",
                  JQRT_READ_ERROR);
    }
    // Leaves without a message: the commit below gives the reason, and pages cut short by a failed
    // write are not blamed on the document.
    if (out.failed()) break;
    // A damaged document is drawn as well as it can be, and what it lacks is told as show
    // tells it.
    for (const std::string& line :
         problem_lines(quoted_path(d->navy_dif, false) + " in the book", pages, PageKind::pdf)) {
      std::fprintf(stderr, "jqr18t: %s\n", line.c_str());
      problems = true;
    }
  }
  const std::string unfinished = book.finish();
  if (!unfinished.empty() && !out.failed()) {
    return said(request.book, "cairo: " + unfinished, JQRT_WRITE_ERROR);
  }
  if (const auto error = out.commit(request.sync)) {
    if (error->error == EINTR && interrupted())
      return said(request.book, "cancelled", JQRT_ABORTED);
    return said(request.book, error_text(error->error), JQRT_WRITE_ERROR);
  }
  if (!request.quiet) {
    std::fprintf(stderr, "jqr18t: the book %s was written: %zu %s, %zu %s\n",
                 quoted_path(request.book, true).c_str(), documents.size(),
                 documents.size() == 1 ? "document" : "documents", book.pages(),
                 book.pages() == 1 ? "page" : "pages");
  }
  // The warnings status still means a written book: one damaged document among three gives its
  // messages, a committed PDF and JQRT_CONVERTED_WARNINGS.
  return problems ? JQRT_CONVERTED_WARNINGS : 0;
}

}  // namespace jqr::cli
