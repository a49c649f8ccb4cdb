// The command table: the vocabulary of the translator, one row per translated token code.
#pragma once

#include <cstdint>

#include "state/conversion_state.h"

namespace jqr {

struct CommandRow;

using Handler = int16_t (*)(ConversionState& s, FileHandle output, FileHandle input, uint8_t* work,
                            uint16_t code, const CommandRow& row);

// How the buffered path (translate/stretch.cpp) may translate a whole token of the row that
// lies in the input buffer, without its handler: each form names the one handler whose effect
// it has.  `none` leaves every token of the row to its handler.
enum class QuickForm : uint8_t {
  none,
  row_sequence,   // row_sequence_command
  row_csi,        // fixed_sequence_command; outside_header_sequence_command outside headers
  escape_final,   // escape_final_command
  next_line,      // next_line_command
  soft_line_end,  // soft_line_end_command
  tab_move,       // tab_move_command
  characters,     // extended_chars_command
};

// The forms that write a fixed sequence for a token without fields; they stand together.
constexpr bool writes_fixed_sequence(QuickForm form) {
  return form >= QuickForm::row_sequence && form <= QuickForm::next_line;
}

struct CommandRow {
  uint8_t sequence[4];  // bytes the handler builds its output from; 0xFF marks an absent byte
  int16_t setup_flag;   // 1: may stand before the text-start sequence
  uint16_t code;        // token code that selects the row
  Handler handler;
  QuickForm quick = QuickForm::none;
};

inline constexpr int kCommandRows = 56;
extern const CommandRow kCommandTable[kCommandRows];

// The first row holding `code`, or nullptr.
const CommandRow* find_command(uint16_t code);

// The buffered path's look-up: one entry per code of the table, in the slot of the code's
// first row, holding what that path needs of the row.  A fixed-sequence form (row_sequence,
// row_csi, escape_final, next_line) carries the sequence it writes for a token without fields,
// built at compile time by the builders its handler calls.
struct QuickEntry {
  uint64_t bytes;  // the fixed sequence, first byte lowest
  uint16_t code;   // 0 in an empty slot, whose form is none
  QuickForm form;
  uint8_t count;        // bytes of the fixed sequence, 0 to 8
  uint8_t setup_flag;   // the row's
  uint8_t starts_line;  // 1: the handler moves to the left margin and the first tab stop
  uint8_t row;          // index of the row in kCommandTable
};

inline constexpr int kQuickSlots = 256;

struct QuickIndex {
  uint32_t multiplier;  // slot of a code: (code * multiplier) >> 24
  QuickEntry slots[kQuickSlots];
};
extern const QuickIndex kQuickIndex;

// The entry of `code`, or nullptr when no row holds it (an empty slot answers code 0 with the
// form none).
inline const QuickEntry* find_quick_entry(uint16_t code) {
  const QuickEntry& entry = kQuickIndex.slots[(code * kQuickIndex.multiplier) >> 24];
  return entry.code == code ? &entry : nullptr;
}

}  // namespace jqr
