// Every handler of the command table; each file of this folder holds one group.
#pragma once

#include "columns/column_table.h"  // column_block_command
#include "translate/command_table.h"
#include "translate/sequence_text.h"
#include "translate/tab_moves.h"

namespace jqr {

#define JQR_HANDLER(name)                                                              \
  int16_t name(ConversionState& s, FileHandle output, FileHandle input, uint8_t* work, \
               uint16_t code, const CommandRow& row)

// fixed_sequences.cpp
JQR_HANDLER(row_sequence_command);
JQR_HANDLER(fixed_sequence_command);
JQR_HANDLER(outside_header_sequence_command);
JQR_HANDLER(escape_final_command);
JQR_HANDLER(text_restart_command);
JQR_HANDLER(literal_byte_command);
JQR_HANDLER(pass_through_command);
// layout_values.cpp
JQR_HANDLER(page_length_command);
JQR_HANDLER(margins_command);
JQR_HANDLER(clamped_half_command);
JQR_HANDLER(value_sequence_command);
JQR_HANDLER(spaces_command);
// tab_stops.cpp
JQR_HANDLER(tab_stops_command);
JQR_HANDLER(tab_move_command);
JQR_HANDLER(tab_advance_command);
int16_t find_current_tab(const ConversionState& s);
// The tab move from the current column and tab index (translate/tab_moves.h); the stop it
// reaches becomes the tab index.
TabMove move_to_tab_stop(ConversionState& s, uint16_t code, const CommandRow& row);
void advance_tab_index(ConversionState& s);
// headers_footers.cpp
JQR_HANDLER(header_footer_open);
JQR_HANDLER(header_footer_close);
JQR_HANDLER(page_number_mark);
// characters.cpp
JQR_HANDLER(extended_chars_command);
JQR_HANDLER(symbol_byte_command);
// line_ends.cpp
JQR_HANDLER(next_line_command);
JQR_HANDLER(soft_line_end_command);
}  // namespace jqr
