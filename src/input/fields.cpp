// Token parameter fields, token skipping and token codes.  Every routine works byte by byte in
// constant memory, whatever the length of a field or the depth of nesting.
#include "input/fields.h"

#include "input/pushback.h"
#include "input/reader.h"

namespace jqr {
namespace {

constexpr int kNotDigit = -1;

int decimal_digit(int16_t byte) {
  return byte >= '0' && byte <= '9' ? byte - '0' : kNotDigit;
}

int hex_digit(int16_t byte) {
  if (byte >= 'A' && byte <= 'F') return byte - 'A' + 10;
  if (byte >= 'a' && byte <= 'f') return byte - 'a' + 10;
  return decimal_digit(byte);
}

// Accumulates digits in 16 bits with wrap-around.  A field ended by RS or by the end of the input
// has a value only when it is positive; US keeps whatever the digits gave.
int16_t read_field(ConversionState& s, uint16_t radix, int (*digit_of)(int16_t)) {
  uint16_t value = 0;
  for (;;) {
    const int16_t byte = next_input_byte(s);
    if (byte == kUs) return static_cast<int16_t>(value);
    if (byte == kRs) push_back_byte(s, kRs);
    if (byte == kRs || byte < 0) {
      const auto signed_value = static_cast<int16_t>(value);
      return signed_value > 0 ? signed_value : kNoValue;
    }
    const int digit = digit_of(byte);
    if (digit != kNotDigit) value = static_cast<uint16_t>(value * radix + digit);
  }
}

// Index in the token alphabet: 0 is a space (and every character outside the alphabet).
constexpr char kTokenAlphabet[] = " ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr int kTokenAlphabetSize = 37;
static_assert(sizeof kTokenAlphabet == kTokenAlphabetSize + 1);

uint16_t alphabet_index(uint8_t c) {
  for (int index = kTokenAlphabetSize - 1; index >= 1; --index) {
    if (static_cast<uint8_t>(kTokenAlphabet[index]) == c) return static_cast<uint16_t>(index);
  }
  return 0;
}

}  // namespace

int16_t read_decimal_field(ConversionState& s) {
  return read_field(s, 10, decimal_digit);
}

int16_t read_hex_field(ConversionState& s) {
  return read_field(s, 16, hex_digit);
}

int16_t skip_token_rest(ConversionState& s) {
  int64_t depth = 1;  // the token being skipped; wide enough for any nesting a file can hold
  for (;;) {
    const int16_t byte = next_input_byte(s);
    if (byte < 0) return 0;
    if (byte == kEsc) ++depth;
    if (byte == kRs && --depth <= 0) return 0;
  }
}

int16_t skip_to_rs(ConversionState& s) {
  for (;;) {
    const int16_t byte = next_input_byte(s);
    if (byte < 0 || byte == kRs) return 0;
  }
}

uint16_t token_code_of(const uint8_t* characters) {
  // Differences below 0 or above 31 deliberately reach into the neighbouring bits: the codes of
  // the command table were made that way.
  const auto first = static_cast<uint16_t>(characters[0] - 64);
  const auto second = static_cast<uint16_t>(static_cast<uint32_t>(characters[1] - 64) << 5);
  const uint8_t c2 = characters[2];
  const uint16_t third_index = c2 >= 'A' && c2 <= 'Z' ? c2 - 64 : alphabet_index(c2);
  const auto third = static_cast<uint16_t>(third_index << 10);
  return static_cast<uint16_t>(first | second | third);
}

}  // namespace jqr
