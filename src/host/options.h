// The command options of the argument vector.
#pragma once

#include <cstdint>

#include "state/conversion_state.h"
#include "state/option_flags.h"

namespace jqr {

// Reads `count` option arguments (upper-casing their first three characters in place).
int16_t parse_options(ConversionState& s, int16_t count, char** args);

}  // namespace jqr
