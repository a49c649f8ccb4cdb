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
  bool skipped = false;  // --skip-existing: its output was there already
};

struct BatchPlan {
  // Non-zero when the request cannot be carried out, after saying why on standard error: the
  // exit status.
  int refusal = 0;
  std::string folder;                   // the output directory, absolute
  std::vector<DocumentPlan> documents;  // one per file of the request, in its order
};

// Refused: standard input among the files, two inputs that would be converted to one output,
// or an output directory named relative to a current folder that cannot be told.
BatchPlan plan_batch(const BatchRequest& request);

}  // namespace jqr::cli
