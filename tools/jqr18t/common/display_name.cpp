// Shows a file name's bytes as UTF-8 text, one invalid byte at a time replaced or escaped.
#include "common/display_name.h"

#include <cstdint>
#include <cstdio>

namespace jqr::cli {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The length of the well-formed UTF-8 sequence that starts at `i`, or 0.  Overlong forms,
// surrogates and values past U+10FFFF are not well-formed.
size_t sequence_at(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t lead = byte(i);
  if (lead < 0x80) return 1;
  size_t length = 0;
  uint8_t low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
  } else {
    return 0;
  }
  if (i + length > s.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

// Calls `character` with each well-formed character of `name` and `invalid` with each other byte.
template <typename Character, typename Invalid>
void each_character(std::string_view name, Character character, Invalid invalid) {
  for (size_t i = 0; i < name.size();) {
    const size_t length = sequence_at(name, i);
    if (length == 0) {
      invalid(static_cast<uint8_t>(name[i]));
      ++i;
    } else {
      character(name.substr(i, length));
      i += length;
    }
  }
}

std::string hex_escape(uint8_t byte) {
  char text[8];
  std::snprintf(text, sizeof text, "\\x%02x", byte);
  return text;
}

// The escape for a control character or a backslash, or nothing for any other character.
std::string escape_of(std::string_view character) {
  const auto first = static_cast<uint8_t>(character[0]);
  char text[8];
  if (character.size() == 1) {
    if (first == '\\') return "\\\\";
    if (first == '\n') return "\\n";
    if (first == '\r') return "\\r";
    if (first == '\t') return "\\t";
    if (first >= 0x20 && first != 0x7F) return {};
    return hex_escape(first);
  }
  const auto second = static_cast<uint8_t>(character[1]);
  if (character.size() == 2 && first == 0xC2 && second <= 0x9F) {  // U+0080 to U+009F
    std::snprintf(text, sizeof text, "\\u%04x", second);
    return text;
  }
  return {};
}

}  // namespace

std::string display_name(std::string_view name) {
  std::string text;
  text.reserve(name.size());
  each_character(
      name, [&](std::string_view c) { text += c; }, [&](uint8_t) { text += kReplacement; });
  return text;
}

std::string message_name(std::string_view name) {
  std::string text;
  text.reserve(name.size());
  each_character(
      name,
      [&](std::string_view c) {
        const std::string escape = escape_of(c);
        text += escape.empty() ? std::string(c) : escape;
      },
      [&](uint8_t byte) { text += hex_escape(byte); });
  return text;
}

}  // namespace jqr::cli
