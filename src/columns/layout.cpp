// The column layout command, the capture command that starts a block, and the row hooks.
#include <cstring>

#include "columns/column_table.h"
#include "input/fields.h"
#include "input/reader.h"
#include "output/writer.h"
#include "platform/heap.h"
#include "progress/progress.h"
#include "state/result_codes.h"
#include "state/token_codes.h"

namespace jqr {
namespace {

// Kinds whose further columns are generated from column 0, each 52 positions wide.
constexpr int16_t kGeneratedKindA = 1;
constexpr int16_t kGeneratedKindB = 41;
constexpr int16_t kGeneratedWidthLess1 = 51;

constexpr char kLineTerminator[] =
    "\x1b"
    "E";
constexpr uint8_t kRowRestart[] = {kEsc, '[', '0', '$', 'J', kEsc, '[', '1', '$', 'J'};

int16_t write_line_bytes(ConversionState& s, FileHandle output, const uint8_t* bytes,
                         int16_t count) {
  (void)output;  // the writer keeps the handle given to open_streams
  return write_output_bytes(s, bytes, count);
}

// Consumes bytes through the first RS, nested tokens not counted; each byte before the RS
// advances the progress.  A failed read is a read error: the byte it took is lost.
int16_t skip_through_rs(ConversionState& s) {
  uint8_t byte = 0;
  int16_t got = 0;
  while ((got = read_input_bytes(s, &byte, 1)) > 0 && byte != kRs) progress_advance(s, 1);
  return got < 0 ? int16_t{kReadError} : int16_t{kConverted};
}

int16_t wrapped(int value) {
  return static_cast<int16_t>(value);
}

void generate_columns(ColumnTable& t) {
  for (int i = 1; i < t.column_count; ++i) {
    t.left[i] = wrapped(t.right[i - 1] + 1);
    t.right[i] = wrapped(t.left[i] + kGeneratedWidthLess1);
  }
}

void read_explicit_columns(ConversionState& s, ColumnTable& t) {
  read_decimal_field(s);  // column 0's third value
  for (int i = 1; i < t.column_count; ++i) {
    t.left[i] = read_decimal_field(s);
    t.right[i] = read_decimal_field(s);
    read_decimal_field(s);
  }
}

void store_settings(const ConversionState& s, ColumnTable& t) {
  t.fill_byte = ' ';
  t.pad_flag = 1;
  t.first_row_flag = 1;
  t.line_terminator = kLineTerminator;
  t.escape_handler = s.token_dispatch;
  t.line_writer = write_line_bytes;
  t.line_end_hook = column_line_end;
  t.line_end_enabled = 1;
  t.row_start_hook = column_row_start;
}

ColumnTable* column_table_of(ConversionState& s) {
  if (s.column_table == nullptr) {
    auto* table = static_cast<ColumnTable*>(platform::local_alloc(s.heap, sizeof(ColumnTable)));
    if (table == nullptr) return nullptr;
    std::memset(table, 0, sizeof *table);
    s.column_table = table;
  }
  return s.column_table;
}

// A count outside 1 to 50 leaves the table as it was and no layout usable: a capture command
// that follows is consumed without effect, as before any layout.
int16_t layout_command(ConversionState& s) {
  ColumnTable* table = column_table_of(s);
  if (table == nullptr) return kOutOfMemory;
  const int16_t kind = read_decimal_field(s);
  const int16_t count = read_decimal_field(s);
  if (count < 1 || count > kMaxColumns) {
    s.layout_defined = 0;
    return skip_through_rs(s);
  }
  table->column_count = count;
  table->left[0] = read_decimal_field(s);
  table->right[0] = read_decimal_field(s);
  if (kind == kGeneratedKindA || kind == kGeneratedKindB) {
    generate_columns(*table);
  } else {
    read_explicit_columns(s, *table);
  }
  store_settings(s, *table);
  const int16_t skipped = skip_through_rs(s);
  s.layout_defined = 1;
  return skipped;
}

int16_t capture_command(ConversionState& s, FileHandle output, FileHandle input, uint8_t* work) {
  if (s.layout_defined != 1 || s.column_table == nullptr) {
    skip_token_rest(s);
    return kConverted;
  }
  if (const int16_t skipped = skip_through_rs(s); skipped != kConverted) return skipped;
  ColumnTable& table = *s.column_table;
  table.first_row_flag = 1;
  table.line_end_enabled = 1;
  const int16_t result = capture_columns(s, input, output, work, table);
  if (result != kConverted) return result;
  s.layout.current_column = 0;
  return kConverted;
}

}  // namespace

int16_t column_block_command(ConversionState& s, FileHandle output, FileHandle input, uint8_t* work,
                             uint16_t code, const CommandRow& row) {
  (void)row;
  // A layout or capture command translated inside a block would replace the buffers and the
  // column count that the running capture reads; it is consumed and has no effect, so the
  // block goes on in its own layout and later captures use the layout given before it.
  if (s.column_table != nullptr && s.column_table->capture_active == 1) {
    skip_token_rest(s);
    return kConverted;
  }
  if (code == token::kColumnLayout) return layout_command(s);
  return capture_command(s, output, input, work);
}

int16_t column_row_start(ConversionState& s, FileHandle output) {
  (void)output;
  ColumnTable& table = *s.column_table;
  if (table.first_row_flag == 1) {
    table.first_row_flag = 2;
    return kConverted;
  }
  const auto count = static_cast<int16_t>(sizeof kRowRestart);
  if (write_output_bytes(s, kRowRestart, count) < 0) return kWriteError;
  return kConverted;
}

int16_t column_line_end(ConversionState& s, FileHandle output) {
  (void)s;
  (void)output;
  return kConverted;
}

}  // namespace jqr
