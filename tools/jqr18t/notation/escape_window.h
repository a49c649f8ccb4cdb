// The bytes around a malformed escape, shown in the readable notation on one line: the window
// every message about an ESC that GS does not follow ends with.
#pragma once

#include <cstdint>
#include <string>

namespace jqr::cli {

// Bytes shown on each side of the ESC.
inline constexpr uint64_t kEscapeWindowSide = 16;

// The bytes of the file at `path` around the ESC at `offset`, the ESC marked and "..." for the
// bytes left out before or after; empty when the file cannot be read or holds no ESC there any
// more (it changed since the run).
std::string escape_window(const std::string& path, uint64_t offset);

}  // namespace jqr::cli
