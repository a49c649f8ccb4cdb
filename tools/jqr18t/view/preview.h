// A Navy DIF document as plain text a person can read.
#pragma once

#include <string>
#include <string_view>

namespace jqr::cli {

// Line ends become new lines and TAB stays TAB; the document frame, text starts, headers and
// footers are marked on lines of their own; characters sent in the three character sets come
// out as the Unicode characters they were translated from.  Other control sequences are left
// out.  With `colour` the marks are dimmed for a terminal.
std::string render_preview(std::string_view dif, bool colour = false);

}  // namespace jqr::cli
