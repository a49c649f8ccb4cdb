// jqr_bench_floor: what a filter that reads and writes 8 KiB blocks costs before it translates
// anything.  Not a converter: its output is not a Navy DIF document.
//
//   jqr_bench_floor copy|stops|chained|bitmap DOCUMENT OUTPUT
//
// copy     the blocks copied from input to output buffer, as plain text goes
// stops    every stop a text run ends at (a byte below 0x20 or from 0x80 up, or '#') found
//          eight bytes at a time as the filter finds them, with one decision per stop and less
//          work than any translation: '#' goes out three times, an ESC skips the six bytes of a
//          token without fields and puts four, any other stop (a field's US or RS included) is
//          dropped
// chained  the same stops without a branch: a table gives each stop's output and length, so the
//          next word's position waits on the previous stop's look-up instead
// bitmap   the same stops, found 64 bytes at a time (SSE2 where there is one): each stop's place
//          comes from the group's bits, so consecutive stops no longer wait on one another
//
// Timed as a whole process beside `tr` (scripts/bench-floor.sh), it shows how much of tr's time
// is left for the translation itself.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "input/text_runs.h"

namespace {

constexpr size_t kBlock = 8192;
constexpr uint8_t kEsc = 0x1B;
constexpr size_t kBareToken = 6;
// Behind a full block: a group of 64 bytes that are all '#' puts 192, and every piece may put
// 16 bytes past its end.
constexpr size_t kGroup = 64;
constexpr size_t kSpare = 3 * kGroup + 64;

enum class Mode { copy, stops, chained, bitmap };

// Output in whole 8 KiB blocks; the spare bytes behind a block take the words put past it.
class BlockWriter {
 public:
  explicit BlockWriter(int fd) : fd_(fd) {}
  uint8_t* at() { return buffer_ + used_; }
  void advance(size_t n) {
    used_ += n;
    if (used_ >= kBlock) flush_block();
  }
  // For a road that checks once per group of input bytes: no group puts more than kSpare.
  void advance_unchecked(size_t n) { used_ += n; }
  void flush_when_full() {
    if (used_ >= kBlock) flush_block();
  }
  bool finish() {
    ok_ = ok_ && ::write(fd_, buffer_, used_) == static_cast<ssize_t>(used_);
    return ok_;
  }

 private:
  void flush_block() {
    ok_ = ok_ && ::write(fd_, buffer_, kBlock) == static_cast<ssize_t>(kBlock);
    std::memmove(buffer_, buffer_ + kBlock, used_ - kBlock);
    used_ -= kBlock;
  }
  int fd_;
  bool ok_ = true;
  size_t used_ = 0;
  uint8_t buffer_[kBlock + kSpare] = {};
};

// One stop's effect for the chained road: what goes out, and how far input and output move.
struct StopEffect {
  uint8_t bytes[8];
  uint8_t out;
  uint8_t in;
};
constexpr StopEffect kNoStop{{}, 0, 0};
constexpr StopEffect kHash{{'#', '#', '#'}, 3, 1};
constexpr StopEffect kToken{{kEsc, '[', '0', 'm'}, 4, kBareToken};
constexpr StopEffect kDropped{{}, 0, 1};

const StopEffect& effect_of(uint8_t byte) {
  if (byte == '#') return kHash;
  return byte == kEsc ? kToken : kDropped;
}

// Puts a stop's bytes; returns how far the input moves.
size_t put_effect(const StopEffect& e, BlockWriter& out) {
  std::memcpy(out.at(), e.bytes, sizeof e.bytes);
  out.advance(e.out);
  return e.in;
}

// The last bytes of a block, too few for a word, one at a time.
size_t take_tail(const uint8_t* in, size_t i, size_t size, BlockWriter& out) {
  while (i < size) {
    const uint8_t byte = in[i];
    if (byte >= 0x20 && byte <= 0x7F && byte != '#') {
      *out.at() = byte;
      out.advance(1);
      ++i;
      continue;
    }
    i += put_effect(effect_of(byte), out);
  }
  return i - size;
}

// Returns how far past the block's end the last stop reached (a token cut by the block's end).
size_t take_stops(const uint8_t* in, size_t start, size_t size, BlockWriter& out) {
  size_t i = start;
  while (i + 8 <= size) {
    const uint64_t word = jqr::word_at(in + i);
    std::memcpy(out.at(), &word, sizeof word);
    const uint64_t stops = jqr::stopping_bytes<true>(word);
    if (stops == 0) {
      i += 8;
      out.advance(8);
      continue;
    }
    const size_t run = jqr::stop_offset(stops);
    i += run;
    out.advance(run);
    i += put_effect(effect_of(in[i]), out);
  }
  return take_tail(in, i, size, out);
}

// Each byte's effect as a stop, by index into kEffects; index 0 is a word without a stop.
constexpr StopEffect kEffects[] = {kNoStop, kHash, kToken, kDropped};
constexpr auto kStopIndex = [] {
  std::array<uint8_t, 256> index{};
  index.fill(3);
  index['#'] = 1;
  index[kEsc] = 2;
  return index;
}();

// The same without a branch on the stop: the look-up is chosen by a conditional move.
size_t take_stops_chained(const uint8_t* in, size_t start, size_t size, BlockWriter& out) {
  size_t i = start;
  while (i + 8 <= size) {
    const uint64_t word = jqr::word_at(in + i);
    std::memcpy(out.at(), &word, sizeof word);
    const uint64_t stops = jqr::stopping_bytes<true>(word);
    const size_t run = static_cast<size_t>(std::countr_zero(stops)) / 8;  // 8 without a stop
    i += run;
    out.advance(run);
    i += put_effect(kEffects[stops != 0 ? kStopIndex[in[i]] : 0], out);
  }
  return take_tail(in, i, size, out);
}

struct GroupBits {
  uint64_t stops;
  uint64_t escapes;
};

// One bit a byte for 64 bytes: the stops, and the ESC bytes among them.
GroupBits group_bits(const uint8_t* in) {
  GroupBits bits{0, 0};
#if defined(__SSE2__)
  for (size_t k = 0; k < kGroup / 16; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * k));
    // A signed comparison: the bytes from 0x80 up count as below 0x20.
    const __m128i low = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
    const __m128i hash = _mm_cmpeq_epi8(v, _mm_set1_epi8('#'));
    const __m128i esc = _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(kEsc)));
    const auto shift = static_cast<int>(16 * k);
    bits.stops |= static_cast<uint64_t>(_mm_movemask_epi8(_mm_or_si128(low, hash))) << shift;
    bits.escapes |= static_cast<uint64_t>(_mm_movemask_epi8(esc)) << shift;
  }
