// The option flags that the layers below the option parser read during a run.
#pragma once

#include <cstdint>

namespace jqr {

inline constexpr int16_t kOptionListTokens = 0x08;
inline constexpr int16_t kOptionMarkInline = 0x20;

}  // namespace jqr
