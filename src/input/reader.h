// Buffered reading of the intermediate file; pushed-back bytes come first.
#pragma once

#include <cstdint>

#include "progress/progress.h"
#include "state/conversion_state.h"
#include "state/copy_bytes.h"

namespace jqr {

// Sets up the reader, the writer and the pushback store: 0, -1 without memory, 2 when the
// first read fails.  Nothing stays allocated on a non-zero result.
int16_t open_streams(ConversionState& s, FileHandle input, FileHandle output, int16_t requested);

// Gives back the input buffer, both output buffers and the pushback store (with its spill
// buffer) without writing anything; finish_output ends with it, and so does a run that stops
// early.  Safe on streams that are already released.
void release_streams(ConversionState& s);

// Bytes that can be taken from the buffer exactly as single takes would take them: none while
// pushed-back bytes wait, and never the last buffered byte, whose take triggers the refill.
inline int16_t bytes_before_refill(const ConversionState& s) {
  if (s.pushback.count > 0) return 0;
  const auto left = static_cast<int16_t>(s.reader.data_end - s.reader.read_pos);
  return left > 1 ? static_cast<int16_t>(left - 1) : int16_t{0};
}

// The reading routines' roads through the pushback store, the refill and the end of the input;
// the inline routines below take the common road, straight from the buffer, themselves.
int16_t next_input_byte_slowly(ConversionState& s);
int16_t read_input_bytes_slowly(ConversionState& s, uint8_t* destination, int16_t count);

// The next byte 0..255, or -1 at the end of the input or after a failed read (latched).
inline int16_t next_input_byte(ConversionState& s) {
  if (bytes_before_refill(s) == 0) return next_input_byte_slowly(s);
  progress_advance(s, 1);
  return s.reader.buffer[s.reader.read_pos++];
}

// Bytes stored (fewer when the file's last byte was among them), 0 at the end of the input,
// negative when a read failed or the caller read too far past the end.
inline int16_t read_input_bytes(ConversionState& s, uint8_t* destination, int16_t count) {
  if (count <= 0 || count > bytes_before_refill(s)) {
    return read_input_bytes_slowly(s, destination, count);
  }
  copy_bytes(destination, s.reader.buffer + s.reader.read_pos, count);
  s.reader.read_pos = static_cast<int16_t>(s.reader.read_pos + count);
  return count;
}

// The buffered bytes that the next *available single reads would deliver without a refill or a
// pushed-back byte coming first (*available may be 0), for callers that take runs of them.
inline const uint8_t* buffered_input(const ConversionState& s, int16_t* available) {
  *available = bytes_before_refill(s);
  return s.reader.buffer + s.reader.read_pos;
}

// Takes `count` of those bytes, as that many single reads would.
inline void skip_buffered_input(ConversionState& s, int16_t count) {
  s.reader.read_pos = static_cast<int16_t>(s.reader.read_pos + count);
}

}  // namespace jqr
