// Assembly of the value sequences of a header or footer from the fields of its opening token.
#pragma once

#include <cstdint>

namespace jqr {

// Appends a field's bytes (up to its US, and never more than `field_size` bytes) and then the
// NUL-ended `suffix`, without its NUL, behind the NUL-ended text already in `sequence`,
// overwriting that NUL and writing no new one.  Field bytes that would leave no room for the
// whole suffix within `capacity` are left out, so an over-long field still gives a closed
// sequence.  Returns the length of the text now in the buffer.
int16_t join_field_text(uint8_t* sequence, int16_t capacity, const uint8_t* field,
                        int16_t field_size, const char* suffix);

}  // namespace jqr
