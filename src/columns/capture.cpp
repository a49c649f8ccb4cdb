// The capture of a multi-column block: text and translated tokens sorted into one spill buffer
// per column, rows written whenever the last column of a row ends and at the end of the block.
#include <algorithm>
#include <cstring>

#include "columns/column_table.h"
#include "input/fields.h"
#include "input/pushback.h"
#include "input/reader.h"
#include "input/text_runs.h"
#include "output/backup.h"
#include "platform/heap.h"
#include "progress/progress.h"
#include "spill/spill.h"
#include "state/error_latch.h"
#include "state/result_codes.h"
#include "state/run_phase.h"
#include "state/token_codes.h"

namespace jqr {
namespace {

constexpr int16_t kColumnBufferBytes = 512;
constexpr int16_t kReversalBufferBytes = 512;

// The worst case of live blocks while 50 columns are captured: the stream buffers at their
// largest, the pushback store and its spill buffer, the work buffer, the column table, 50
// column buffers and the buffer that reverses a long translated sequence, each with a heap
// header and its rounding.
constexpr int32_t kHeapBlockOverhead = 16;
constexpr int32_t kWorstCaseHeap =
    3 * (kRequestedStreamBytes + kStreamSpareBytes + kHeapBlockOverhead) +
    (kPushbackCapacity + kStreamSpareBytes + kHeapBlockOverhead) +
    (kPushbackSpillBytes + kSpillRecordBytes + kHeapBlockOverhead) +
    (kWorkBufferBytes + kHeapBlockOverhead) + static_cast<int32_t>(sizeof(ColumnTable)) +
    kHeapBlockOverhead +
    (kMaxColumns + 1) * (kColumnBufferBytes + kSpillRecordBytes + kHeapBlockOverhead);
static_assert(kWorstCaseHeap < 65536, "50 columns must fit beside the stream buffers");

// Results of column_escape.
constexpr int16_t kHandOver = 0;
constexpr int16_t kRowComplete = 1;
constexpr int16_t kBlockEnds = -1;
constexpr int16_t kHandled = 99;
constexpr int16_t kEscapeReadFailed = 2;

void put_column_byte(ConversionState& s, uint8_t byte, int16_t id) {
  const int16_t result = spill_put(s, byte, id);
  if (result != 0) latch_error(s, result);
}

// As many single puts would, with the bytes that fit in the buffer's memory moved at once.
void put_column_bytes(ConversionState& s, const uint8_t* bytes, int32_t count, int16_t id) {
  while (count > 0) {
    const int32_t stored = spill_put_run(s, bytes, count, id);
    bytes += stored;
    count -= stored;
    if (count > 0) {
      put_column_byte(s, *bytes, id);
      ++bytes;
      --count;
    }
  }
}

// Bytes of a translated token are data: 0xFE and 0xFF go in escaped so that only the
// capture's own line breaks end a column line.
void put_data_byte(ConversionState& s, uint8_t byte, int16_t id) {
  if (byte >= kColumnDataEscape) {
    put_column_byte(s, kColumnDataEscape, id);
    put_column_byte(s, static_cast<uint8_t>(byte - kColumnEscapeOffset), id);
  } else {
    put_column_byte(s, byte, id);
  }
}

int16_t column_width(const ColumnTable& t, int index) {
  return static_cast<int16_t>(t.right[index] - t.left[index] + 1);
}

void end_column_line(ConversionState& s, const ColumnTable& t) {
  const int16_t newest = spill_pop(s, t.current_buffer);
  if (newest >= 0 && newest != kColumnLineBreak) {
    put_column_byte(s, static_cast<uint8_t>(newest), t.current_buffer);
  }
  put_column_byte(s, kColumnLineBreak, t.current_buffer);
}

// Returns true when the last column has ended; the capture then starts column 0 anew after
// the row is written.
bool move_to_next_column(ConversionState& s, ColumnTable& t) {
  ++t.current_index;
  if (t.current_index < t.column_count) {
    t.current_buffer = t.buffers[t.current_index];
    s.layout.right_margin = column_width(t, t.current_index);
    return false;
  }
  s.layout.right_margin = column_width(t, 0);
  return true;
}

void start_first_column(ConversionState& s, ColumnTable& t) {
  t.current_index = 0;
  t.current_buffer = t.buffers[0];
  s.layout.right_margin = column_width(t, 0);
}

// The token mark and the three characters go back to the input as they were taken; those that
// the end of the input cut off go back too, as the spaces the reader stood in for them.
constexpr int16_t kTokenStartBytes = 4;
void return_token_start(ConversionState& s, const uint8_t* work, int16_t taken_from_file) {
  for (int i = kTokenStartBytes - 1; i >= 0; --i) push_back_byte(s, work[i]);
  s.pushback.made_up = static_cast<int16_t>(kTokenStartBytes - taken_from_file);
}

bool is_plain_column_break(uint16_t code) {
  return code == token::kColumnBreakA || code == token::kColumnBreakB ||
         code == token::kColumnBreakC || code == token::kColumnBreakD;
}

int16_t column_break(ConversionState& s, ColumnTable& t, uint16_t code) {
  if (code == token::kColumnBreakOnce) {
    if (s.column_break_count++ != 0) return kHandled;
  } else {
    s.column_break_count = 0;
  }
  end_column_line(s, t);
  return move_to_next_column(s, t) ? kRowComplete : kHandled;
}

// The structure tokens of a block; -2 for any other code.
constexpr int16_t kNotStructure = -2;
int16_t structure_token(ConversionState& s, ColumnTable& t, uint16_t code) {
  if (is_plain_column_break(code) || code == token::kColumnBreakOnce) {
    return column_break(s, t, code);
  }
  if (code == token::kHyphenBreakA || code == token::kHyphenBreakB) {
    put_column_byte(s, '-', t.current_buffer);
    put_column_byte(s, kColumnLineBreak, t.current_buffer);
    return kHandled;
  }
  if (code == token::kLineBreakA || code == token::kLineBreakB) {
    put_column_byte(s, kColumnLineBreak, t.current_buffer);
    return kHandled;
  }
  if (code == token::kBlockEnd) {
    end_column_line(s, t);
    move_to_next_column(s, t);
    return kBlockEnds;
  }
  return kNotStructure;
}

// Moves `count` bytes, newest first, from the output into a store that gives them back
// oldest first, then into the current column.  Short sequences reverse in the work buffer,
// long ones in a spill buffer of their own, so memory stays bounded for any length.
int16_t take_back_byte(ConversionState& s, uint8_t* byte) {
  const int16_t taken = take_back_output_byte(s);
  if (taken < 0) return kWriteError;
  *byte = static_cast<uint8_t>(taken);
  return kConverted;
}

int16_t move_short_sequence(ConversionState& s, const ColumnTable& t, uint8_t* work,
                            int32_t count) {
  for (int32_t k = count - 1; k >= 0; --k) {
    if (take_back_byte(s, &work[k]) != kConverted) return kWriteError;
  }
  for (int32_t k = 0; k < count; ++k) put_data_byte(s, work[k], t.current_buffer);
  return kConverted;
}

// A sequence as long as a token's whole output can take long to move without a byte of input
// read, so a stop is looked for every so many bytes: the run ends as after a failed write.
constexpr int64_t kStopLookEveryBytes = 4096;

int16_t move_long_sequence(ConversionState& s, const ColumnTable& t, int64_t count) {
  const int16_t stack = spill_create(s, kReversalBufferBytes);
  if (stack < 0) return kOutOfMemory;
  int16_t result = kConverted;
  for (int64_t k = 0; k < count && result == kConverted; ++k) {
    uint8_t byte = 0;
    if (k % kStopLookEveryBytes == 0 && stop_requested(s)) {
      result = kWriteError;
      break;
    }
    result = take_back_byte(s, &byte);
    if (result == kConverted) put_column_byte(s, byte, stack);
  }
  for (int16_t byte = spill_pop(s, stack); result == kConverted && byte >= 0;
       byte = spill_pop(s, stack)) {
    put_data_byte(s, static_cast<uint8_t>(byte), t.current_buffer);
  }
  spill_free(s, stack);
  return result;
}

int16_t move_translated_bytes(ConversionState& s, const ColumnTable& t, uint8_t* work,
                              int64_t count) {
  s.writer.counted_bytes = 0;
  if (count <= 0) return kConverted;
  if (count <= kWorkBufferBytes) {
    return move_short_sequence(s, t, work, static_cast<int32_t>(count));
  }
  return move_long_sequence(s, t, count);
}

// The output byte count, not the 16-bit counted bytes, measures what the token wrote: a
// pass-through of a long field may write more than 32767 bytes.
int16_t translate_in_column(ConversionState& s, FileHandle input, FileHandle output, uint8_t* work,
                            const ColumnTable& t) {
  const int64_t before = s.writer.byte_count;
  const int16_t result = t.escape_handler(s, output, input, work);
  if (result != kConverted) return result;
  return move_translated_bytes(s, t, work, s.writer.byte_count - before);
}

int16_t write_row(ConversionState& s, FileHandle output, uint8_t* work, ColumnTable& t) {
  s.writer.counting_mode = 0;
  const int16_t result = assemble_rows(s, output, work, t);
  s.writer.counting_mode = 1;
  s.writer.counted_bytes = 0;
  return result == kConverted ? kConverted : kWriteError;
}

// Runs an escape inside the block; kBlockEnds when the block is over, else 0 or a result.
int16_t block_escape(ConversionState& s, FileHandle input, FileHandle output, uint8_t* work,
                     ColumnTable& t) {
  switch (column_escape(s, output, input, work, t)) {
    case kHandOver:
      return translate_in_column(s, input, output, work, t);
    case kRowComplete: {
      const int16_t result = write_row(s, output, work, t);
      if (result == kConverted) start_first_column(s, t);
      return result;
    }
    case kBlockEnds:
      return kBlockEnds;
    case kEscapeReadFailed:
      // The byte that the failed read took is gone; going on would lose it without a word.
      return kReadError;
    default:
      return kConverted;
  }
}

// Takes a run of text from the input buffer into the current column as single reads would,
// as far as no refill, pushed-back byte or progress report comes between; false when the
// next byte is not text or must be read alone.
bool capture_text_run(ConversionState& s, const ColumnTable& t) {
  int16_t available = 0;
  const uint8_t* const in = buffered_input(s, &available);
  const int64_t limit = std::min<int64_t>(available, progress_room(s));
  if (limit <= 0) return false;
  const int16_t n = text_run_length<false>(in, static_cast<int16_t>(limit));
  if (n == 0) return false;
  put_column_bytes(s, in, n, t.current_buffer);
  skip_buffered_input(s, n);
  s.progress.count += n;
  s.layout.current_column = static_cast<int16_t>(s.layout.current_column + n);
  return true;
}

// Reads the block up to its end; 0 when it has ended, otherwise the result that ends the run.
int16_t capture_block(ConversionState& s, FileHandle input, FileHandle output, uint8_t* work,
                      ColumnTable& t) {
  for (;;) {
    if (capture_text_run(s, t)) continue;
    const int16_t got = read_input_bytes(s, work, 1);
    if (got < 0) return kReadError;
    if (got == 0) return kConverted;
    progress_advance(s, 1);
    const uint8_t byte = work[0];
    if (byte >= 0x20 && byte <= 0x7F) {
      put_column_byte(s, byte, t.current_buffer);
      ++s.layout.current_column;
    } else if (byte == kEsc) {
      const int16_t result = block_escape(s, input, output, work, t);
      if (result == kBlockEnds) return kConverted;
      if (result != kConverted) return result;
    } else {
      s.warning_flag = 1;
    }
  }
}

void release_columns(ConversionState& s, ColumnTable& t, int created) {
  for (int i = 0; i < created; ++i) spill_free(s, t.buffers[i]);
}

int create_columns(ConversionState& s, ColumnTable& t) {
  for (int i = 0; i < t.column_count; ++i) {
    const int16_t id = spill_create(s, kColumnBufferBytes);
    if (id < 0) return i;
    t.buffers[i] = id;
  }
  return t.column_count;
}

}  // namespace

int16_t capture_columns(ConversionState& s, FileHandle input, FileHandle output, uint8_t* work,
                        ColumnTable& table) {
  // The layout command refuses such counts; a table that has one anyway has nothing to
  // capture into.
  if (table.column_count < 1 || table.column_count > kMaxColumns) return kConverted;
  s.writer.counting_mode = 1;
  s.writer.counted_bytes = 0;
  s.column_break_count = 0;
  const int created = create_columns(s, table);
  int16_t result = kOutOfMemory;
  if (created == table.column_count) {
    table.capture_active = 1;
    start_first_column(s, table);
    result = capture_block(s, input, output, work, table);
    s.writer.counting_mode = 0;
    if (result == kConverted && assemble_rows(s, output, work, table) != kConverted) {
      result = kWriteError;
    }
  }
  s.writer.counting_mode = 0;
  table.capture_active = 0;
  release_columns(s, table, created);
  return result;
}

int16_t column_escape(ConversionState& s, FileHandle output, FileHandle input, uint8_t* work,
                      ColumnTable& table) {
  (void)output;  // the reader and the writer keep the handles given to open_streams
  (void)input;
  // A token cut off by the end of the input reads its missing characters as spaces.
  std::memset(work, ' ', kTokenStartBytes);
  const int16_t mark_read = read_input_bytes(s, work, 1);
  if (mark_read < 0) return kEscapeReadFailed;
  const int16_t characters_read = read_input_bytes(s, work + 1, kTokenStartBytes - 1);
  if (characters_read < 0) return kEscapeReadFailed;
  const auto taken_from_file = static_cast<int16_t>(mark_read + characters_read);
  work[kTokenStartBytes] = 0;
  const uint16_t code = token_code_of(work + 1);
  if (code == token::kBlockEndReread) {
    end_column_line(s, table);
    move_to_next_column(s, table);
    return_token_start(s, work, taken_from_file);
    push_back_byte(s, kEsc);
    return kBlockEnds;
  }
  const int16_t result = structure_token(s, table, code);
  if (result == kNotStructure) {
    return_token_start(s, work, taken_from_file);
    return kHandOver;
  }
  uint8_t closing = 0;
  if (read_input_bytes(s, &closing, 1) < 0) return kEscapeReadFailed;
  return result;
}

}  // namespace jqr
