// Builders shared by the value, tab and header handlers for the control sequences they assemble
// in the work buffer: ESC "[" parameter and closing bytes.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "output/writer.h"
#include "spill/support.h"
#include "state/conversion_state.h"
#include "state/result_codes.h"

namespace jqr {

// Every number reaches the output through format_decimal's cut: -32768 comes out as "-3276".
inline constexpr int16_t kDecimalCharsKept = 5;
// The most bytes one number and the separator before it can take in a stop list.
inline constexpr int16_t kLongestListItem = 1 + kDecimalCharsKept;

// Puts ESC "[" at the start of `buffer`; returns its length.
inline int16_t start_sequence(uint8_t* buffer) {
  buffer[0] = kEsc;
  buffer[1] = '[';
  return 2;
}

// Appends `value` in decimal, as many characters as format_decimal keeps, at buffer[at];
// returns the new length.
inline int16_t append_decimal(uint8_t* buffer, int16_t at, int16_t value) {
  char text[8];  // format_decimal writes up to six characters and a NUL
  const int16_t kept = format_decimal(text, value, kDecimalCharsKept);
  std::memcpy(buffer + at, text, static_cast<size_t>(kept));
  return static_cast<int16_t>(at + kept);
}

inline int16_t append_byte(uint8_t* buffer, int16_t at, uint8_t byte) {
  buffer[at] = byte;
  return static_cast<int16_t>(at + 1);
}

// Appends the characters of a NUL-ended text, without its NUL.
inline int16_t append_text(uint8_t* buffer, int16_t at, const char* text) {
  while (*text != '\0') at = append_byte(buffer, at, static_cast<uint8_t>(*text++));
  return at;
}

// ESC "[" value and two closing bytes; returns the length.
inline int16_t build_value_sequence(uint8_t* buffer, int16_t value, uint8_t first_closing,
                                    uint8_t second_closing) {
  int16_t length = start_sequence(buffer);
  length = append_decimal(buffer, length, value);
  length = append_byte(buffer, length, first_closing);
  return append_byte(buffer, length, second_closing);
}

// A sequence of at most 8 bytes collected in a machine word, the first byte lowest, and put in
// the work buffer with one store: the write that reads it back then finds it in one piece,
// where a read over several single-byte stores waits until all of them have landed.
struct ShortSequence {
  uint64_t bytes = 0;
  int16_t count = 0;
};

constexpr void append_to(ShortSequence& sequence, uint8_t byte) {
  sequence.bytes |= uint64_t{byte} << (8 * sequence.count);
  ++sequence.count;
}

// Appends `byte` unless it is `absent`, by arithmetic rather than a branch: rows and characters
// mix present and absent bytes in no order a branch could guess.
constexpr void append_unless(ShortSequence& sequence, uint8_t byte, uint8_t absent) {
  const uint64_t present = byte != absent ? 1 : 0;
  sequence.bytes |= (present * byte) << (8 * sequence.count);
  sequence.count = static_cast<int16_t>(sequence.count + present);
}

// Writes the sequence through the work buffer; 0, or the write error.
inline int16_t write_short_sequence(ConversionState& s, uint8_t* work,
                                    const ShortSequence& sequence) {
  static_assert(std::endian::native == std::endian::little, "the first byte is the lowest");
  std::memcpy(work, &sequence.bytes, sizeof sequence.bytes);
  return write_output_from_work(s, work, sequence.count) < 0 ? kWriteError : kConverted;
}

// Writes `count` bytes; 0, or the write error.  A write that stored nothing has already been
// latched by the writer and is not a failure here.
inline int16_t write_sequence(ConversionState& s, const uint8_t* bytes, int16_t count) {
  return write_output_bytes(s, bytes, count) < 0 ? kWriteError : kConverted;
}

}  // namespace jqr
