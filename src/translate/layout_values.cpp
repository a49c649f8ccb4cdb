// Layout value commands: page length, margins and the numeric layout sequences.
#include "input/fields.h"
#include "translate/handlers.h"
#include "translate/sequence_text.h"

namespace jqr {
namespace {

// Token codes whose parameter value_sequence_command computes in its own way.
constexpr uint16_t kSecondFieldValue = 17043;
constexpr uint16_t kPageLengthLess = 16467;
constexpr uint16_t kFieldValue = 23792;
constexpr uint16_t kScaledValue = 14867;
constexpr uint16_t kFirstSequenceByte = 9740;
constexpr uint16_t kSpacingChoice = 6675;

constexpr int16_t kScale = 255;  // not 256: the host's high byte counts in steps of 255
constexpr int16_t kSpacesMarker = 10;

// Fields that a token carries but a handler does not use are still read, so that the next read
// takes the next field.
void drop_fields(ConversionState& s, int count) {
  for (int field = 0; field < count; ++field) read_decimal_field(s);
}

// Reads `count` decimal fields and keeps the value of the last one.
int16_t last_of_fields(ConversionState& s, int count) {
  drop_fields(s, count - 1);
  return read_decimal_field(s);
}

int16_t wrap16(int32_t value) {
  return static_cast<int16_t>(static_cast<uint16_t>(value));
}

// The parameter of a value sequence, read from the token's fields, appended at buffer[at].
int16_t append_parameter(ConversionState& s, uint8_t* buffer, int16_t at, uint16_t code,
                         const CommandRow& row) {
  switch (code) {
    case kSecondFieldValue:
      return append_decimal(buffer, at, last_of_fields(s, 2));
    case kPageLengthLess:
      return append_decimal(buffer, at, wrap16(s.layout.page_length - read_decimal_field(s)));
    case kFieldValue:
      return append_decimal(buffer, at, read_decimal_field(s));
    case kScaledValue: {
      drop_fields(s, 2);
      const int16_t high = read_decimal_field(s);
      const int16_t low = read_decimal_field(s);
      return append_decimal(buffer, at, wrap16(high * kScale + low));
    }
    case kFirstSequenceByte:
      drop_fields(s, 2);
      return append_byte(buffer, at, row.sequence[0]);
    case kSpacingChoice: {
      const int16_t choice = last_of_fields(s, 3);
      return append_text(buffer, at, choice == 10 ? "00" : choice == 12 ? "1" : "0");
    }
    default:  // no row sends another code here; the sequence closes without a parameter
      return at;
  }
}

}  // namespace

int16_t page_length_command(ConversionState& s, FileHandle, FileHandle, uint8_t* work, uint16_t,
                            const CommandRow& row) {
  s.layout.page_length = last_of_fields(s, 3);
  drop_fields(s, 1);
  if (s.layout.page_length != s.layout.last_page_length) {
    const int16_t length =
        build_value_sequence(work, s.layout.page_length, row.sequence[1], row.sequence[2]);
    if (write_sequence(s, work, length) != kConverted) return kWriteError;
  }
  s.layout.last_page_length = s.layout.page_length;
  skip_token_rest(s);
  return kConverted;
}

int16_t margins_command(ConversionState& s, FileHandle, FileHandle, uint8_t* work, uint16_t,
                        const CommandRow& row) {
  drop_fields(s, 2);
  const int16_t left = read_decimal_field(s);
  const int16_t right = read_decimal_field(s);
  // Compared with what was last written, not with the margin in force: the column capture
  // moves the right margin without writing a sequence.
  if (left != s.layout.last_left_margin) {
    const int16_t length = build_value_sequence(work, left, row.sequence[1], row.sequence[2]);
    if (write_sequence(s, work, length) != kConverted) return kWriteError;
    s.layout.last_left_margin = left;
  }
  if (right != s.layout.last_right_margin) {
    const int16_t length = build_value_sequence(work, right, row.sequence[1], row.sequence[3]);
    if (write_sequence(s, work, length) != kConverted) return kWriteError;
    s.layout.last_right_margin = right;
  }
  s.layout.left_margin = left;
  s.layout.right_margin = right;
  skip_token_rest(s);
  return kConverted;
}

int16_t clamped_half_command(ConversionState& s, FileHandle, FileHandle, uint8_t* work, uint16_t,
                             const CommandRow& row) {
  const int16_t value = last_of_fields(s, 2);
  int16_t level = static_cast<int16_t>(value / 2 - 1);
  if (level < 0) level = 0;
  if (level > 2) level = 2;
  const int16_t length = build_value_sequence(work, level, row.sequence[1], row.sequence[2]);
  if (write_sequence(s, work, length) != kConverted) return kWriteError;
  skip_token_rest(s);
  return kConverted;
}

int16_t value_sequence_command(ConversionState& s, FileHandle, FileHandle, uint8_t* work,
                               uint16_t code, const CommandRow& row) {
  int16_t length = start_sequence(work);
  if (write_sequence(s, work, length) != kConverted) return kWriteError;
  length = append_parameter(s, work, 0, code, row);
  length = append_byte(work, length, row.sequence[1]);
  length = append_byte(work, length, row.sequence[2]);
  if (write_sequence(s, work, length) != kConverted) return kWriteError;
  skip_token_rest(s);
  return kConverted;
}

int16_t spaces_command(ConversionState& s, FileHandle, FileHandle, uint8_t*, uint16_t,
                       const CommandRow&) {
  if (read_decimal_field(s) == kSpacesMarker) {
    const int16_t count = last_of_fields(s, 2);
    static constexpr uint8_t kSpace = ' ';
    for (int16_t i = 0; i < count; ++i) {
      if (write_sequence(s, &kSpace, 1) != kConverted) return kWriteError;
      ++s.layout.current_column;
    }
  }
  skip_token_rest(s);
  return kConverted;
}

}  // namespace jqr
