// Tab moves: the stop that the column has reached, and the sequence that moves to it.  Inline,
// so that the buffered path (translate/stretch.cpp) takes them with its column and tab index in
// registers; the handler's road in tab_stops.cpp is built on the same routines.
//
// Every read of a stop goes through tab_position_at and tab_kind_at: a position outside the 250
// entries reads as 0, like the cleared entries past the count, and a kind outside the 256
// entries reads as no kind, so that a tab move to it writes nothing.
#pragma once

#include <cstdint>

#include "state/conversion_state.h"
#include "translate/command_table.h"
#include "translate/sequence_text.h"

namespace jqr {

inline constexpr uint8_t kKindN = 'N';
inline constexpr uint8_t kKindD = 'D';
inline constexpr uint8_t kNoKind = 0;

inline constexpr uint16_t kDecimalTabMove = 2692;  // moves to 'D' stops; the others to 'N' stops

inline int16_t tab_position_at(const ConversionState& s, int index) {
  return index >= 0 && index < kTabPositions ? s.tabs.positions[index] : 0;
}

inline uint8_t tab_kind_at(const ConversionState& s, int index) {
  return index >= 0 && index < kTabKinds ? s.tabs.kinds[index] : kNoKind;
}

// The stop that `column` has reached, searched from the tab index `index` on.
inline int16_t current_tab_for(const ConversionState& s, int16_t column, int16_t index) {
  if (column > s.layout.right_margin) return s.tabs.count;
  if (column == s.layout.left_margin) return 0;
  const int16_t first = index < 0 ? int16_t{0} : index;
  const int16_t end = s.tabs.count < kTabPositions ? s.tabs.count : int16_t{kTabPositions};
  for (int16_t i = first; i < end; ++i) {
    if (s.tabs.positions[i] > column) return i;
  }
  return 0;
}

// A tab move: the sequence to write (none when the stop is not of the move's kind), the column
// after it and the stop it reaches, which becomes the tab index.
struct TabMove {
  ShortSequence sequence;
  int16_t column;
  int16_t stop;
};

inline TabMove tab_move_for(const ConversionState& s, int16_t column, int16_t index,
                            const CommandRow& row) {
  TabMove move{{}, column, current_tab_for(s, column, index)};
  const bool decimal = row.code == kDecimalTabMove;
  if (tab_kind_at(s, move.stop) != (decimal ? kKindD : kKindN)) return move;
  if (decimal) {
    append_to(move.sequence, kEsc);
    append_to(move.sequence, '[');
  }
  append_to(move.sequence, row.sequence[1]);
  if (decimal) append_to(move.sequence, row.sequence[2]);
  move.column = tab_position_at(s, move.stop);
  return move;
}

}  // namespace jqr
