// Document generators: each kind is a stream of self-contained units (a line, a run of tokens,
// a page, a column block), cut at a unit boundary and padded with text to the exact size.
#include "docgen.h"

#include <cstdio>
#include <memory>

namespace jqr::bench {
namespace {

constexpr char kEsc = '\x1b';
constexpr char kGs = '\x1d';
constexpr char kRs = '\x1e';
constexpr char kUs = '\x1f';

// Token codes the documents use.
constexpr uint16_t kHardLineEnd = 12744;
constexpr uint16_t kSoftLineEnd = 12755;
constexpr uint16_t kTabMove = 2100;
constexpr uint16_t kBoldOn = 20546;
constexpr uint16_t kBoldOff = 20549;
constexpr uint16_t kUnderlineOn = 12962;
constexpr uint16_t kUnderlineOff = 12965;
constexpr uint16_t kExtendedChars = 19573;
constexpr uint16_t kHeaderOpen = 29896;
constexpr uint16_t kFooterOpen = 28872;
constexpr uint16_t kHeaderClose = 24776;
constexpr uint16_t kPageNumber = 14864;
constexpr uint16_t kOutsideHeaderOnly = 25219;
constexpr uint16_t kColumnLayout = 19587;
constexpr uint16_t kColumnCapture = 13410;
constexpr uint16_t kColumnBreak = 2152;
constexpr uint16_t kBlockEnd = 13413;

// Codes of each of the three character sets, and two that none of them holds.
constexpr const char* kExtendedCodes[] = {"91", "9C", "A8", "AD", "ED", "82", "8A", "84",
                                          "A0", "A4", "E1", "E3", "EA", "EE", "94", "B0"};

// Letters give 1 to 26 and digits 27 to 36; a space, like any other byte, gives 0.
int alphabet_index(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A' + 1;
  if (c >= '0' && c <= '9') return c - '0' + 27;
  return 0;
}

// Five bits from each of the first two characters and the third's index above them. "HNL" gives 8
// | 14 << 5 | 12 << 10 = 12744, kHardLineEnd. The first two must lie in 64 to 95, or their bits
// would spill into the neighbouring part.
uint16_t code_of(unsigned char c0, unsigned char c1, unsigned char c2) {
  const auto part1 = static_cast<uint16_t>(c0 - 64);
  const auto part2 = static_cast<uint16_t>((c1 - 64) << 5);
  const auto part3 = static_cast<uint16_t>(alphabet_index(c2) << 10);
  return static_cast<uint16_t>(part1 | part2 | part3);
}

// splitmix64: fast, and the same sequence on every machine.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    // The constant is added before the mixing, so seed 0 works like any other.
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // n must be above 0. Each call uses up one number of the sequence, so adding, dropping or
  // reordering a draw changes everything generated after it and calls for a new kGeneratorVersion.
  int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
  bool chance(int percent) { return below(100) < percent; }

