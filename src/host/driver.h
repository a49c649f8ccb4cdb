// One conversion from start to end, the error latch and the open modes shared by every file.
#pragma once

#include <cstdint>

#include "state/conversion_state.h"

namespace jqr {

// argv[1] is the output path, argv[2..argc-1] are options; argv[0] is not read.
int16_t convert_document(ConversionState& s, int16_t argc, char** argv);

// Records an error that cannot be returned: 5 and 12 set the warning flag and give 0, every
// other code sets the abort flag and is given back.
int16_t latch_error(ConversionState& s, int16_t code);

// Opens `path` in mode 1 (read), 2 (create or truncate, read and write), 3 (read and write,
// created when missing) or 4 (append, created when missing); any other mode is mode 1.
FileHandle open_file(ConversionState& s, const char* path, int16_t mode);

// The driver loop: text to the output, tokens to the dispatch, other bytes dropped with the
// warning flag set, until the end of the input (0) or a failure (its result).
int16_t run_driver_loop(ConversionState& s);

// Drops a token of code 4388 that opens the intermediate file.
int16_t probe_leading_token(ConversionState& s);

}  // namespace jqr
