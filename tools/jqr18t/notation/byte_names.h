// The bytes the notation writes by name: the renderer names them and the parser reads the names
// back, from this one table.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace jqr::cli {

struct ByteName {
  std::string_view name;
  uint8_t byte;
};

inline constexpr std::array<ByteName, 7> kByteNames{{
    {"ESC", 0x1B},
    {"GS", 0x1D},
    {"RS", 0x1E},
    {"US", 0x1F},
    {"TAB", 0x09},
    {"CR", 0x0D},
    {"LF", 0x0A},
}};

}  // namespace jqr::cli