 private:
  uint64_t state_;
};

void append_word(Random& r, std::string& out, int max_length) {
  const int length = 1 + r.below(max_length);
  for (int i = 0; i < length; ++i) {
    char c = static_cast<char>('a' + r.below(26));
    if (i == 0 && r.chance(10)) c = static_cast<char>(c - 32);
    out.push_back(c);
  }
  // No '#' among the marks: that sign is left to header_text, which puts it in on purpose. With a
  // mark, a word can be max_length + 1 bytes long.
  if (r.chance(8)) out.push_back(",.;:!?"[r.below(6)]);
}

// Words and spaces up to about `length` bytes.
void append_text(Random& r, std::string& out, int length, int max_word = 9) {
  // The end is a goal, not a limit: a word begun one byte short of it can run up to max_word bytes
  // past it. Callers need no exact length, since generate measures the finished unit.
  const size_t end = out.size() + static_cast<size_t>(length);
  while (out.size() < end) {
    append_word(r, out, max_word);
    if (out.size() < end) out.push_back(' ');
  }
}

void plain_unit(Random& r, std::string& out) {
  append_text(r, out, 40 + r.below(60));
}

// A short word and a token, about 8 bytes a pair.
void tokens_unit(Random& r, std::string& out) {
  for (int pair = 0; pair < 16; ++pair) {
    if (r.chance(70)) append_word(r, out, 3);
    const int pick = r.below(100);
    // One draw decides the piece, and the bounds below are cumulative: 0 to 29 is bold (30 %), 30
    // to 39 underline (10 %), 40 to 57 a soft line end (18 %), and so on. Bold and underline close
    // within their branch, so no unit leaves an attribute on.
    if (pick < 30) {
      out += token(kBoldOn);
      append_word(r, out, 3);
      out += token(kBoldOff);
    } else if (pick < 40) {
      out += token(kUnderlineOn);
      append_word(r, out, 2);
      out += token(kUnderlineOff);
    } else if (pick < 58) {
      out += token(kSoftLineEnd);
    } else if (pick < 70) {
      out += token(kHardLineEnd);
    } else if (pick < 82) {
      out += token(kTabMove);
    } else if (pick < 94) {
      out += token(kExtendedChars, {kExtendedCodes[r.below(16)]});
    } else {
      // The elements of a braced list are evaluated left to right, so the two draws keep their
      // order under every compiler. The 16 is the length of kExtendedCodes and has to follow it.
      out += token(kExtendedChars, {kExtendedCodes[r.below(16)], kExtendedCodes[r.below(16)]});
    }
  }
}

// Header or footer text: words, '#' signs and page number marks.
void header_text(Random& r, std::string& out) {
  for (int piece = 0; piece < 8; ++piece) {
    append_text(r, out, 4 + r.below(8));
    const int pick = r.below(10);
    if (pick < 3) out += " # ";
    if (pick == 3) out += token(kPageNumber);
    if (pick == 4) out += token(kOutsideHeaderOnly);
  }
}

void headers_unit(Random& r, std::string& out) {
  out += token(kHeaderOpen, {"0", "0", "6", "3", r.chance(50) ? "0" : "1", "2"});
  header_text(r, out);
  out += token(kHeaderClose);
  out += token(kFooterOpen, {"0", "0", "2", "1", "0", "4"});
  header_text(r, out);
  out += token(kHeaderClose);
  append_text(r, out, 30 + r.below(30));
  out += token(kHardLineEnd);
}

// One column of a row: about 45 lines of up to `width` bytes, a few with bold words.
void column_text(Random& r, std::string& out, int width) {
  const int lines = 40 + r.below(10);
  for (int line = 0; line < lines; ++line) {
    if (r.chance(15)) {
      out += token(kBoldOn);
      append_word(r, out, 6);
      out += token(kBoldOff);
      out.push_back(' ');
    }
    // Width 18 asks for 9 to 17 bytes and width 44 for 22 to 43, plus whatever the last word runs
    // over. With the six-byte line end, the narrow column therefore takes at least 40 * (9 + 6) =
    // 600 bytes of the document.
    append_text(r, out, width / 2 + r.below(width / 2), 7);
    out += token(kHardLineEnd);
  }
}

// A three-column block: two rows, every column well past the 511 bytes a column keeps in memory.
void columns_unit(Random& r, std::string& out, bool first) {
  // The layout goes out once, ahead of the first block. A cycle builds a new Generator, so there
  // it comes again at each restart.
  if (first) out += token(kColumnLayout, {"1", "3", "1", "20"});
  out += token(kColumnCapture);
  static constexpr int kWidths[] = {18, 44, 44};
  for (int row = 0; row < 2; ++row) {
    for (int width : kWidths) {
      column_text(r, out, width);
      out += token(kColumnBreak);
    }
  }
  out += token(kBlockEnd);
  append_text(r, out, 20 + r.below(40));
  out += token(kHardLineEnd);
}

class Generator {
 public:
  Generator(DocKind kind, uint64_t seed) : kind_(kind), random_(seed) {}
  // Appends to `out` without clearing it, and must add at least one byte: generate ends only when
  // a unit no longer fits, so a kind without a case here would keep it looping forever.
  void next_unit(std::string& out) {
    switch (kind_) {
      case DocKind::plain:
        plain_unit(random_, out);
        break;
      case DocKind::tokens:
        tokens_unit(random_, out);
        break;
      case DocKind::headers:
        headers_unit(random_, out);
        break;
      case DocKind::columns:
        columns_unit(random_, out, first_);
        break;
    }
    first_ = false;
  }
  void filler(std::string& out, uint64_t bytes) {
    for (uint64_t i = 0; i < bytes; ++i) {
      out.push_back(random_.chance(15) ? ' ' : static_cast<char>('a' + random_.below(26)));
    }
  }

