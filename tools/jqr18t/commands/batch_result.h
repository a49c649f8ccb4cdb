// What became of one document of a batch: the record a worker hands back for it, which the
// committer then completes or turns into a failure.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>

#include "commands/batch_plan.h"
#include "commands/hand_over.h"
#include "common/delivery.h"
#include "common/messages.h"

namespace jqr::cli {

struct DocumentResult {
  int code = 0;
  std::string message;
  std::string staged;       // the output under its private name, until it is in place
  std::string staged_page;  // the page under its private name
  bool unsynced = false;    // the worker still has to wait for the two to reach the disk
  bool drop_input = false;  // --hand-over: the input goes once the output is in place
  std::optional<ConvertedFile> input_file;  // the regular file that was converted, to drop that one
  std::string input_kept;  // --hand-over: why the input stayed although it was converted
  // A page that could not be written costs its document nothing else: its code and message.
  int page_code = 0;
  std::string page_message;
  bool page_written = false;  // of a document only a page was asked of: it is in place
  // The page is written, but its document has problems: the first, and how many more.
  std::string page_warning;
  bool staged_any() const { return !staged.empty() || !staged_page.empty(); }
};

// The page of the document failed with `code`: whatever of it is staged goes.
void fail_page(DocumentResult& result, int code, std::string message);

// The line for the document's result `code`, with what `context` knows besides.
std::string message_for(const DocumentPlan& document, int code, ResultContext context);

// Removes whatever of the document is still staged.
void unstage(DocumentResult& result);

// The document failed with `code` for the errno `error`: nothing of it is left staged.
void fail(const DocumentPlan& document, DocumentResult& result, int code, int error,
          Delivery delivery = Delivery::replace);
DocumentResult failure(const DocumentPlan& document, int code, int error);

// A handed-over input goes, once its output is in place (`output` tells how it got there), as
// hand_over() allows; why it stayed otherwise goes into `input_kept`.
void drop_handed_over(const DocumentPlan& document, DocumentResult& result,
                      Delivery output = Delivery::replace);

}  // namespace jqr::cli
