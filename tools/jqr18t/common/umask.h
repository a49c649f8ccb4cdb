// The process's file-creation mask, read without changing it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

namespace jqr::cli {

// The mask every new file of this process gets.  umask() tells the mask only by setting it,
// and the mask is the whole process's: a file another thread creates while it is set to
// anything else gets that instead, 0666 where 0644 was meant.  So it is read from
// /proc/self/status; where /proc is not mounted, by a child process, which may set its own
// copy; and where not even a child can be started, it is taken to be 077, which gives no one
// but the owner anything.
mode_t process_umask();

// The mask on the Umask: line of the text of a /proc/PID/status, if it has a well-formed one.
std::optional<mode_t> umask_in_status(std::string_view status);

// The mask as a child process sees it (the parent's, inherited); nothing when no child could
// be started or it told nothing.
std::optional<mode_t> umask_read_by_child();

}  // namespace jqr::cli
