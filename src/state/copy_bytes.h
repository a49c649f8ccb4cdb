// Moves of stream bytes: the many short ones (token characters, a control sequence) inline, the
// long ones (runs of text) through the library's block copy.
#pragma once

#include <cstdint>
#include <cstring>

namespace jqr {

inline void copy_bytes(uint8_t* destination, const uint8_t* source, int16_t count) {
  if (count > 16) {
    std::memcpy(destination, source, static_cast<size_t>(count));
    return;
  }
  for (int16_t i = 0; i < count; ++i) destination[i] = source[i];
}

}  // namespace jqr
