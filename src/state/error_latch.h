// The error latch: how a routine deep in a run records an error it cannot return.
#pragma once

#include <cstdint>

#include "state/conversion_state.h"

namespace jqr {

// Records an error that cannot be returned: 5 and 12 set the warning flag and give 0, every
// other code sets the abort flag and is given back.
int16_t latch_error(ConversionState& s, int16_t code);

}  // namespace jqr
