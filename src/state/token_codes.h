// Token codes that routines outside the command table compare against.
#pragma once

#include <cstdint>

namespace jqr::token {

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

}  // namespace jqr::token
