// One worker of a batch: its conversion object and its folder, and the step that converts one
// document and hands back what became of it.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "commands/batch.h"
#include "commands/batch_plan.h"
#include "commands/batch_result.h"
#include "common/private_folder.h"
#include "jqr18t.h"
#include "view/pages.h"

namespace jqr::cli {

// One worker's own: its conversion object, and a folder of its own inside the batch's private
// folder.  The filter reads each input there through a link, writes its output there under a
// private name and puts a column block's temporary files there, so the workers never create
// or remove names in one directory at the same time, an output is renamed into place without
// crossing file systems, and the user's input folder is never written.
class Worker {
 public:
  Worker(const BatchRequest& request, JqrtConversion* conversion, std::string folder,
         bool beside_outputs);

  // Converts the document, the `index`th of the batch, telling its progress in `percent`, and
  // writes its page; or, for a Navy DIF document already there, writes only its page.  A
  // converted output or page that is to be renamed into place is left staged, its write-back
  // started; any other is delivered to its path now.
  DocumentResult convert(size_t index, const DocumentPlan& d, std::atomic<int>& percent);

  void cancel() { jqrt_cancel(conversion_); }

 private:
  bool renamed_into_place(const DocumentPlan& d) const;
  int stage_elsewhere(OutputFile& out, const DocumentPlan& d, DocumentResult& r,
                      ResultContext& context);
  int deliver(OutputFile& out, const DocumentPlan& d, DocumentResult& r, int code,
              ResultContext& context);
  int deliver_copy(const std::string& staged, const std::string& destination, bool& opened) const;
  int start_sync(DocumentResult& r, int code, ResultContext& context) const;
  void explain(const DocumentPlan& d, int code, ResultContext& context) const;
  DocumentResult page_only(size_t index, const DocumentPlan& d, std::atomic<int>& percent);
  int deliver_page(const DocumentPlan& d, DocumentResult& r);
  int write_page(size_t index, const std::string& source, const DocumentPlan& d, DocumentResult& r,
                 ResultContext& context);
  int page_failed(const std::string& message, int code = JQRT_WRITE_ERROR);
  int take_input(const DocumentPlan& d, DocumentResult& r, WorkDir& spool, ResultContext& context);
  int copy_input(int from, WorkDir& spool, ResultContext& context);
  int run_filter(const DocumentPlan& d, const DocumentResult& r, std::atomic<int>& percent) const;

  const BatchRequest& request_;
  JqrtConversion* conversion_;
  std::string folder_;
  std::string link_;
  bool beside_outputs_;
  std::unique_ptr<PdfFonts> fonts_;  // loaded on the worker's thread at its first PDF
  std::string page_message_;         // why the page of the document at hand was not written
  std::string own_message_;  // a failure of the worker's own for the document at hand, in its words
  std::string intermediate_;  // what the filter reads: the link, or the copy
};

}  // namespace jqr::cli
