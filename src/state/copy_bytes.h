// Moves of stream bytes: the many short ones (token characters, a control sequence) as one or
// two overlapping fixed-size moves, the long ones (runs of text) through the block copy.
#pragma once

#include <cstdint>
#include <cstring>

namespace jqr {

inline void copy_bytes(uint8_t* destination, const uint8_t* source, int16_t count) {
  const auto n = static_cast<size_t>(count > 0 ? count : 0);
  if (n > 16) {
    std::memcpy(destination, source, n);
  } else if (n >= 8) {
    std::memcpy(destination, source, 8);
    std::memcpy(destination + n - 8, source + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(destination, source, 4);
    std::memcpy(destination + n - 4, source + n - 4, 4);
  } else if (n >= 2) {
    std::memcpy(destination, source, 2);
    std::memcpy(destination + n - 2, source + n - 2, 2);
  } else if (n == 1) {
    destination[0] = source[0];
  }
}

}  // namespace jqr
