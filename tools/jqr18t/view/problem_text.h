// A problem of a document in words on one line, as show and check tell it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace jqr::cli {

// "byte 17: a page length longer than a sheet can be (ESC "[99999$L"): 99999 asked for; 1197
// lines used".  The bytes are written in the readable notation.
std::string problem_text(uint64_t offset, std::string_view what, std::string_view bytes,
                         std::string_view detail);

}  // namespace jqr::cli
