// The assembly of output lines from the collected columns: line k holds the k-th column line
// of every column side by side, each filled out to the next column's left position.
#include <cstring>

#include "columns/column_table.h"
#include "columns/line_positions.h"
#include "spill/spill.h"
#include "state/result_codes.h"
#include "state/run_phase.h"

namespace jqr {
namespace {

// An output line built in the work buffer; a line longer than the buffer goes out in pieces,
// so the bytes written are the same whatever its length.
struct LineBuilder {
  ConversionState& s;
  FileHandle output;
  const ColumnTable& table;
  uint8_t* work;
  int16_t length;
  bool failed;

  void append(uint8_t byte) {
    if (length == kWorkBufferBytes) flush();
    work[length++] = byte;
  }
  void flush() {
    if (!failed && length > 0 && table.line_writer(s, output, work, length) < 0) failed = true;
    length = 0;
  }
  void append_bytes(const uint8_t* bytes, int32_t count) {
    while (count > 0) {
      if (length == kWorkBufferBytes) flush();
      const int32_t room = kWorkBufferBytes - length;
      const int32_t n = count < room ? count : room;
      std::memcpy(work + length, bytes, static_cast<size_t>(n));
      length = static_cast<int16_t>(length + n);
      bytes += n;
      count -= n;
    }
  }
  void append_fill(int32_t count) {
    for (int32_t k = 0; k < count; ++k) append(table.fill_byte);
  }
  void append_terminator() {
    for (const char* c = table.line_terminator; *c != '\0'; ++c) append(static_cast<uint8_t>(*c));
  }
};

int32_t span_of(const ColumnTable& t, int index) {
  return static_cast<int16_t>(t.left[index + 1] - t.left[index]);
}

// The next byte of a column line as it goes out: -1 at the line break or the column's end.
int16_t next_line_byte(ConversionState& s, int16_t id, int16_t byte) {
  if (byte == kColumnLineBreak) return -1;
  if (byte != kColumnDataEscape) return byte;
  const int16_t escaped = spill_next(s, id);
  if (escaped < 0) return -1;
  return static_cast<uint8_t>(escaped + kColumnEscapeOffset);
}

// Copies the bytes that the next takes from the buffer's memory would give as they stand, up
// to the first line break or escape, and counts their positions.
void append_plain_run(ConversionState& s, LineBuilder& line, int16_t id, LinePositions& positions) {
  int32_t available = 0;
  const uint8_t* const run = spill_next_run(s, id, &available);
  static_assert(kColumnDataEscape == 0xFE && kColumnLineBreak == 0xFF);
  const int32_t n = positions.take_up_to_escape(run, available);
  if (n == 0) return;
  line.append_bytes(run, n);
  spill_skip(s, id, n);
}

// Copies column i's next column line; returns false when the column was found empty.
bool append_column(ConversionState& s, LineBuilder& line, int i) {
  const ColumnTable& t = line.table;
  const int16_t id = t.buffers[i];
  const bool last = i == t.column_count - 1;
  int16_t byte = spill_next(s, id);
  const bool empty = byte < 0;
  LinePositions positions;
  for (byte = empty ? -1 : next_line_byte(s, id, byte); byte >= 0;) {
    line.append(static_cast<uint8_t>(byte));
    positions.take(static_cast<uint8_t>(byte));
    append_plain_run(s, line, id, positions);
    const int16_t following = spill_next(s, id);
    byte = following < 0 ? -1 : next_line_byte(s, id, following);
  }
  if (last) {
    line.append_terminator();
  } else if (t.pad_flag == 1) {
    // Filled by the positions the line takes on the page, so that the next column starts at its
    // left position whatever sequences and shifts the line holds.
    line.append_fill(span_of(t, i) - positions.positions());
  } else {
    line.append_fill(1);
  }
  return !empty;
}

}  // namespace

// Every call reads each column buffer until it is empty, which also resets it for the next row;
// the row ends with the first line to which no column contributes.  A block's rows may take
// long to write without a byte of input read, so a stop is looked for before every line: the
// run then ends as after a failed write, and being stopped returns 13 without its output.
int16_t assemble_rows(ConversionState& s, FileHandle output, uint8_t* work, ColumnTable& table) {
  if (table.row_start_hook(s, output) != 0) return kWriteError;
  bool any_column_left = true;
  while (any_column_left) {
    if (stop_requested(s)) return kWriteError;
    LineBuilder line{s, output, table, work, 0, false};
    any_column_left = false;
    for (int i = 0; i < table.column_count; ++i) {
      if (append_column(s, line, i)) any_column_left = true;
    }
    line.flush();
    if (line.failed) return kWriteError;
    if (table.line_end_enabled == 1 && table.line_end_hook(s, output) != 0) return kWriteError;
  }
  return kConverted;
}

}  // namespace jqr
