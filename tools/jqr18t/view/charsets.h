// The three character sets of a Navy DIF document, read backwards: from a byte sent in a set
// to the code page 437 character it was translated from, and on to Unicode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace jqr::cli {

enum class CharacterSet : uint8_t { primary, second, third };

// The selector byte that follows 0xFF in a shift, or nothing when `selector` selects no set.
std::optional<CharacterSet> set_of_selector(uint8_t selector);

// The code page 437 code that the filter sends as `byte` in `set`, or nothing.
std::optional<uint8_t> code_sent_as(CharacterSet set, uint8_t byte);

// Unicode scalar value of a code page 437 code.
char32_t cp437_to_unicode(uint8_t code);

// Appends the UTF-8 form of `c` to `out`.
void append_utf8(char32_t c, std::string& out);

}  // namespace jqr::cli
