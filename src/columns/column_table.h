// The column table of a multi-column block and the routines that capture and write it.
#pragma once

#include <cstdint>

#include "state/conversion_state.h"

namespace jqr {

struct CommandRow;  // translate/command_table.h, whose rows 49 and 50 name column_block_command

inline constexpr int kMaxColumns = 50;
inline constexpr uint8_t kColumnLineBreak = 0xFF;
// Inside a column buffer a data byte 0xFE or 0xFF (written by a translated token) is stored as
// this escape followed by the byte less 0x80, so that a stored 0xFF always ends a column line.
inline constexpr uint8_t kColumnDataEscape = 0xFE;
inline constexpr uint8_t kColumnEscapeOffset = 0x80;

struct ColumnTable {
  uint8_t fill_byte;
  int16_t pad_flag;
  const char* line_terminator;
  TokenDispatch escape_handler;
  int16_t (*line_writer)(ConversionState& s, FileHandle output, const uint8_t* bytes,
                         int16_t count);
  int16_t (*line_end_hook)(ConversionState& s, FileHandle output);
  int16_t line_end_enabled;
  int16_t (*row_start_hook)(ConversionState& s, FileHandle output);
  int16_t first_row_flag;
  int16_t current_index;
  int16_t current_buffer;
  int16_t column_count;
  int16_t left[kMaxColumns];
  int16_t right[kMaxColumns];
  int16_t buffers[kMaxColumns];
  int16_t capture_active;  // 1 while capture_columns owns the buffers: nested layouts are ignored
};

// The layout command (token 19587) and the capture command (13410) that starts a block.
int16_t column_block_command(ConversionState& s, FileHandle output, FileHandle input, uint8_t* work,
                             uint16_t code, const CommandRow& row);

int16_t column_row_start(ConversionState& s, FileHandle output);
int16_t column_line_end(ConversionState& s, FileHandle output);
int16_t capture_columns(ConversionState& s, FileHandle input, FileHandle output, uint8_t* work,
                        ColumnTable& table);
int16_t column_escape(ConversionState& s, FileHandle output, FileHandle input, uint8_t* work,
                      ColumnTable& table);
int16_t assemble_rows(ConversionState& s, FileHandle output, uint8_t* work, ColumnTable& table);

}  // namespace jqr
