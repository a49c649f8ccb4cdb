// Taking written bytes back out of the Navy DIF output, across buffers and from the file.
#pragma once

#include <cstdint>

#include "state/conversion_state.h"

namespace jqr {

// take_back_output_byte's road when the current buffer holds none of the bytes put: into the
// other buffer, or back from the file.
int16_t take_back_across_buffers(ConversionState& s);

// The last byte of the current buffer, taken back.
inline int16_t take_back_within_buffer(ConversionState& s) {
  --s.writer.write_pos;
  --s.writer.byte_count;
  if (s.writer.counting_mode == 1) --s.writer.counted_bytes;
  return s.writer.buffers[s.writer.current][s.writer.write_pos];
}

// The last byte put, 0..255, taken back out of the output; -1 when there is none, or when it
// could not be read back (latched).  Inline for the common case, a byte still in the buffer.
inline int16_t take_back_output_byte(ConversionState& s) {
  if (s.writer.byte_count <= 0 || s.writer.write_pos == 0) return take_back_across_buffers(s);
  return take_back_within_buffer(s);
}

}  // namespace jqr
