// --hand-over: convert and batch delete an input once its output is in place, as the filter
// deletes a host's intermediate file; but only a file that is plainly the one converted.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>

namespace jqr::cli {

// The device and inode of the regular file that was opened and converted; none for an input
// that was no regular file when it was opened (a FIFO, a device, standard input).
using ConvertedFile = std::optional<std::pair<dev_t, ino_t>>;

// Deletes `path` when its own name is a regular file (not a symbolic link to one) that is
// still `converted`.  Otherwise the path stays, and the clause that says why is returned
// ("it is a symbolic link ..."): a link's target was never named for deletion, a device or a
// FIFO is no document, and a file put in the path's place during the run was never converted.
std::optional<std::string> hand_over(const std::string& path, const ConvertedFile& converted);

}  // namespace jqr::cli
