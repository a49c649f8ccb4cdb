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
  std::string list;  // the exception list a message names, when one is asked for
  std::string page;  // the page written beside the output, when one is asked for
  uint64_t size = 0;
  bool skipped = false;  // --skip-existing: its output was there already
};

// One plan per file of the request, in its order; nothing (after saying why on standard
// error) when the request cannot be carried out: standard input among the files, or two inputs
// that would be converted to one output.
std::optional<std::vector<DocumentPlan>> plan_batch(const BatchRequest& request);

}  // namespace jqr::cli
