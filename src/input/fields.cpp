// Token parameter fields, token skipping and token codes.  Every routine works in constant
// memory, whatever the length of a field or the depth of nesting: byte by byte, or a buffered
// run at once where that is the same.
#include "input/fields.h"

#include <cstring>

#include "input/pushback.h"
#include "input/reader.h"
#include "progress/progress.h"
#include "state/token_codes.h"

namespace jqr {
namespace {

// The buffered bytes that single reads would deliver with no refill, no pushed-back byte and
// no progress threshold among them, so that taking a run of them at once is the same as taking
// them one by one.  The byte-by-byte loops go on from wherever such a run ends.
const uint8_t* quiet_input(const ConversionState& s, int16_t* available) {
  const uint8_t* bytes = buffered_input(s, available);
  const int64_t room = progress_room(s);
  if (room < *available) *available = static_cast<int16_t>(room > 0 ? room : 0);
  return bytes;
}

void take_quiet_input(ConversionState& s, int16_t count) {
  skip_buffered_input(s, count);
  progress_advance(s, count);
}

constexpr int kNotDigit = -1;

constexpr int decimal_digit(int byte) {
  return byte >= '0' && byte <= '9' ? byte - '0' : kNotDigit;
}

constexpr int hex_digit(int byte) {
  if (byte >= 'A' && byte <= 'F') return byte - 'A' + 10;
  if (byte >= 'a' && byte <= 'f') return byte - 'a' + 10;
  return decimal_digit(byte);
}

// The digit routines above, applied once to every byte at compile time, so that a byte of a
// field costs one look-up instead of a chain of comparisons.
constexpr DigitTable digit_table_of(int (*digit_of)(int)) {
  DigitTable table{};
  for (int byte = 0; byte < 256; ++byte) table.of[byte] = static_cast<int8_t>(digit_of(byte));
  return table;
}

constexpr DigitTable kDecimalDigits = digit_table_of(decimal_digit);

}  // namespace

constexpr DigitTable kHexDigits = digit_table_of(hex_digit);
static_assert(kHexDigits.of[uint8_t{'f'}] == 15 && kHexDigits.of[uint8_t{'G'}] == kNotDigit);

namespace {

bool ends_field(int16_t byte) {
  return byte == kUs || byte == kRs || byte < 0;
}

// A field ended by RS or by the end of the input has a value only when it is positive; US keeps
// whatever the digits gave.  The RS stays for the token's skip.
int16_t field_value(ConversionState& s, int16_t end, uint16_t value) {
  if (end == kUs) return static_cast<int16_t>(value);
  if (end == kRs) push_back_byte(s, kRs);
  const auto signed_value = static_cast<int16_t>(value);
  return signed_value > 0 ? signed_value : kNoValue;
}

// Accumulates digits in 16 bits with wrap-around; other bytes are passed over.
template <uint16_t kRadix>
void add_digit(uint16_t* value, uint8_t byte) {
  const int digit = (kRadix == 16 ? kHexDigits : kDecimalDigits).of[byte];
  if (digit != kNotDigit) *value = static_cast<uint16_t>(*value * kRadix + digit);
}

template <uint16_t kRadix>
int16_t read_field(ConversionState& s) {
  uint16_t value = 0;
  int16_t available = 0;
  const uint8_t* bytes = quiet_input(s, &available);
  for (int16_t i = 0; i < available; ++i) {
    if (ends_field(bytes[i])) {
      take_quiet_input(s, static_cast<int16_t>(i + 1));
      return field_value(s, bytes[i], value);
    }
    add_digit<kRadix>(&value, bytes[i]);
  }
  take_quiet_input(s, available);
  for (;;) {
    const int16_t byte = next_input_byte(s);
    if (ends_field(byte)) return field_value(s, byte, value);
    add_digit<kRadix>(&value, static_cast<uint8_t>(byte));
  }
}

// The third character's index for every byte, from token::third_index at compile time: one
// look-up per token instead of a search.
struct ThirdIndexTable {
  uint16_t of[256];
};

constexpr ThirdIndexTable build_third_index_table() {
  ThirdIndexTable table{};
  for (int c = 0; c < 256; ++c) table.of[c] = token::third_index(static_cast<uint8_t>(c));
  return table;
}

constexpr ThirdIndexTable kThirdIndex = build_third_index_table();
static_assert(kThirdIndex.of[uint8_t{'Z'}] == 26 && kThirdIndex.of[uint8_t{'9'}] == 36 &&
              kThirdIndex.of[uint8_t{'a'}] == 0);

}  // namespace

int16_t read_decimal_field(ConversionState& s) {
  return read_field<10>(s);
}

int16_t read_hex_field(ConversionState& s) {
  return read_field<16>(s);
}

int16_t skip_token_rest(ConversionState& s) {
  // Byte by byte: the rest is mostly the RS alone, where a run costs more than it saves.
  int64_t depth = 1;  // the token being skipped; wide enough for any nesting a file can hold
  for (;;) {
    const int16_t byte = next_input_byte(s);
    if (byte < 0) return 0;
    if (byte == kEsc) ++depth;
    if (byte == kRs && --depth <= 0) return 0;
  }
}

int16_t skip_to_rs(ConversionState& s) {
  int16_t available = 0;
  const uint8_t* bytes = quiet_input(s, &available);
  const void* rs = std::memchr(bytes, kRs, static_cast<size_t>(available));
  if (rs != nullptr) {
    take_quiet_input(s, static_cast<int16_t>(static_cast<const uint8_t*>(rs) - bytes + 1));
    return 0;
  }
  take_quiet_input(s, available);
  for (;;) {
    const int16_t byte = next_input_byte(s);
    if (byte < 0 || byte == kRs) return 0;
  }
}

uint16_t token_code_of(const uint8_t* characters) {
  return token::code_from(characters[0], characters[1], kThirdIndex.of[characters[2]]);
}

}  // namespace jqr
