// A Navy DIF document's pages as one self-contained web page: inline style, no script, nothing
// fetched.
#pragma once

#include <memory>
#include <string>

#include "common/byte_sink.h"
#include "view/page_model.h"
#include "view/paper.h"

namespace jqr::cli {

struct HtmlOptions {
  std::string title;   // the document's name, any bytes: shown by display_name()
  bool marks = false;  // draw the margins, text starts, headers and footers as marks
  Paper paper;         // the sheets it prints on
};

// Writes the page as the pages come: the head, then each page, then the notes.
class HtmlWriter {
 public:
  HtmlWriter(ByteSink& out, const HtmlOptions& options, const DocumentMeasure& measure);
  ~HtmlWriter();
  HtmlWriter(const HtmlWriter&) = delete;
  HtmlWriter& operator=(const HtmlWriter&) = delete;

  void begin();
  // `faults` are the notes a fault's cell points into.
  void page(const Page& page, const std::vector<Note>& faults);
  void end(const std::vector<Note>& faults, const std::vector<Note>& unshown,
           const std::vector<Note>& problems);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// A whole document's page at once.
std::string render_html(const PageModel& model, const HtmlOptions& options);

}  // namespace jqr::cli
