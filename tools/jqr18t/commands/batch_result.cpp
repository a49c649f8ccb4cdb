// The failures of a batch's documents, however far each got.
#include "commands/batch_result.h"

#include <sys/stat.h>
#include <unistd.h>

namespace jqr::cli {

// Keeps a document's record consistent when something fails: staged files are unlinked and their
// paths emptied together, and the code is stored beside its worded line. A failure of the whole
// document clears both staged files, while a page's failure touches the page fields alone and
// leaves the output staged. Dropping a handed-over input is a separate step, for once the output
// is in place.
std::string message_for(const DocumentPlan& document, int code, ResultContext context) {
  context.input = document.input;
  context.output = document.output;
  context.list = document.list;
  return describe_result(static_cast<int16_t>(code), context);
}

void unstage(DocumentResult& result) {
  result.unsynced = false;
  for (std::string* staged : {&result.staged, &result.staged_page}) {
    if (!staged->empty()) ::unlink(staged->c_str());
    // An empty path means nothing is staged, so a second call unlinks nothing.
    staged->clear();
  }
}

void fail(const DocumentPlan& document, DocumentResult& result, int code, int error,
          Delivery delivery) {
  unstage(result);
  result.code = code;
  ResultContext context;
  context.error = error;
  context.delivery = delivery;
  result.message = message_for(document, code, context);
}

void fail_page(DocumentResult& result, int code, std::string message) {
  if (!result.staged_page.empty()) ::unlink(result.staged_page.c_str());
  result.staged_page.clear();
  result.page_code = code;
  result.page_message = std::move(message);
  result.page_written = false;
  result.page_warning.clear();
}

void drop_handed_over(const DocumentPlan& document, DocumentResult& result, Delivery output) {
  if (!result.drop_input) return;
  // Cleared before the attempt, so the input is handed over at most once for each result.
  result.drop_input = false;
  if (auto kept = hand_over(document.input, result.input_file, output)) result.input_kept = *kept;
}

DocumentResult failure(const DocumentPlan& document, int code, int error) {
  DocumentResult result;
  fail(document, result, code, error);
  return result;
}

}  // namespace jqr::cli
