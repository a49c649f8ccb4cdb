// The book of a batch: every document's pages in one PDF, in the order given.
#pragma once

#include <span>

#include "commands/batch.h"
#include "commands/batch_plan.h"

namespace jqr::cli {

// Writes the book of the documents' Navy DIF files (DocumentPlan::navy_dif), each bookmarked
// under its name and its pages labelled with it, a page at a time; the book appears whole or
// not at all.  Returns 0, or the status of the failure after saying it on standard error.
int write_book(const BatchRequest& request, std::span<const DocumentPlan* const> documents);

}  // namespace jqr::cli
