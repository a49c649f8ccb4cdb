// What a batch does with each document, worked out before anything is converted: where its
// output, exception list and page go, and whether it is converted at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/batch.h"

namespace jqr::cli {

struct DocumentPlan {
  std::string input;
  std::string output;
  std::string list;       // the exception list a message names, when one is asked for
  std::string list_path;  // that list as the filter is given it: absolute
  std::string page;       // the page written beside the output, when one is asked for
  uint64_t size = 0;
  bool skipped = false;  // --skip-existing: its output (and its page) were there already
  // The Navy DIF document a page is written from without converting anything: a Navy DIF
  // input, or (--skip-existing) an output already there whose page is not.
  std::string page_source;
  // The document's Navy DIF file once the batch is done: its output, or the input itself.
  std::string navy_dif;
  bool converts() const { return !skipped && page_source.empty() && !output.empty(); }
};

// A Navy DIF document given to a batch that writes pages or a book: its name ends in .dif.
bool is_navy_dif_input(const std::string& input);

struct BatchPlan {
  // Non-zero when the request cannot be carried out, after saying why on standard error: the
  // exit status.
  int refusal = 0;
  std::string folder;                   // the output directory, absolute
  std::vector<DocumentPlan> documents;  // one per file of the request, in its order
};

// Refused: standard input among the files, two inputs that would be written to one output or
// page, a book that would be written over one of the batch's files, or an output directory
// named relative to a current folder that cannot be told.
BatchPlan plan_batch(const BatchRequest& request);

}  // namespace jqr::cli
