// The Navy DIF writer: two alternating buffers, the older one held back until the other fills.
#pragma once

#include <cstdint>
#include <cstring>

#include "state/conversion_state.h"
#include "state/copy_bytes.h"

namespace jqr {

int16_t put_output_byte(ConversionState& s, uint8_t byte);

// write_output_bytes' road when the bytes reach the end of the current buffer.
int16_t write_output_in_pieces(ConversionState& s, const uint8_t* bytes, int16_t count);

// `count` bytes; the count, 0 when nothing could be stored, -1 when a write failed.
inline int16_t write_output_bytes(ConversionState& s, const uint8_t* bytes, int16_t count) {
  if (s.writer.counting_mode == 1) {
    s.writer.counted_bytes = static_cast<int16_t>(s.writer.counted_bytes + count);
  }
  if (count <= 0) return 0;
  // The common case: the bytes fit before the byte that fills the buffer.
  if (count >= s.writer.limit - s.writer.write_pos) return write_output_in_pieces(s, bytes, count);
  copy_bytes(s.writer.buffers[s.writer.current] + s.writer.write_pos, bytes, count);
  s.writer.write_pos = static_cast<int16_t>(s.writer.write_pos + count);
  s.writer.byte_count += count;
  return count;
}

// Bytes that can be put before the one that fills the current buffer and switches, that one
// included.
inline int16_t output_room(const ConversionState& s) {
  return static_cast<int16_t>(s.writer.limit - s.writer.write_pos);
}

// write_output_bytes for the first `count` (0 to 8) of the 8 bytes at `bytes`, when they fit
// before the byte that fills the buffer.  All 8 are moved, into the spare bytes behind the
// buffer if need be, where nothing is kept, and the position moves on by `count` alone: a short
// run costs no branch on its length.
inline void write_short_output_run(ConversionState& s, const uint8_t* bytes, int16_t count) {
  static_assert(kStreamSpareBytes >= 8);
  if (s.writer.counting_mode == 1) {
    s.writer.counted_bytes = static_cast<int16_t>(s.writer.counted_bytes + count);
  }
  std::memcpy(s.writer.buffers[s.writer.current] + s.writer.write_pos, bytes, 8);
  s.writer.write_pos = static_cast<int16_t>(s.writer.write_pos + count);
  s.writer.byte_count += count;
}

// write_output_bytes for callers whose bytes stand at the start of at least 8 readable ones (the
// work buffer): a short sequence goes out in one fixed move.
inline int16_t write_output_from_work(ConversionState& s, const uint8_t* work, int16_t count) {
  if (count <= 0 || count > 8 || count >= output_room(s)) {
    return write_output_bytes(s, work, count);
  }
  write_short_output_run(s, work, count);
  return count;
}

int16_t finish_output(ConversionState& s);

}  // namespace jqr
