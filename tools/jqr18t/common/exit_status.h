// The exit statuses of every command of the program and of the Python package's commands: a
// conversion's result code as it is (0 to 15), and these for what happens before or around a
// conversion.  Numbers from sysexits, so that a script can tell them from the result codes.
#pragma once

namespace jqr::cli {

inline constexpr int kUsageError = 64;     // the command line is wrong
inline constexpr int kNotationError = 65;  // the readable notation does not parse
inline constexpr int kNoInput = 66;        // a pattern or list that names no document
// Something the command needs is missing or unreachable: the library, a font, a cluster, a
// scheduler.
inline constexpr int kUnavailable = 69;
inline constexpr int kCannotStart = 71;  // the service cannot start: address in use, its folder

}  // namespace jqr::cli
