// The entry point's work on a given state record: JQRT runs it on the library's static one,
// the conversion objects each on their own.
#pragma once

#include <cstdint>

#include "state/conversion_state.h"

namespace jqr {

// What one conversion is asked to do; null strings count as empty.
struct ConversionCall {
  const char* intermediate_path = nullptr;
  const char* output_path = nullptr;
  const char* version_text = nullptr;
  const char* extra_options = nullptr;
  JqrtProgressCallback progress = nullptr;  // with its data
  void* progress_data = nullptr;
  JqrtProgress plain_progress = nullptr;  // JQRT's kind, without data; takes precedence
  bool keep_intermediate = false;
  const char* listed_output_path = nullptr;
};

// One run on `s`, or kBusy when `s` is running already.
int16_t run_conversion(ConversionState& s, const ConversionCall& call);

// The same with JQRT's arguments.
int16_t run_conversion(ConversionState& s, const char* intermediate_path, const char* output_path,
                       const char* version_text, const char* extra_options, JqrtProgress progress);

// The state that JQRT uses, set up when the library is loaded.
ConversionState& library_state();

// The state a conversion object holds, for the library's own tests and tools.
ConversionState& state_of(JqrtConversion* conversion);

}  // namespace jqr
