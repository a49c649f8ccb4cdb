// How far into the intermediate file a run has read, worked out from the reader's and the
// pushback store's own positions whenever it is asked for, so that no reading path counts.
#pragma once

#include <atomic>
#include <cstdint>

#include "state/conversion_state.h"

namespace jqr {

// Bytes read from the file, less those still waiting in the input buffer and those returned to
// the input: bytes pushed back count as not consumed until they are taken again.
inline uint64_t input_consumed(const ConversionState& s) {
  const PushbackState& p = s.pushback;
  const int64_t returned = p.count > p.capacity ? p.capacity + p.spilled : p.count;
  const int64_t consumed =
      static_cast<int64_t>(s.reader.buffer_offset) + s.reader.read_pos - returned;
  return consumed > 0 ? static_cast<uint64_t>(consumed) : 0;
}

// The value any thread may read while the run goes on.
inline void publish_input_offset(ConversionState& s, uint64_t offset) {
  std::atomic_ref<uint64_t>(s.input_offset).store(offset, std::memory_order_relaxed);
}

// Only loads, so a caller holding the state as const may ask too: no state is const itself.
inline uint64_t published_input_offset(const ConversionState& s) {
  return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(s.input_offset))
      .load(std::memory_order_relaxed);
}

}  // namespace jqr