#else
  for (size_t k = 0; k < kGroup; ++k) {
    const uint8_t byte = in[k];
    bits.stops |= static_cast<uint64_t>(byte < 0x20 || byte > 0x7F || byte == '#') << k;
    bits.escapes |= static_cast<uint64_t>(byte == kEsc) << k;
  }
#endif
  return bits;
}

// The five bytes behind each ESC, which its six-byte skip passes over; `previous` is the group
// before, whose last ESC bytes reach into this one.
uint64_t skipped_bits(uint64_t escapes, uint64_t previous) {
  uint64_t skipped = 0;
  for (int k = 1; k < static_cast<int>(kBareToken); ++k) {
    skipped |= (escapes << k) | (previous >> (64 - k));
  }
  return skipped;
}

// The same stops, all of a group found at once: the next stop's place comes from the group's
// bits, not from the stop before.  Puts what take_stops puts as long as no ESC stands among the
// five bytes behind another (true of the benchmark documents; the smoke test compares them).
size_t take_stops_bitmap(const uint8_t* in, size_t start, size_t size, BlockWriter& out) {
  size_t i = start;
  uint64_t previous_escapes = 0;
  for (size_t base = 0; base + kGroup <= size; base += kGroup) {
    out.flush_when_full();
    const GroupBits bits = group_bits(in + base);
    uint64_t stops = bits.stops & ~skipped_bits(bits.escapes, previous_escapes);
    previous_escapes = bits.escapes;
    if (i > base) stops &= i - base >= kGroup ? 0 : ~0ull << (i - base);
    for (; stops != 0; stops &= stops - 1) {
      const size_t at = base + static_cast<size_t>(std::countr_zero(stops));
      const size_t run = at - i;
      std::memcpy(out.at(), in + i, 16);
      if (run > 16) std::memcpy(out.at(), in + i, run);
      out.advance_unchecked(run);
      const StopEffect& e = kEffects[kStopIndex[in[at]]];
      std::memcpy(out.at(), e.bytes, sizeof e.bytes);
      out.advance_unchecked(e.out);
      i = at + e.in;
    }
    if (i < base + kGroup) {
      std::memcpy(out.at(), in + i, base + kGroup - i);
      out.advance_unchecked(base + kGroup - i);
      i = base + kGroup;
    }
  }
  out.flush_when_full();
  return take_tail(in, i, size, out);
}

bool run(Mode mode, int in_fd, int out_fd) {
  static uint8_t block[kBlock + 16];
  BlockWriter out(out_fd);
  size_t carry = 0;
  ssize_t got;
  while ((got = ::read(in_fd, block, kBlock)) > 0) {
    const auto size = static_cast<size_t>(got);
    std::memset(block + size, 0, 16);
    if (mode == Mode::copy) {
      for (size_t done = 0; done < size;) {
        const size_t n = std::min(size - done, kBlock);
        std::memcpy(out.at(), block + done, n);
        out.advance(n);
        done += n;
      }
      continue;
    }
    const size_t start = std::min(carry, size);
    if (mode == Mode::stops) carry = take_stops(block, start, size, out);
    if (mode == Mode::chained) carry = take_stops_chained(block, start, size, out);
    if (mode == Mode::bitmap) carry = take_stops_bitmap(block, start, size, out);
  }
  return got == 0 && out.finish();
}

bool mode_from_name(std::string_view name, Mode* mode) {
  if (name == "copy")
    *mode = Mode::copy;
  else if (name == "stops")
    *mode = Mode::stops;
  else if (name == "chained")
    *mode = Mode::chained;
  else if (name == "bitmap")
    *mode = Mode::bitmap;
  else
    return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Mode mode;
  if (argc != 4 || !mode_from_name(argv[1], &mode)) {
    std::fprintf(stderr, "usage: %s copy|stops|chained|bitmap DOCUMENT OUTPUT\n", argv[0]);
    return 2;
  }
  const int in = ::open(argv[2], O_RDONLY | O_CLOEXEC);
  const int out = ::open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (in < 0 || out < 0) {
    std::fprintf(stderr, "cannot open %s or %s\n", argv[2], argv[3]);
    return 1;
  }
  const bool ok = run(mode, in, out);
  ::close(in);
  return ::close(out) == 0 && ok ? 0 : 1;
}
