// Spill buffers: numbered byte stores that keep a bounded amount in memory and move the rest,
// half a buffer at a time, to a temporary file of their own.
#pragma once

#include <cstdint>

#include "state/conversion_state.h"

namespace jqr {

struct SpillBuffer {
  uint8_t* data;     // the area right behind the record
  int16_t used;      // position of the last byte stored
  int16_t read_pos;  // position of the byte spill_next returned last
  // 32-bit, so that a buffer holds as much as the disk gives it: with 16-bit counts a column
  // of 512-byte buffers ended at 32767 blocks of 256 bytes, 8 MiB.
  int32_t spilled_blocks;          // blocks in the temporary file
  int32_t reloaded_blocks;         // blocks spill_next has read back
  int16_t block_size;              // half the size
  int16_t capacity;                // 2 * block_size
  char file_name[kTempNameBytes];  // name of the temporary file inside the input's directory
};

// Every spill buffer's block has this many bytes beyond its requested size, for the record.
inline constexpr int32_t kSpillRecordBytes = 100;

int16_t spill_create(ConversionState& s, int16_t size);
int16_t spill_put_slowly(ConversionState& s, int16_t byte, int16_t id);
int16_t spill_next_slowly(ConversionState& s, int16_t id);
// The leading bytes of `bytes` that single puts would store without moving a block to the file,
// stored; returns how many (0 when the next put must spill, or `id` names no buffer).
int32_t spill_put_run(ConversionState& s, const uint8_t* bytes, int32_t count, int16_t id);

inline SpillBuffer* live_spill_buffer(ConversionState& s, int16_t id) {
  return id >= 0 && id < kSpillSlots ? s.spills.slots[id] : nullptr;
}

// Puts and takes that stay inside the memory area are a few instructions inline; a put that
// fills the area, a take that empties the lower half or finds the buffer empty, and an unknown
// id go the whole way.
inline int16_t spill_put(ConversionState& s, int16_t byte, int16_t id) {
  SpillBuffer* b = live_spill_buffer(s, id);
  if (b == nullptr || b->used + 1 >= b->capacity) return spill_put_slowly(s, byte, id);
  b->data[++b->used] = static_cast<uint8_t>(byte);
  return 0;
}

inline int16_t spill_next(ConversionState& s, int16_t id) {
  SpillBuffer* b = live_spill_buffer(s, id);
  if (b == nullptr || b->used <= b->read_pos || b->read_pos + 1 >= b->block_size) {
    return spill_next_slowly(s, id);
  }
  return b->data[++b->read_pos];
}

// The bytes that the next single takes would return from memory, with no refill or end coming
// between: *count of them (0 when the next take must go the whole way) from the address
// returned.  spill_skip then takes the first `count` of them.
inline const uint8_t* spill_next_run(ConversionState& s, int16_t id, int32_t* count) {
  *count = 0;
  SpillBuffer* b = live_spill_buffer(s, id);
  if (b == nullptr) return nullptr;
  const int32_t last = b->used < b->block_size - 1 ? b->used : b->block_size - 1;
  if (last > b->read_pos) *count = last - b->read_pos;
  return b->data + b->read_pos + 1;
}

inline void spill_skip(ConversionState& s, int16_t id, int32_t count) {
  SpillBuffer* b = live_spill_buffer(s, id);
  b->read_pos = static_cast<int16_t>(b->read_pos + count);
}

int16_t spill_pop(ConversionState& s, int16_t id);
int16_t spill_free(ConversionState& s, int16_t id);

}  // namespace jqr
