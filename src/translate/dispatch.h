// Dispatch of one token, after its ESC, through the command table.
#pragma once

#include <cstdint>

#include "state/conversion_state.h"

namespace jqr {

int16_t dispatch_token(ConversionState& s, FileHandle output, FileHandle input, uint8_t* work);

}  // namespace jqr
