// The option bits of a run (OptionState::flags), one for each option of the argument vector:
// the option parser sets them, and the layers below it read the two that change the output.
#pragma once

#include <cstdint>

namespace jqr {

inline constexpr int16_t kOptionB = 0x01;           // "/B"; also where the flags of every run start
inline constexpr int16_t kOptionI = 0x02;           // "/I", which clears kOptionB
inline constexpr int16_t kOptionD = 0x04;           // "/D"
inline constexpr int16_t kOptionListTokens = 0x08;  // "/PE", "/PE=": the exception list
inline constexpr int16_t kOptionIntermediatePath = 0x10;  // "/T=": the intermediate path
inline constexpr int16_t kOptionMarkInline = 0x20;  // "/PC" (with kOptionListTokens): inline marks
inline constexpr int16_t kOptionO = 0x40;           // "/O"
inline constexpr int16_t kOptionN = 0x80;           // "/N"
inline constexpr int16_t kOptionVersion = 0x100;    // "/V": the version text
inline constexpr int16_t kOptionFPath = 0x200;      // "/F=": the /F path

}  // namespace jqr
