// Handlers whose output does not depend on the token's fields: the sequences built from the
// command row, the text restart, and the two that copy input bytes through unchanged.
#include "input/fields.h"
#include "input/reader.h"
#include "output/writer.h"
#include "progress/progress.h"
#include "state/result_codes.h"
#include "translate/handlers.h"
#include "translate/row_sequences.h"

namespace jqr {

namespace {

// Writes the sequence through the work buffer and consumes the rest of the token.  A failed
// write ends the run, so the token is then left as it stands.
int16_t write_then_skip(ConversionState& s, uint8_t* work, const ShortSequence& sequence) {
  if (write_short_sequence(s, work, sequence) != kConverted) return kWriteError;
  skip_token_rest(s);
  return kConverted;
}

// Reads one byte of the token raw into *byte: 0, or 2 when the read fails.  At the end of the
// input the reader stores a space, which is taken like any other byte.
int16_t read_raw_byte(ConversionState& s, uint8_t* byte) {
  return read_input_bytes(s, byte, 1) < 0 ? kReadError : kConverted;
}

}  // namespace

int16_t row_sequence_command(ConversionState& s, FileHandle, FileHandle, uint8_t* work, uint16_t,
                             const CommandRow& row) {
  return write_then_skip(s, work, row_sequence_of(row));
}

int16_t fixed_sequence_command(ConversionState& s, FileHandle, FileHandle, uint8_t* work, uint16_t,
                               const CommandRow& row) {
  return write_then_skip(s, work, row_csi_of(row));
}

// Header and footer texts are repeated on every page; this sequence must not be.
int16_t outside_header_sequence_command(ConversionState& s, FileHandle, FileHandle, uint8_t* work,
                                        uint16_t, const CommandRow& row) {
  if (s.header_state != kNoHeader) {
    skip_token_rest(s);
    return kConverted;
  }
  return write_then_skip(s, work, row_csi_of(row));
}

int16_t escape_final_command(ConversionState& s, FileHandle, FileHandle, uint8_t* work, uint16_t,
                             const CommandRow& row) {
  return write_then_skip(s, work, escape_final_of(row));
}

// Ends the text and starts it again; the line then begins at the left margin, first tab stop.
int16_t text_restart_command(ConversionState& s, FileHandle, FileHandle, uint8_t*, uint16_t,
                             const CommandRow&) {
  static constexpr uint8_t kRestart[] = {kEsc, '[', '0', '$', 'J', kEsc, '[', '1', '$', 'J'};
  if (write_output_bytes(s, kRestart, sizeof kRestart) < 0) return kWriteError;
  s.tabs.index = 0;
  s.layout.current_column = s.layout.left_margin;
  skip_token_rest(s);
  return kConverted;
}

// Copies the byte after the token characters whatever its value; it is never interpreted.
int16_t literal_byte_command(ConversionState& s, FileHandle, FileHandle, uint8_t* work, uint16_t,
                             const CommandRow&) {
  if (read_raw_byte(s, work) != kConverted) return kReadError;
  progress_advance(s, 1);
  if (write_output_bytes(s, work, 1) < 0) return kWriteError;
  s.layout.current_column = static_cast<int16_t>(s.layout.current_column + 1);
  skip_token_rest(s);
  return kConverted;
}

// The first field supplies the rest of a control sequence behind ESC "[", byte for byte.
int16_t pass_through_command(ConversionState& s, FileHandle, FileHandle, uint8_t* work, uint16_t,
                             const CommandRow&) {
  static constexpr uint8_t kCsi[] = {kEsc, '['};
  if (write_output_bytes(s, kCsi, sizeof kCsi) < 0) return kWriteError;
  for (;;) {
    if (read_raw_byte(s, work) != kConverted) return kReadError;
    if (work[0] == kUs) break;
    if (write_output_bytes(s, work, 1) < 0) return kWriteError;
  }
  skip_token_rest(s);
  return kConverted;
}

}  // namespace jqr
