// Staged outputs of a batch made durable and renamed into place.
#include "commands/batch_commit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

// Renames a staged file into place; the errno of what failed, or 0.  A replaced file's
// permissions and owner go to its successor; a new one keeps those it was made with.
int place(const std::string& staged, const std::string& destination) {
  struct stat existing;
  if (::stat(destination.c_str(), &existing) == 0) {
    if (S_ISDIR(existing.st_mode)) return EISDIR;
    if (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid()) {
      [[maybe_unused]] const int ignored =
          ::chown(staged.c_str(), existing.st_uid, existing.st_gid);
    }
    if (::chmod(staged.c_str(), existing.st_mode & 07777) != 0) return errno;
  }
  return ::rename(staged.c_str(), destination.c_str()) == 0 ? 0 : errno;
}

// The page goes first: a Navy DIF file in place says that its document is done.
void put_in_place(const DocumentPlan& d, DocumentResult& r) {
  if (!r.staged_page.empty()) {
    if (const int error = place(r.staged_page, d.page); error != 0) {
      return fail(d, r, error == EISDIR ? JQRT_CANNOT_CREATE : JQRT_WRITE_ERROR, error);
    }
    r.staged_page.clear();
  }
  if (const int error = place(r.staged, d.output); error != 0) {
    return fail(d, r, error == EISDIR ? JQRT_CANNOT_CREATE : JQRT_WRITE_ERROR, error);
  }
  r.staged.clear();
  if (r.drop_input) ::unlink(d.input.c_str());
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
  for (const StagedDocument& d : group) put_in_place(*d.plan, *d.result);
  if (sync_) ::fsync(output_dir_);
}

}  // namespace jqr::cli
