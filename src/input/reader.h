// Buffered reading of the intermediate file; pushed-back bytes come first.
#pragma once

#include <cstdint>

#include "state/conversion_state.h"

namespace jqr {

// Sets up the reader, the writer and the pushback store: 0, -1 without memory, 2 when the
// first read fails.  Nothing stays allocated on a non-zero result.
int16_t open_streams(ConversionState& s, FileHandle input, FileHandle output, int16_t requested);

// Gives back the input buffer, both output buffers and the pushback store (with its spill
// buffer) without writing anything; finish_output ends with it, and so does a run that stops
// early.  Safe on streams that are already released.
void release_streams(ConversionState& s);

// The next byte 0..255, or -1 at the end of the input or after a failed read (latched).
int16_t next_input_byte(ConversionState& s);

// Bytes stored (fewer when the file's last byte was among them), 0 at the end of the input,
// negative when a read failed or the caller read too far past the end.
int16_t read_input_bytes(ConversionState& s, uint8_t* destination, int16_t count);

// The buffered bytes that the next *available single reads would deliver without a refill or a
// pushed-back byte coming first (*available may be 0), for callers that take runs of them.
const uint8_t* buffered_input(const ConversionState& s, int16_t* available);
// Takes `count` of those bytes, as that many single reads would.
void skip_buffered_input(ConversionState& s, int16_t count);

}  // namespace jqr
