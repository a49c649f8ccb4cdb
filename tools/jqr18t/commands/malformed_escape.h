// Where a conversion that ended with 5 met its malformed escape, and the bytes around it.
#pragma once

#include <string>

#include "common/messages.h"
#include "jqr18t.h"

namespace jqr::cli {

// Puts the ESC's offset, which `conversion` knows after a run that ended with 5, into
// `context`, and the bytes around it, read from `input`: the file the filter read, which it
// leaves in place after such a run.
void locate_malformed_escape(const JqrtConversion* conversion, const std::string& input,
                             ResultContext& context);

}  // namespace jqr::cli
