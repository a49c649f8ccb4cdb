// The Navy DIF writer: two alternating buffers, the older one held back until the other fills.
#pragma once

#include <cstdint>

#include "state/conversion_state.h"

namespace jqr {

int16_t put_output_byte(ConversionState& s, uint8_t byte);
int16_t write_output_bytes(ConversionState& s, const uint8_t* bytes, int16_t count);
int16_t finish_output(ConversionState& s);

// Bytes that can be put before the one that fills the current buffer and switches, that one
// included.
int16_t output_room(const ConversionState& s);

}  // namespace jqr
