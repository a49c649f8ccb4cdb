// The open modes shared by every file a run opens.
#pragma once

#include <cstdint>

#include "state/conversion_state.h"

namespace jqr {

// Opens `path` in mode 1 (read), 2 (create or truncate, read and write), 3 (read and write,
// created when missing) or 4 (append, created when missing); any other mode is mode 1.
FileHandle open_file(ConversionState& s, const char* path, int16_t mode);

}  // namespace jqr
