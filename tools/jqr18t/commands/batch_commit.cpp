// Staged outputs of a batch made durable and renamed into place.
#include "commands/batch_commit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/delivery.h"
#include "common/file_io.h"
#include "common/messages.h"
#include "jqr18t.h"

namespace jqr::cli {
namespace {

// The page and the output on the disk; the errno of the first that failed, or 0.
int wait_for_disk(const DocumentResult& r) {
  for (const std::string* path : {&r.staged_page, &r.staged}) {
    if (path->empty()) continue;
    const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
    const bool synced = fd >= 0 && ::fdatasync(fd) == 0;
    const int error = errno;
    if (fd >= 0) ::close(fd);
    if (!synced) return error;
  }
  return 0;
}

// Renames a staged file into place, as every output replaces a file; the errno of what
// failed, or 0.  Only the batch's own files are synced, by the workers, beforehand.
int place(const std::string& staged, const std::string& destination) {
  const int fd = ::open(staged.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int error = ready_to_replace(fd, destination, false);
  ::close(fd);
  if (error != 0) return error;
  return ::rename(staged.c_str(), destination.c_str()) == 0 ? 0 : errno;
}

// The page goes first: a Navy DIF file in place says that its document is done.  A page that
// cannot take its name is the page's failure only.  False when the document failed instead,
// or only its page was asked of it.
bool put_in_place(const DocumentPlan& d, DocumentResult& r) {
  if (!r.staged_page.empty()) {
    if (const int error = place(r.staged_page, d.page); error != 0) {
      fail_page(
          r, error == EISDIR ? JQRT_CANNOT_CREATE : JQRT_WRITE_ERROR,
          "cannot put the page " + quoted_path(d.page, true) + " in place: " + error_text(error));
    }
    r.staged_page.clear();
  }
  if (r.staged.empty()) return false;  // only a page was asked of this document
  if (const int error = place(r.staged, d.output); error != 0) {
    fail(d, r, error == EISDIR ? JQRT_CANNOT_CREATE : JQRT_WRITE_ERROR, error);
    return false;
  }
  r.staged.clear();
  return true;
}

// The outputs took their names, but the directory did not reach the disk: they may not
// survive a crash, and their handed-over inputs stay.
void not_durable(const DocumentPlan& d, DocumentResult& r, int error) {
  r.code = JQRT_WRITE_ERROR;
  r.drop_input = false;
  ResultContext context;
  context.error = error;
  context.placed = true;
  r.message = message_for(d, r.code, context);
}

}  // namespace

void make_durable(const DocumentPlan& document, DocumentResult& result) {
  if (!result.unsynced) return;
  if (const int error = wait_for_disk(result); error != 0) {
    fail(document, result, JQRT_WRITE_ERROR, error);
  }
  result.unsynced = false;
}

void Committer::commit(std::span<const StagedDocument> group) const {
  if (group.empty()) return;
  std::vector<StagedDocument> placed;
  for (const StagedDocument& d : group) {
    if (put_in_place(*d.plan, *d.result)) placed.push_back(d);
  }
  const int error = sync_ && ::fsync(output_dir_) != 0 ? errno : 0;
  for (const StagedDocument& d : placed) {
    if (error != 0) {
      not_durable(*d.plan, *d.result, error);
    } else {
      drop_handed_over(*d.plan, *d.result);
    }
  }
}

}  // namespace jqr::cli
