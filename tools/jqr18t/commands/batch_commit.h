// The committer of a batch: staged outputs made durable by the workers that wrote them, then
// put in place a group at a time by the main thread.
#pragma once

#include <span>
#include <string>

#include "commands/batch_plan.h"
#include "commands/batch_result.h"

namespace jqr::cli {

// Waits for a staged output and its page to reach the disk, on the thread of the worker that
// wrote them, before they are handed over to take their names: a file under its final name is
// always whole.  A failure fails the document.
void make_durable(const DocumentPlan& document, DocumentResult& result);

struct StagedDocument {
  const DocumentPlan* plan;
  DocumentResult* result;
};

class Committer {
 public:
  // `output_dir` is open on the output directory; `sync` says whether its entries are synced.
  Committer(int output_dir, bool sync) : output_dir_(output_dir), sync_(sync) {}

  // The group's outputs take their names, then the directory's new entries reach the disk,
  // and then a handed-over input goes.  A directory that cannot be synced fails the documents
  // that took their names, and keeps their inputs.
  void commit(std::span<const StagedDocument> group) const;

 private:
  const int output_dir_;
  const bool sync_;
};

}  // namespace jqr::cli
