// Candidate names of the temporary spill files, shared by make_temp_name and the spill buffers,
// which claim a candidate by creating it exclusively.
#pragma once

#include <cstdint>

namespace jqr {

inline constexpr int16_t kTempNameAttempts = 100;
// Beyond the clock's candidates: "JQ" and six digits, every one of them.
inline constexpr int32_t kFurtherTempNames = 1000000;

// Length of the directory part of `path`: up to and including its last '\', '/' or ':'.
int32_t directory_part_length(const char* path);

// Writes candidate `attempt` (0 to 99) for the directory of `path` into `name`, reading the clock
// anew.  False when the whole candidate does not fit in `name_size` bytes.
bool make_temp_candidate(const char* path, int16_t attempt, char* name, int32_t name_size);

// Writes further candidate `number` (0 to kFurtherTempNames - 1) for the directory of `path`:
// "JQ", the number in six digits, ".TMP", the same 8.3 form as the clock's candidates.  False
// when it does not fit in `name_size` bytes.
bool make_further_temp_candidate(const char* path, int32_t number, char* name, int32_t name_size);

}  // namespace jqr
