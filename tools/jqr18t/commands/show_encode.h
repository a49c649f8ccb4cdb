// The show and encode commands: documents in the readable notation and back.
#pragma once

#include <optional>
#include <string>

#include "notation/notation.h"
#include "view/paper.h"

namespace jqr::cli {

enum class ColourChoice : uint8_t { automatic, always, never };

struct ShowRequest {
  std::string file;          // a path or "-"
  std::optional<View> view;  // detected when unset
  bool preview = false;
  bool html = false;   // the print preview as a web page
  bool pdf = false;    // the pages as a PDF
  bool marks = false;  // with html: margins, text starts, headers and footers marked
  Paper paper;         // with html or pdf: the sheets
  ColourChoice colour = ColourChoice::automatic;
  std::string output = "-";  // a path, or "-" for standard output
  int step_fd = -1;          // the preview's conversion reports its steps to a supervisor
};
int run_show(const ShowRequest& request);

struct EncodeRequest {
  std::string file;    // a path, or "-" for standard input
  std::string output;  // a path, "-" for standard output, empty for the default
};
// The default output: FILE with the extension ".int", standard output for standard input.
std::string default_encode_output(const std::string& file);
int run_encode(const EncodeRequest& request);
// The token names the notation knows, with what the filter does with each.
void print_token_names();

}  // namespace jqr::cli
