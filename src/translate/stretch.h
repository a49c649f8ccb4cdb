// The driver's buffered path: text and the commonest whole tokens translated straight from the
// input buffer into the output buffer, wherever doing so is the same as taking the input byte
// by byte through the reader, the dispatch and the handlers.
#pragma once

#include "state/conversion_state.h"

namespace jqr {

// Translates from the reader's position as far as the buffered path may go, and stops in front
// of the first byte it leaves to the byte-by-byte road: a token it does not translate itself,
// a byte that only a refill, a progress threshold or a switch of the output buffers may follow.
// Reads and writes no file, so it cannot fail.
void translate_buffered_stretch(ConversionState& s);

}  // namespace jqr
