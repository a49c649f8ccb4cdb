// Dispatch of one token: the token mark, the three characters, the command row and its handler.
#include "translate/dispatch.h"

#include "input/fields.h"
#include "input/reader.h"
#include "output/writer.h"
#include "progress/progress.h"
#include "report/exception_list.h"
#include "state/input_position.h"
#include "state/result_codes.h"
#include "translate/command_table.h"

namespace jqr {

namespace {

constexpr uint8_t kTextStart[] = {kEsc, '[', '1', '$', 'J'};
constexpr int16_t kTokenCharacters = 3;

// Reads the three token characters into work[0..2] and ends them with a NUL.  The positions
// are spaces first: a token cut off by the end of the input then holds the same spaces that
// the reader delivers past the end, never bytes left over from an earlier token.
int16_t read_token_characters(ConversionState& s, uint8_t* work) {
  for (int16_t i = 0; i < kTokenCharacters; ++i) work[i] = ' ';
  work[kTokenCharacters] = 0;
  if (read_input_bytes(s, work, kTokenCharacters) < 0) return kReadError;
  progress_advance(s, kTokenCharacters);
  return kConverted;
}

// Commands of setup flag 0 need the text start before their own output, once per run.  The
// flag is cleared before the write so that a failed write is not retried.
int16_t write_text_start_if_due(ConversionState& s, const CommandRow& row) {
  if (s.text_start_pending != 1 || row.setup_flag != 0) return kConverted;
  s.text_start_pending = 0;
  if (write_output_bytes(s, kTextStart, sizeof kTextStart) < 0) return kWriteError;
  return kConverted;
}

// The token mark and the three characters straight from the input buffer when all four are
// there (no pushed-back byte, no refill due), with the same reads counted in the same steps.
// Returns the characters where they stand in the input buffer, whose bytes were loaded long
// before, so that the token code need not wait for their copy in the work buffer; nullptr
// leaves everything to the byte reads.
const uint8_t* take_buffered_token_start(ConversionState& s, uint8_t* work) {
  int16_t available = 0;
  const uint8_t* next = buffered_input(s, &available);
  if (available < 1 + kTokenCharacters || next[0] != kGs) return nullptr;
  work[0] = kGs;
  skip_buffered_input(s, 1);
  progress_advance(s, 1);
  for (int16_t i = 0; i < kTokenCharacters; ++i) work[i] = next[1 + i];
  work[kTokenCharacters] = 0;
  skip_buffered_input(s, kTokenCharacters);
  progress_advance(s, kTokenCharacters);
  return next + 1;
}

// Notes where the ESC stands: just before the byte read after it, or last in the file when the
// input ended there and the read found nothing.  Spaces that the column capture pushed back
// in place of bytes past the end were never read from the file, yet count among the returned.
int16_t malformed_escape(ConversionState& s, int16_t bytes_read) {
  s.malformed_escape_at =
      input_consumed(s) + static_cast<uint64_t>(s.pushback.made_up) - 1 - (bytes_read > 0 ? 1 : 0);
  return kMalformedEscape;
}

}  // namespace

int16_t dispatch_token(ConversionState& s, FileHandle output, FileHandle input, uint8_t* work) {
  const uint8_t* characters = take_buffered_token_start(s, work);
  if (characters == nullptr) {
    const int16_t bytes_read = read_input_bytes(s, work, 1);
    if (bytes_read < 0) return kReadError;
    progress_advance(s, 1);
    if (work[0] != kGs) return malformed_escape(s, bytes_read);
    if (const int16_t result = read_token_characters(s, work); result != kConverted) return result;
    characters = work;
  }

  const uint16_t code = token_code_of(characters);
  const CommandRow* row = find_command(code);
  if (row == nullptr) return report_unknown_token(s, input, output, work);
  if (const int16_t result = write_text_start_if_due(s, *row); result != kConverted) {
    return result;
  }
  return row->handler(s, output, input, work, code, *row);
}

}  // namespace jqr
