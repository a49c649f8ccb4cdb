// The positions a column line takes on the page.  The row assembly fills a column line out to
// its span by these, not by its bytes: bold, an underline or an accented letter add bytes to a
// line and none of them moves the print head, so counting bytes would pull every column to the
// right of such a line out of its place.  An ESC and the sequence it starts, a character-set
// shift (0xFF and its selector) and the other control bytes take no position; every other byte
// takes one.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace jqr {

// What a byte of a column line is, for the purpose of counting positions.
enum class LineByte : uint8_t {
  control,       // 0x00 to 0x1F but ESC, and 0x7F: takes no position
  escape,        // ESC: starts a sequence
  intermediate,  // 0x20 to 0x2F
  parameter,     // 0x30 to 0x3F
  bracket,       // '[': after ESC, a control sequence
  final_byte,    // 0x40 to 0x7E but '['
  high,          // 0x80 to 0xFE
  shift,         // 0xFF: a character-set shift, with the selector byte after it
};
inline constexpr int kLineByteKindCount = 8;

constexpr LineByte line_byte_kind(uint8_t b) {
  if (b == 0x1B) return LineByte::escape;
  if (b < 0x20 || b == 0x7F) return LineByte::control;
  if (b < 0x30) return LineByte::intermediate;
  if (b < 0x40) return LineByte::parameter;
  if (b == '[') return LineByte::bracket;
  if (b < 0x7F) return LineByte::final_byte;
  if (b < 0xFF) return LineByte::high;
  return LineByte::shift;
}

inline constexpr std::array<LineByte, 256> kLineByteKinds = [] {
  std::array<LineByte, 256> kinds{};
  for (int b = 0; b < 256; ++b) kinds[b] = line_byte_kind(static_cast<uint8_t>(b));
  return kinds;
}();

// Where the count stands between two bytes of a line.
enum class LineState : uint8_t {
  text,
  after_escape,      // ESC read
  control_sequence,  // ESC "[" and any parameter and intermediate bytes read
  escape_sequence,   // ESC and one or more intermediate bytes read
  after_shift,       // 0xFF read: the next byte is its selector
};
inline constexpr int kLineStates = 5;

struct LineStep {
  LineState next;
  uint8_t positions;
};

// A byte that cannot go on with a sequence ends it and counts as it would in text, so the rows
// of the sequence states repeat the text row for those bytes.  The end of the line ends any
// sequence or shift it cuts off.
//                    control  ESC   0x20-2F  0x30-3F   '['   0x40-7E  0x80-FE  0xFF
inline constexpr LineStep kLineSteps[kLineStates][kLineByteKindCount] = {
    // text
    {{LineState::text, 0},
     {LineState::after_escape, 0},
     {LineState::text, 1},
     {LineState::text, 1},
     {LineState::text, 1},
     {LineState::text, 1},
     {LineState::text, 1},
     {LineState::after_shift, 0}},
    // after ESC: "[" opens a control sequence, 0x20-0x2F are intermediates, 0x30-0x7E final
    {{LineState::text, 0},
     {LineState::after_escape, 0},
     {LineState::escape_sequence, 0},
     {LineState::text, 0},
     {LineState::control_sequence, 0},
     {LineState::text, 0},
     {LineState::text, 1},
     {LineState::after_shift, 0}},
    // control sequence: 0x20-0x3F go on, 0x40-0x7E end it
    {{LineState::text, 0},
     {LineState::after_escape, 0},
     {LineState::control_sequence, 0},
     {LineState::control_sequence, 0},
     {LineState::text, 0},
     {LineState::text, 0},
     {LineState::text, 1},
     {LineState::after_shift, 0}},
    // escape sequence: 0x20-0x2F go on, 0x30-0x7E end it
    {{LineState::text, 0},
     {LineState::after_escape, 0},
     {LineState::escape_sequence, 0},
     {LineState::text, 0},
     {LineState::text, 0},
     {LineState::text, 0},
     {LineState::text, 1},
     {LineState::after_shift, 0}},
    // selector of a shift: whatever it is, it takes no position
    {{LineState::text, 0},
     {LineState::text, 0},
     {LineState::text, 0},
     {LineState::text, 0},
     {LineState::text, 0},
     {LineState::text, 0},
     {LineState::text, 0},
     {LineState::text, 0}},
};

// The bytes that, read in text, take one position and leave the count in text: the common case,
// counted a run at a time.
inline constexpr std::array<bool, 256> kPlainLineBytes = [] {
  std::array<bool, 256> plain{};
  for (int b = 0; b < 256; ++b) {
    const LineStep step =
        kLineSteps[static_cast<int>(LineState::text)][static_cast<int>(kLineByteKinds[b])];
    plain[b] = step.next == LineState::text && step.positions == 1;
  }
  return plain;
}();

// A run ends at the first byte that is not plain, and at 0xFE and 0xFF, which a column buffer
// uses for its escape and its line break: the three comparisons of the scan below.
constexpr bool ends_plain_run(uint8_t b) {
  return b < 0x20 || b == 0x7F || b >= 0xFE;
}
static_assert([] {
  for (int b = 0; b < 256; ++b) {
    if (ends_plain_run(static_cast<uint8_t>(b)) != (!kPlainLineBytes[b] || b >= 0xFE)) return false;
  }
  return true;
}());

// The length of the run of plain bytes at `bytes`, at most `count`: 16 bytes at a time where
// the machine compares 16 at once, the rest one by one.
inline int32_t plain_run_length(const uint8_t* bytes, int32_t count) {
  int32_t n = 0;
#if defined(__SSE2__)
  const __m128i below_space = _mm_set1_epi8(0x1F);
  const __m128i del = _mm_set1_epi8(0x7F);
  const __m128i escape = _mm_set1_epi8(static_cast<char>(0xFE));
  for (; n + 16 <= count; n += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + n));
    const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(v, below_space), v);
    const __m128i high = _mm_cmpeq_epi8(_mm_max_epu8(v, escape), v);
    const __m128i stops = _mm_or_si128(_mm_or_si128(low, high), _mm_cmpeq_epi8(v, del));
    if (const int bits = _mm_movemask_epi8(stops); bits != 0) {
      return n + std::countr_zero(static_cast<unsigned>(bits));
    }
  }
#endif
  while (n < count && !ends_plain_run(bytes[n])) ++n;
  return n;
}

// Counts the positions of one column line fed to it in pieces of any size; a sequence or a
// shift may run from one piece into the next.
class LinePositions {
 public:
  void take(uint8_t byte) {
    const LineStep step =
        kLineSteps[static_cast<int>(state_)][static_cast<int>(kLineByteKinds[byte])];
    state_ = step.next;
    positions_ += step.positions;
  }

  // Takes the bytes at `bytes` up to the first 0xFE or 0xFF, at most `count`; returns how many.
  int32_t take_up_to_escape(const uint8_t* bytes, int32_t count) {
    int32_t n = 0;
    for (;;) {
      if (state_ == LineState::text) {
        const int32_t plain = plain_run_length(bytes + n, count - n);
        positions_ += plain;
        n += plain;
      }
      if (n == count || bytes[n] >= 0xFE) return n;
      take(bytes[n++]);
    }
  }

  int32_t positions() const { return positions_; }

 private:
  LineState state_ = LineState::text;
  int32_t positions_ = 0;
};

}  // namespace jqr
