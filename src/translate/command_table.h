// The command table: the vocabulary of the translator, one row per translated token code.
#pragma once

#include <cstdint>

#include "state/conversion_state.h"

namespace jqr {

struct CommandRow;

using Handler = int16_t (*)(ConversionState& s, FileHandle output, FileHandle input, uint8_t* work,
                            uint16_t code, const CommandRow& row);

struct CommandRow {
  uint8_t sequence[4];  // bytes the handler builds its output from; 0xFF marks an absent byte
  int16_t setup_flag;   // 1: may stand before the text-start sequence
  uint16_t code;        // token code that selects the row
  Handler handler;
};

inline constexpr int kCommandRows = 56;
extern const CommandRow kCommandTable[kCommandRows];

// The first row holding `code`, or nullptr.
const CommandRow* find_command(uint16_t code);

}  // namespace jqr
