// The entry point's work on a given state record; JQRT runs it on the library's static one.
#pragma once

#include <cstdint>

#include "state/conversion_state.h"

namespace jqr {

int16_t run_conversion(ConversionState& s, const char* intermediate_path, const char* output_path,
                       const char* version_text, const char* extra_options, JqrtProgress progress);

// The state that JQRT uses, set up when the library is loaded.
ConversionState& library_state();

}  // namespace jqr
