// Result codes shared by every routine that can end a conversion.
#pragma once

#include <cstdint>

#include "jqr18t.h"

namespace jqr {

enum Result : int16_t {
  kConverted = JQRT_OK,
  kCannotCreateOutput = JQRT_CANNOT_CREATE,
  kReadError = JQRT_READ_ERROR,
  kCannotOpenInput = JQRT_CANNOT_OPEN,
  kWriteError = JQRT_WRITE_ERROR,
  kMalformedEscape = JQRT_MALFORMED_ESCAPE,
  kCannotOpenList = JQRT_LIST_CANNOT_OPEN,
  kListWriteError = JQRT_LIST_WRITE_ERROR,
  kOutOfMemory = JQRT_OUT_OF_MEMORY,
  kWroteNothing = 10,  // only ever latched: a write that stored no byte
  kConvertedWithWarnings = JQRT_CONVERTED_WARNINGS,
  kAborted = JQRT_ABORTED,
  kBusy = JQRT_BUSY,
};

}  // namespace jqr
