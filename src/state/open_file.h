// The open modes shared by every file a run opens: the access, creation and sharing of each.
#pragma once

#include <cstdint>

#include "state/conversion_state.h"

namespace jqr {

// Open modes as the filter numbers them.  Any other number opens as kOpenRead.
inline constexpr int16_t kOpenRead = 1;    // read only; the file must exist; others may read
inline constexpr int16_t kOpenCreate = 2;  // read and write, created or truncated; exclusive
inline constexpr int16_t kOpenUpdate = 3;  // read and write from the start; created if missing
// Every write at the end; created if missing, never truncated.  A file that another holds is
// waited for until it is free or the run is stopped.
inline constexpr int16_t kOpenAppend = 4;

// Opens `path` in `mode` among the conversion's files: the handle, or kNoFile.
FileHandle open_file(ConversionState& s, const char* path, int16_t mode);

}  // namespace jqr
