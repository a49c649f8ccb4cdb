// Line ends: the hard line end as the next-line sequence, and the soft line end as at most one
// space between the words on either side of it.
#include "input/fields.h"
#include "input/pushback.h"
#include "input/reader.h"
#include "output/backup.h"
#include "translate/handlers.h"
#include "translate/row_sequences.h"

namespace jqr {
namespace {

constexpr uint8_t kSpace = ' ';

void start_new_line(ConversionState& s) {
  s.tabs.index = 0;
  s.layout.current_column = s.layout.left_margin;
}

}  // namespace

int16_t next_line_command(ConversionState& s, FileHandle, FileHandle, uint8_t* work, uint16_t,
                          const CommandRow& row) {
  start_new_line(s);
  if (write_short_sequence(s, work, next_line_of(row)) != kConverted) return kWriteError;
  skip_token_rest(s);
  return kConverted;
}

// The byte last written is looked at by taking it back and writing it again.  When nothing can
// be taken back (an empty output, or a failed read-back of a written buffer), nothing is
// written back in its place, and the space is decided by the following byte alone.
int16_t soft_line_end_command(ConversionState& s, FileHandle, FileHandle, uint8_t*, uint16_t,
                              const CommandRow&) {
  const int16_t previous = take_back_output_byte(s);
  uint8_t following = 0;
  if (read_input_bytes(s, &following, 1) < 0) return kReadError;
  if (previous >= 0) {
    const auto byte = static_cast<uint8_t>(previous);
    if (write_sequence(s, &byte, 1) != kConverted) return kWriteError;
  }
  push_back_byte(s, following);
  if (previous != kSpace && following != kSpace) {
    if (write_sequence(s, &kSpace, 1) != kConverted) return kWriteError;
  }
  start_new_line(s);
  skip_token_rest(s);
  return kConverted;
}

}  // namespace jqr
