// Puts a problem's place, words, bytes and outcome on one line.
#include "view/problem_text.h"

#include "notation/notation.h"

namespace jqr::cli {

std::string problem_text(uint64_t offset, std::string_view what, std::string_view bytes,
                         std::string_view detail) {
  std::string text = "byte " + std::to_string(offset) + ": " + std::string(what);
  if (!bytes.empty()) text += " (" + render_notation_line(bytes, View::dif) + ")";
  if (!detail.empty()) text += ": " + std::string(detail);
  return text;
}

}  // namespace jqr::cli
