// The driver's buffered path inside a header or footer.
#pragma once

#include "state/conversion_state.h"

namespace jqr {

// Translates the text of an open header or footer straight from the input buffer into the
// output buffer: text, each '#' three times, and the tokens without fields that a header holds
// most (the page number mark, the sequences kept out of headers, the closing token, after which
// it stops).  Stops in front of the first byte it leaves to the byte-by-byte road, as the
// buffered path does, so the bytes, counts and state are those of that road.  Reads and writes
// no file, so it cannot fail.
void translate_header_text(ConversionState& s);

}  // namespace jqr
