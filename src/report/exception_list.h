// What becomes of tokens that the command table does not hold.
#pragma once

#include <cstdint>

#include "state/conversion_state.h"

namespace jqr {

int16_t open_exception_list(ConversionState& s, const char* path);
int16_t close_exception_list(ConversionState& s);
int16_t report_unknown_token(ConversionState& s, FileHandle input, FileHandle output,
                             uint8_t* work);

}  // namespace jqr
