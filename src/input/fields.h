// Token parameter fields, token skipping and token codes.
#pragma once

#include <cstdint>

#include "state/conversion_state.h"

namespace jqr {

int16_t read_decimal_field(ConversionState& s);
int16_t read_hex_field(ConversionState& s);
int16_t skip_token_rest(ConversionState& s);  // through the balancing RS
int16_t skip_to_rs(ConversionState& s);       // through the next RS, nesting not counted
uint16_t token_code_of(const uint8_t* characters);

// Every byte's value as a digit, -1 for a byte that is none.
struct DigitTable {
  int8_t of[256];
};
extern const DigitTable kHexDigits;

}  // namespace jqr
