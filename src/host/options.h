// The command options of the argument vector.
#pragma once

#include <cstdint>

#include "state/conversion_state.h"

namespace jqr {

inline constexpr int16_t kOptionListTokens = 0x08;
inline constexpr int16_t kOptionMarkInline = 0x20;

// Reads `count` option arguments (upper-casing their first three characters in place).
int16_t parse_options(ConversionState& s, int16_t count, char** args);

}  // namespace jqr
