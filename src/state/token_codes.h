// Token codes that routines outside the command table compare against, and how three token
// characters make a code.
#pragma once

#include <cstdint>

namespace jqr::token {

// The third character's place in the token alphabet " A..Z0..9": 0 for a space and for every
// character outside it.
constexpr uint16_t third_index(uint8_t c) {
  if (c >= 'A' && c <= 'Z') return static_cast<uint16_t>(c - 'A' + 1);
  if (c >= '0' && c <= '9') return static_cast<uint16_t>(c - '0' + 27);
  return 0;
}

// The code of a token whose first two characters are `c0` and `c1` and whose third has the
// index `third`.  Differences from '@' below 0 or above 31 deliberately reach into the
// neighbouring bits: the codes of the command table were made that way.
constexpr uint16_t code_from(uint8_t c0, uint8_t c1, uint16_t third) {
  const auto first = static_cast<uint16_t>(c0 - 64);
  const auto second = static_cast<uint16_t>(static_cast<uint32_t>(c1 - 64) << 5);
  return static_cast<uint16_t>(first | second | static_cast<uint16_t>(third << 10));
}

constexpr uint16_t code_of(uint8_t c0, uint8_t c1, uint8_t c2) {
  return code_from(c0, c1, third_index(c2));
}

inline constexpr uint16_t kLeading = 4388;  // dropped when it opens the intermediate file

// Column and line structure inside a multi-column block.
inline constexpr uint16_t kColumnBreakA = 2152;
inline constexpr uint16_t kColumnBreakB = 2163;
inline constexpr uint16_t kColumnBreakC = 16840;
inline constexpr uint16_t kColumnBreakD = 16851;
inline constexpr uint16_t kColumnBreakOnce = 7269;
inline constexpr uint16_t kHyphenBreakA = 12552;
inline constexpr uint16_t kHyphenBreakB = 12563;
inline constexpr uint16_t kLineBreakA = 12744;
inline constexpr uint16_t kLineBreakB = 12755;
inline constexpr uint16_t kBlockEnd = 13413;
inline constexpr uint16_t kBlockEndReread = 17029;

inline constexpr uint16_t kColumnLayout = 19587;
inline constexpr uint16_t kColumnCapture = 13410;

inline constexpr uint16_t kHeaderOpen = 29896;
inline constexpr uint16_t kFooterOpen = 28872;
inline constexpr uint16_t kHeaderClose = 24776;
inline constexpr uint16_t kPageNumber = 14864;

inline constexpr uint16_t kTabStops20 = 2707;
inline constexpr uint16_t kTabStops32 = 2702;

// Line ends and the layout definitions.
inline constexpr uint16_t kNextLineA = 13957;
inline constexpr uint16_t kNextLineB = 20517;
inline constexpr uint16_t kTextRestart = 16773;
inline constexpr uint16_t kMargins = 13938;
inline constexpr uint16_t kPageLength = 12499;

static_assert(code_of('H', 'N', 'L') == kLineBreakA && code_of('D', 'I', 'D') == kLeading &&
              code_of('N', 'T', 'B') == kTabStops32 && code_of('E', 'T', 'M') == kNextLineA);

}  // namespace jqr::token
