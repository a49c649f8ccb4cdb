// Pair tables of the filter's character translation, held here as data so the preview can
// undo them without reaching into the library.
#include "view/charsets.h"

#include <array>
#include <span>

namespace jqr::cli {
namespace {

// Turns a byte of a Navy DIF document back into readable text in steps that a caller chains. A
// shift's selector names the character set, the set's pair table is searched for the byte sent,
// and the code page 437 code found there becomes a Unicode character and then UTF-8. The current
// set is not remembered here, so the caller has to keep it and pass it with each byte.
struct Pair {
  uint8_t code;  // code page 437
  uint8_t sent;  // byte in the Navy DIF set
};

// The array size has to equal the number of rows: a larger one would compile, and its zero-filled
// rows would match byte 0x00.
constexpr std::array<Pair, 17> kPrimaryPairs{{
    {0x91, 0xF1},
    {0x92, 0xE1},
    {0x9B, 0xA2},
    {0x9C, 0xA3},
    {0x9D, 0xA5},
    {0xA6, 0xE3},
    {0xA7, 0xEB},
    {0xA8, 0xBF},
    {0xAB, 0xBD},
    {0xAC, 0xBC},
    {0xAD, 0xA1},
    {0xAE, 0xAB},
    {0xAF, 0xBB},
    {0xED, 0xE9},
    {0xF1, 0xB1},
    // The two symbols written without a shift.
    {0x14, 0xB6},
    {0x15, 0xA7},
}};

// A sent byte has meaning only together with its set: 0xE1 is code 0x96 (û) here but 0x92 (Æ) in
// the primary table. Within one table no sent byte occurs twice, so the search has one answer.
constexpr std::array<Pair, 29> kSecondPairs{{
    {0x80, 0x2D}, {0x81, 0xE5}, {0x82, 0xB1}, {0x83, 0xA3}, {0x84, 0xA7}, {0x85, 0xA1},
    {0x86, 0xA8}, {0x87, 0xAD}, {0x88, 0xB2}, {0x89, 0xB5}, {0x8A, 0xB0}, {0x8B, 0xC4},
    {0x8C, 0xC0}, {0x8D, 0xBE}, {0x8E, 0x27}, {0x8F, 0x28}, {0x90, 0x31}, {0x93, 0xD1},
    {0x95, 0xCF}, {0x96, 0xE1}, {0x97, 0xDF}, {0x99, 0x54}, {0x9A, 0x65}, {0xA0, 0xA2},
    {0xA1, 0xBF}, {0xA2, 0xD0}, {0xA3, 0xE0}, {0xA4, 0xCC}, {0xA5, 0x4C},
}};

constexpr std::array<Pair, 12> kThirdPairs{{
    {0xE1, 0x62},
    {0xE2, 0x44},
    {0xE3, 0x73},
    {0xE4, 0x56},
    {0xE5, 0x76},
    {0xE6, 0x6F},
    {0xE7, 0x78},
    {0xE8, 0x7A},
    {0xE9, 0x6B},
    {0xEA, 0x5D},
    {0xEB, 0x65},
    {0xEE, 0x66},
}};

// Code page 437 from 0x80 up.
constexpr std::array<char16_t, 128> kUpperHalf{
    u'Ç', u'ü', u'é', u'â', u'ä', u'à', u'å', u'ç',      u'ê', u'ë', u'è', u'ï', u'î', u'ì', u'Ä',
    u'Å', u'É', u'æ', u'Æ', u'ô', u'ö', u'ò', u'û',      u'ù', u'ÿ', u'Ö', u'Ü', u'¢', u'£', u'¥',
    u'₧', u'ƒ', u'á', u'í', u'ó', u'ú', u'ñ', u'Ñ',      u'ª', u'º', u'¿', u'⌐', u'¬', u'½', u'¼',
    u'¡', u'«', u'»', u'░', u'▒', u'▓', u'│', u'┤',      u'╡', u'╢', u'╖', u'╕', u'╣', u'║', u'╗',
    u'╝', u'╜', u'╛', u'┐', u'└', u'┴', u'┬', u'├',      u'─', u'┼', u'╞', u'╟', u'╚', u'╔', u'╩',
    u'╦', u'╠', u'═', u'╬', u'╧', u'╨', u'╤', u'╥',      u'╙', u'╘', u'╒', u'╓', u'╫', u'╪', u'┘',
    u'┌', u'█', u'▄', u'▌', u'▐', u'▀', u'α', u'ß',      u'Γ', u'π', u'Σ', u'σ', u'µ', u'τ', u'Φ',
    u'Θ', u'Ω', u'δ', u'∞', u'φ', u'ε', u'∩', u'≡',      u'±', u'≥', u'≤', u'⌠', u'⌡', u'÷', u'≈',
    u'°', u'∙', u'·', u'√', u'ⁿ', u'²', u'■', u'\u00A0',
};

// The graphic characters code page 437 shows for the control range.
constexpr std::array<char16_t, 32> kControlGlyphs{
    u'\u0000', u'☺', u'☻', u'♥', u'♦', u'♣', u'♠', u'•', u'◘', u'○', u'◙',
    u'♂',      u'♀', u'♪', u'♫', u'☼', u'►', u'◄', u'↕', u'‼', u'¶', u'§',
    u'▬',      u'↨', u'↑', u'↓', u'→', u'←', u'∟', u'↔', u'▲', u'▼',
};

std::span<const Pair> pairs_of(CharacterSet set) {
  switch (set) {
    case CharacterSet::primary:
      return kPrimaryPairs;
    case CharacterSet::second:
      return kSecondPairs;
    case CharacterSet::third:
      return kThirdPairs;
  }
  // A value outside the enumeration gets an empty table, in which no byte is found.
  return {};
}

}  // namespace

std::optional<CharacterSet> set_of_selector(uint8_t selector) {
  switch (selector) {
    case 0x00:
      return CharacterSet::primary;
    case 0xF1:
      return CharacterSet::second;
    case 0x26:
      return CharacterSet::third;
    default:
      return std::nullopt;
  }
}

// A byte without a pair, such as 0x41 in the primary set, gives nothing rather than itself, so the
// caller decides what it stands for.
std::optional<uint8_t> code_sent_as(CharacterSet set, uint8_t byte) {
  for (const Pair& pair : pairs_of(set)) {
    if (pair.sent == byte) return pair.code;
  }
  return std::nullopt;
}

char32_t cp437_to_unicode(uint8_t code) {
  if (code >= 0x80) return kUpperHalf[code - 0x80];
  // Codes 0x14 and 0x15 from the primary table come out here as ¶ and §, not as control
  // characters; 0 stays U+0000.
  if (code < 0x20) return kControlGlyphs[code];
  if (code == 0x7F) return U'⌂';
  return code;
}

void append_utf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // For ≈, U+2248, the top four bits, then six, then six give E2 89 88.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace jqr::cli