 private:
  DocKind kind_;
  Random random_;
  bool first_ = true;
};

// Feeds whole units to `sink` until the next one would pass `bytes`, then the filler; with a
// cycle, the generator starts again from its seed after that many units.
template <typename Sink>
void generate(DocKind kind, uint64_t bytes, uint64_t seed, uint64_t cycle, Sink&& sink) {
  Generator g(kind, seed);
  uint64_t total = 0;
  std::string unit;
  for (uint64_t units = 0;; ++units) {
    // Starting over from the same seed repeats the same units byte for byte; at unit 0 it changes
    // nothing.
    if (cycle != 0 && units % cycle == 0) g = Generator(kind, seed);
    unit.clear();
    g.next_unit(unit);
    // A unit that fits exactly is kept; one that doesn't is dropped whole, so no token is ever
    // cut. A columns document of 1000 bytes is all filler, as its first block alone is larger.
    if (total + unit.size() > bytes) break;
    total += unit.size();
    sink(unit);
  }
  unit.clear();
  // total never exceeds bytes, so the difference cannot wrap. It is smaller than the dropped unit,
  // which keeps this last piece small, and it may be 0.
  g.filler(unit, bytes - total);
  sink(unit);
}

}  // namespace

// These names are also the command-line words and part of the cached documents' file names.
std::string_view kind_name(DocKind kind) {
  switch (kind) {
    case DocKind::plain:
      return "plain";
    case DocKind::tokens:
      return "tokens";
    case DocKind::headers:
      return "headers";
    case DocKind::columns:
      return "columns";
  }
  return "?";
}

// The match is exact, case included, and `kind` stays untouched when there is none.
bool kind_from_name(std::string_view name, DocKind* kind) {
  for (DocKind k : kAllKinds) {
    if (kind_name(k) == name) {
      *kind = k;
      return true;
    }
  }
  return false;
}

// Undoes code_of by trying all 32 * 32 * 37 combinations. The highest code they reach is 36 << 10
// | 1023 = 37887; anything above gives an empty string.
std::string token_chars(uint16_t code) {
  static constexpr char kThird[] = " ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int c0 = 64; c0 < 96; ++c0) {
    for (int c1 = 64; c1 < 96; ++c1) {
      for (const char* c2 = kThird; *c2 != '\0'; ++c2) {
        const auto third = static_cast<unsigned char>(*c2);
        if (code_of(static_cast<unsigned char>(c0), static_cast<unsigned char>(c1), third) ==
            code) {
          return {static_cast<char>(c0), static_cast<char>(c1), *c2};
        }
      }
    }
  }
  return "";
}

std::string token(uint16_t code, std::initializer_list<std::string_view> fields) {
  // Cached: the generators ask for the same few codes millions of times.
  static std::string cache[65536];
  std::string& chars = cache[code];
  if (chars.empty()) chars = token_chars(code);
  // The braces make a string of these two characters; parentheses would ask for 27 copies of GS,
  // ESC being taken as a count.
  std::string t{kEsc, kGs};
  t += chars;
  for (std::string_view f : fields) {
    t += f;
    t.push_back(kUs);
  }
  t.push_back(kRs);
  return t;
}

std::string make_document(DocKind kind, uint64_t bytes, uint64_t seed) {
  std::string doc;
  doc.reserve(bytes);
  generate(kind, bytes, seed, 0, [&](const std::string& piece) { doc += piece; });
  return doc;
}

bool write_document(DocKind kind, uint64_t bytes, const std::string& path, uint64_t seed,
                    uint64_t cycle) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), std::fclose);
  if (!file) return false;
  std::string chunk;
  bool ok = true;
  auto flush = [&] {
    // A failed write is remembered in `ok`, and no later success clears it.
    if (!chunk.empty() && std::fwrite(chunk.data(), 1, chunk.size(), file.get()) != chunk.size())
      ok = false;
    chunk.clear();
  };
  generate(kind, bytes, seed, cycle, [&](const std::string& piece) {
    chunk += piece;
    if (chunk.size() >= (1u << 20)) flush();
  });
  flush();
  // The deleter discards what fclose returns, so the buffered bytes are forced out here, where an
  // error can still be reported.
  return ok && std::fflush(file.get()) == 0;
}

// Digits, then at most one unit in exactly this spelling: "16MiB" is 16 << 20 = 16777216, while
// "16m", "16MB" and "1.5G" give 0. A plain "0" gives 0 as well, so a caller that allows empty
// documents has to look at the text itself.
uint64_t parse_size(std::string_view text) {
  uint64_t value = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  if (i == 0) return 0;
  std::string_view unit = text.substr(i);
  if (unit.empty() || unit == "B") return value;
  if (unit == "K" || unit == "KiB") return value << 10;
  if (unit == "M" || unit == "MiB") return value << 20;
  if (unit == "G" || unit == "GiB") return value << 30;
  return 0;
}

}  // namespace jqr::bench
