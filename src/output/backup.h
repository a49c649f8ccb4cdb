// Taking written bytes back out of the Navy DIF output, across buffers and from the file.
#pragma once

#include <cstdint>

#include "state/conversion_state.h"

namespace jqr {

int16_t take_back_output_byte(ConversionState& s);

}  // namespace jqr
