// Spill buffers: numbered byte stores that keep a bounded amount in memory and move the rest,
// half a buffer at a time, to a temporary file of their own.
#pragma once

#include <cstdint>

#include "state/conversion_state.h"

namespace jqr {

struct SpillBuffer {
  uint8_t* data;                   // the area right behind the record
  int16_t used;                    // position of the last byte stored
  int16_t read_pos;                // position of the byte spill_next returned last
  int16_t spilled_blocks;          // blocks in the temporary file
  int16_t reloaded_blocks;         // blocks spill_next has read back
  int16_t block_size;              // half the size
  int16_t capacity;                // 2 * block_size
  char file_name[kTempNameBytes];  // name of the temporary file inside the input's directory
};

// Every spill buffer's block has this many bytes beyond its requested size, for the record.
inline constexpr int32_t kSpillRecordBytes = 100;

int16_t spill_create(ConversionState& s, int16_t size);
int16_t spill_put(ConversionState& s, int16_t byte, int16_t id);
int16_t spill_next(ConversionState& s, int16_t id);
int16_t spill_pop(ConversionState& s, int16_t id);
int16_t spill_free(ConversionState& s, int16_t id);

}  // namespace jqr
