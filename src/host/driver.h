// One conversion from start to end.
#pragma once

#include <cstdint>

#include "state/conversion_state.h"

namespace jqr {

// argv[1] is the output path, argv[2..argc-1] are options; argv[0] is not read.
int16_t convert_document(ConversionState& s, int16_t argc, char** argv);

// The driver loop: text to the output, tokens to the dispatch, other bytes dropped with the
// warning flag set, until the end of the input (0) or a failure (its result).
int16_t run_driver_loop(ConversionState& s);

// Drops a token of code 4388 that opens the intermediate file.
int16_t probe_leading_token(ConversionState& s);

}  // namespace jqr
