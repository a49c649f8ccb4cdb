// --hand-over: convert and batch delete an input once its output is in place, as the filter
// deletes a host's intermediate file; but only a file that is plainly the one converted, and
// only once a regular file holds its document.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "common/delivery.h"

namespace jqr::cli {

// The regular file that was opened and converted, as it was when the conversion opened it;
// none for an input that was no regular file then (a FIFO, a device, standard input).
struct ConvertedFile {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};

  static ConvertedFile of(const struct stat& info) {
    return {info.st_dev, info.st_ino, info.st_size, info.st_mtim};
  }
};

// Deletes `path` when its own name is a regular file (not a symbolic link to one) that is
// still `converted`, unchanged, and its output reached the disk as a file (`output`, a
// replace or an overwrite).  Otherwise the path stays, and the clause that says why is
// returned ("it is a symbolic link ..."): a link's target was never named for deletion, a
// device or a FIFO is no document, a file put in the path's place during the run was never
// converted, one that grew or changed meanwhile was converted only in part, and an output sent
// to a stream, a FIFO or a device is held by no file.
std::optional<std::string> hand_over(const std::string& path,
                                     const std::optional<ConvertedFile>& converted,
                                     Delivery output);

}  // namespace jqr::cli
