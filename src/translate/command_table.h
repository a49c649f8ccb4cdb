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
  row_sequence,   // row_sequence_command
  row_csi,        // fixed_sequence_command; outside_header_sequence_command outside headers
  escape_final,   // escape_final_command
  next_line,      // next_line_command
  soft_line_end,  // soft_line_end_command
  tab_move,       // tab_move_command
  characters,     // extended_chars_command
  none,
};

// The forms whose whole effect, for a token without fields, is a short sequence written and,
// for some, the move to the line's start; the soft line end's sequence, a space, goes out only
// when the byte it takes back is not one.  They stand first, so that one comparison picks them
// out.
constexpr bool writes_short_sequence(QuickForm form) {
  return form <= QuickForm::soft_line_end;
}

// The forms whose tokens have no fields: the short sequences and the tab move.  One comparison
// picks them out together, and a second, which seldom changes its answer, parts the tab move
// from the rest; a first test that parted the short sequences from the tab moves and the
// extended characters would leave the second to guess between two forms about as common.
constexpr bool takes_no_fields(QuickForm form) {
  return form <= QuickForm::tab_move;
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

// The buffered path's look-up, keyed on a token's leading bytes as they stand in the input:
// ESC, GS, the three characters in the plain spelling of a row's code (the first two from '@'
// to '_', the third from the token alphabet) and, for the forms that read no fields, the RS.
// One entry per code of a row with a form, in the slot of the code's first row.  The other
// spellings of a code, and every token that does not match, are the dispatch's.  A fixed-
// sequence form carries the sequence it writes, built at compile time by the builders its
// handler calls; the soft line end carries its space.
struct QuickEntry {
  uint64_t key;    // the leading bytes, first byte lowest, and kReadsFields; see below
  uint64_t mask;   // the bytes of the key that a token must match
  uint64_t bytes;  // the fixed sequence, first byte lowest
  // 0 when the handler moves to the left margin and the first tab stop, all bits set otherwise:
  // a mask that keeps the column and the tab index or clears them.
  int16_t keeps_line;
  QuickForm form;
  uint8_t count;         // bytes of the fixed sequence, 0 to 8
  uint8_t setup_flag;    // the row's
  uint8_t takes_back;    // 1: the soft line end, which takes the last byte written back
  int8_t taken_back_at;  // where that byte stands from the output position: -1, else 0
  uint8_t row;           // index of the row in kCommandTable
};
static_assert(sizeof(QuickEntry) == 32, "an entry is found by a shift, not a multiplication");

inline constexpr int kQuickSlots = 256;

struct QuickIndex {
  uint32_t multiplier;  // slot: (the GS and the three characters as a word * multiplier) >> 24
  QuickEntry slots[kQuickSlots];
};
extern const QuickIndex kQuickIndex;

// The entry that a token with these leading bytes (the 8 bytes from its ESC, first lowest) may
// match; quick_entry_matches tells whether it does.
inline const QuickEntry& quick_entry_for(uint64_t leading) {
  const auto mark_and_characters = static_cast<uint32_t>(leading >> 8);
  return kQuickIndex.slots[(mark_and_characters * kQuickIndex.multiplier) >> 24];
}

// Set in the key of an entry whose form reads fields (or that matches nothing), above every byte
// that a mask keeps: for such an entry quick_entry_takes_no_fields fails, so that one comparison
// finds a token of the forms without fields.
inline constexpr uint64_t kReadsFields = uint64_t{1} << 63;

inline bool quick_entry_takes_no_fields(const QuickEntry& entry, uint64_t leading) {
  return (leading & entry.mask) == entry.key;
}

inline bool quick_entry_matches(const QuickEntry& entry, uint64_t leading) {
  return (leading & entry.mask) == (entry.key & ~kReadsFields);
}

}  // namespace jqr
