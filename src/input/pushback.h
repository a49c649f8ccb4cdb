// Bytes returned to the input, delivered last in first out before the file's own bytes.
#pragma once

#include <cstdint>

#include "state/conversion_state.h"

namespace jqr {

// Stores the low 8 bits of `byte`; always 0.  A byte that cannot be kept (no spill buffer to be
// had, a failed temporary file) latches a hard error, so the run ends as failed.
int16_t push_back_byte(ConversionState& s, int16_t byte);

// Takes the newest pushed-back byte into *byte; false when none is held.
bool take_pushed_back(ConversionState& s, uint8_t* byte);

// Releases the store and any spill buffer it holds.
void release_pushback(ConversionState& s);

}  // namespace jqr
