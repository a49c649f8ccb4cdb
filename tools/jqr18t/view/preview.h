// A Navy DIF document as plain text a person can read.
#pragma once

#include <string>
#include <string_view>

#include "common/byte_sink.h"
#include "view/dif_reader.h"

namespace jqr::cli {

// Line ends become new lines and TAB stays TAB; the document frame, text starts, headers and
// footers are marked on lines of their own; characters sent in the three character sets come
// out as the Unicode characters they were translated from.  Other control sequences are left
// out.  With `colour` the marks are dimmed for a terminal.
class PreviewWriter {
 public:
  PreviewWriter(ByteSink& out, bool colour);
  void event(const DifEvent& e);
  void finish();

 private:
  void mark(std::string_view text);
  void fault(std::string_view bytes);
  void coloured(std::string_view colour, const std::string& text);
  void style(uint8_t style);
  void new_line_unless_at_one();

  ByteSink& sink_;
  std::string& out_;
  bool colour_;
  uint8_t style_ = 0;
  char last_ = '\n';  // the last byte handed on; a line end before the first
};

// A whole document at once.
std::string render_preview(std::string_view dif, bool colour = false);

}  // namespace jqr::cli
