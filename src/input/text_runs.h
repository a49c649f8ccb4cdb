// Runs of text: the printable bytes 0x20 to 0x7F that the driver copies to the output as they
// stand, found eight bytes at a time.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace jqr {

// Bytes of `word` that stop a text run have their high bit set in the result: those from 0x80
// up, those below 0x20 and, when `kStopAtHash`, each '#'.
template <bool kStopAtHash>
inline uint64_t stopping_bytes(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighBits = 0x8080808080808080ull;
  uint64_t stops = word | ((word - 0x20 * kOnes) & ~word);
  if (kStopAtHash) {
    const uint64_t hashes = word ^ ('#' * kOnes);
    stops |= (hashes - kOnes) & ~hashes;
  }
  return stops & kHighBits;
}

inline uint64_t word_at(const uint8_t* bytes) {
  uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

// Position of the first stopping byte of a word whose stopping_bytes are `stops` (not 0).  Only
// the lowest flag is exact (a borrow can raise false flags above it), and on a little-endian
// machine the lowest byte is the first in memory.
inline int16_t first_stop(uint64_t stops) {
  static_assert(std::endian::native == std::endian::little, "words are read little-endian");
  return static_cast<int16_t>(std::countr_zero(stops) / 8);
}

// The same as a whole machine word, for the roads that add it straight to a position: no
// narrowing or widening between the count and the pointers.
inline uint64_t stop_offset(uint64_t stops) {
  return static_cast<uint32_t>(std::countr_zero(stops)) / 8;
}

#if defined(__SSE2__)
// The stopping bytes of the 16 bytes at `bytes`, one bit each, the first byte lowest.
template <bool kStopAtHash>
inline uint64_t stopping_bits16(const uint8_t* bytes) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
  // A signed comparison: the bytes from 0x80 up are below 0x20 as well.
  __m128i stops = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  if constexpr (kStopAtHash) stops = _mm_or_si128(stops, _mm_cmpeq_epi8(v, _mm_set1_epi8('#')));
  return static_cast<uint32_t>(_mm_movemask_epi8(stops));
}

// The same for 64 bytes: exact, so the first bit set is the run's end.
template <bool kStopAtHash>
inline uint64_t stopping_bits64(const uint8_t* bytes) {
  return stopping_bits16<kStopAtHash>(bytes) | stopping_bits16<kStopAtHash>(bytes + 16) << 16 |
         stopping_bits16<kStopAtHash>(bytes + 32) << 32 |
         stopping_bits16<kStopAtHash>(bytes + 48) << 48;
}
#endif

// The length of the printable run at `text`, at most `limit` bytes: a first word, then 64 bytes
// at a time where the machine compares 16 at once (32 by words elsewhere), then 8 at a time, the
// last few one by one.
template <bool kStopAtHash>
inline int16_t text_run_length(const uint8_t* text, int16_t limit) {
  int16_t n = 0;
  // Most runs between tokens are short: the first word alone settles them.
  if (limit >= 8) {
    const uint64_t stops = stopping_bytes<kStopAtHash>(word_at(text));
    if (stops != 0) return first_stop(stops);
    n = 8;
  }
#if defined(__SSE2__)
  for (; n + 64 <= limit; n = static_cast<int16_t>(n + 64)) {
    if (const uint64_t stops = stopping_bits64<kStopAtHash>(text + n); stops != 0) {
      return static_cast<int16_t>(n + std::countr_zero(stops));
    }
  }
#else
  for (; n + 32 <= limit; n = static_cast<int16_t>(n + 32)) {
    const uint8_t* p = text + n;
    const uint64_t stops[4] = {
        stopping_bytes<kStopAtHash>(word_at(p)), stopping_bytes<kStopAtHash>(word_at(p + 8)),
        stopping_bytes<kStopAtHash>(word_at(p + 16)), stopping_bytes<kStopAtHash>(word_at(p + 24))};
    if ((stops[0] | stops[1] | stops[2] | stops[3]) == 0) continue;
    for (int w = 0;; ++w) {
      if (stops[w] != 0) return static_cast<int16_t>(n + 8 * w + first_stop(stops[w]));
    }
  }
#endif
  for (; n + 8 <= limit; n = static_cast<int16_t>(n + 8)) {
    const uint64_t stops = stopping_bytes<kStopAtHash>(word_at(text + n));
    if (stops != 0) return static_cast<int16_t>(n + first_stop(stops));
  }
  while (n < limit && text[n] >= 0x20 && text[n] <= 0x7F && !(kStopAtHash && text[n] == '#')) {
    ++n;
  }
  return n;
}

}  // namespace jqr
