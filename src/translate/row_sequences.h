// The sequences that the fixed-sequence and next-line handlers build from their command row
// alone.  The handlers and the buffered path (translate/stretch.cpp), which writes them for
// whole tokens at once, both take them from here, so the two cannot differ.
#pragma once

#include <cstdint>

#include "translate/command_table.h"
#include "translate/sequence_text.h"

namespace jqr {

inline constexpr uint8_t kAbsentByte = 0xFF;  // a row byte that the sequence leaves out

constexpr ShortSequence csi_sequence() {
  ShortSequence sequence;
  append_to(sequence, kEsc);
  append_to(sequence, '[');
  return sequence;
}

// row_sequence_command: CSI with the row's bytes, the first two optional; nothing at all when
// the fourth byte is absent.
constexpr ShortSequence row_sequence_of(const CommandRow& row) {
  if (row.sequence[3] == kAbsentByte) return {};
  ShortSequence sequence = csi_sequence();
  append_unless(sequence, row.sequence[0], kAbsentByte);
  append_unless(sequence, row.sequence[1], kAbsentByte);
  append_to(sequence, row.sequence[2]);
  return sequence;
}

// fixed_sequence_command, and outside_header_sequence_command outside headers and footers:
// CSI and the row's first three bytes, none left out.
constexpr ShortSequence row_csi_of(const CommandRow& row) {
  ShortSequence sequence = csi_sequence();
  for (int i = 0; i < 3; ++i) append_to(sequence, row.sequence[i]);
  return sequence;
}

// escape_final_command: a two-byte escape sequence, ESC and the row's third byte.
constexpr ShortSequence escape_final_of(const CommandRow& row) {
  ShortSequence sequence;
  append_to(sequence, kEsc);
  append_to(sequence, row.sequence[2]);
  return sequence;
}

// next_line_command: ESC and the row's second byte.
constexpr ShortSequence next_line_of(const CommandRow& row) {
  ShortSequence sequence;
  append_to(sequence, kEsc);
  append_to(sequence, row.sequence[1]);
  return sequence;
}

}  // namespace jqr
