// The place of a malformed escape, told in a message: its offset and the bytes around it.
#include "commands/malformed_escape.h"

#include "notation/escape_window.h"

namespace jqr::cli {

void locate_malformed_escape(const JqrtConversion* conversion, const std::string& input,
                             ResultContext& context) {
  const uint64_t offset = jqrt_input_offset(conversion);
  context.escape_offset = offset;
  context.escape_window = escape_window(input, offset);
}

}  // namespace jqr::cli
