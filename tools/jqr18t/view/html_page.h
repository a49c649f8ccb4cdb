// A Navy DIF document's pages as one self-contained web page: inline style, no script, nothing
// fetched.
#pragma once

#include <string>

#include "view/page_model.h"

namespace jqr::cli {

struct HtmlOptions {
  std::string title;   // the document's name
  bool marks = false;  // draw the margins, text starts, headers and footers as marks
};

std::string render_html(const PageModel& model, const HtmlOptions& options);

}  // namespace jqr::cli
