// The error latch: records errors that the routine meeting them cannot return.
#include "state/error_latch.h"

#include "state/result_codes.h"

namespace jqr {

int16_t latch_error(ConversionState& s, int16_t code) {
  // Malformed input and dropped bytes still give a usable document, so they only warn.
  if (code == kMalformedEscape || code == kConvertedWithWarnings) {
    s.warning_flag = 1;
    return 0;
  }
  s.abort_flag = 1;
  s.hard_error_flag = 1;
  return code;
}

}  // namespace jqr
