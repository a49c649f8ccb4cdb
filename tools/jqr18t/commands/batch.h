// Many conversions at once in one process: worker threads, each with a conversion object of its
// own, and the outputs put in place a group at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "view/paper.h"

namespace jqr::cli {

// The page of every converted document that a batch can write beside its output.
enum class BatchPage : uint8_t { none, html, pdf };

struct BatchRequest {
  std::vector<std::string> files;
  // A list of the files instead: its path, or "-" for standard input, one path a line or
  // NUL-separated; read as the workers need the documents.
  std::string list;
  char list_separator = '\n';
  std::string output_dir;
  unsigned jobs = 1;
  bool list_tokens = false;  // each document's exception list beside its output, NAME.lst
  bool mark_tokens = false;
  std::string raw_option;
  std::string version_text;
  bool hand_over = false;
  bool sync = true;
  bool quiet = false;
  bool progress_bar = false;
  BatchPage page = BatchPage::none;  // NAME.html or NAME.pdf beside NAME.dif
  bool skip_existing = false;        // a document whose output is there already is not converted
  Paper paper;                       // the sheets of the pages
  std::string book;                  // every document's pages in one PDF, when not empty
};

// Converts every file into the output directory (made when missing, but not its parents, and
// only when there is something to convert) and prints a summary.  Returns 0 when all
// converted cleanly (or were skipped), 12 when some converted with warnings and none failed,
// 13 when cancelled before every document was converted, 66 when a list names no file or
// cannot be read, and otherwise the result code of the first failed document in the order
// given.
int run_batch(const BatchRequest& request);

}  // namespace jqr::cli
