// Builders and the printer of the test notation.
#include "support/notation.h"

#include <cstdio>
#include <ostream>

namespace jqr::test {
namespace {

// Builds token and control-sequence bytes for tests and turns bytes back into readable text for
// failure messages. A token given by its code first goes through token_chars, which finds
// characters that pack maps to that code; the builders then put ESC GS before them and RS at the
// end. positions_on_page walks bytes and lets after_sequence skip the sequences, while same_bytes
// and PrintTo both print through readable. No function keeps state between calls.
constexpr std::string_view kAlphabet = " ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// The packing of three token characters, written out independently of the library.
uint16_t pack(unsigned c0, unsigned c1, unsigned c2) {
  // A character below 64 makes the difference negative, and the cast to 16 bits then sets the high
  // bits. 'H', 'N' and 'L' give 8, 14 * 32 = 448 and 12 * 1024 = 12288, together 12744.
  const uint16_t part1 = static_cast<uint16_t>(static_cast<int>(c0) - 64);
  const uint16_t part2 = static_cast<uint16_t>((static_cast<int>(c1) - 64) * 32);
  const size_t index = kAlphabet.find(static_cast<char>(c2));
  const unsigned alphabet_index = (c2 == ' ' || index == std::string_view::npos) ? 0 : index;
  return static_cast<uint16_t>(part1 | part2 | static_cast<uint16_t>(alphabet_index << 10));
}

const char* control_name(unsigned char c) {
  switch (c) {
    case 0x1B:
      return "ESC";
    case 0x1D:
      return "GS";
    case 0x1E:
      return "RS";
    case 0x1F:
      return "US";
    case 0x09:
      return "TAB";
    case 0x0D:
      return "CR";
    case 0x0A:
      return "LF";
    case 0x00:
      return "NUL";
    default:
      return nullptr;
  }
}

}  // namespace

std::string token_chars(uint16_t code) {
  const unsigned index = code >> 10;
  // Six bits reach 63, but kAlphabet ends at index 36. For 12744 the index is 12, 'L', and the low
  // ten bits, 456, split into 8 and 14, 'H' and 'N'.
  if (index <= 36) {
    std::string chars{static_cast<char>(64 + (code & 31)),
                      static_cast<char>(64 + ((code >> 5) & 31)), kAlphabet[index]};
    if (pack(static_cast<unsigned char>(chars[0]), static_cast<unsigned char>(chars[1]),
             static_cast<unsigned char>(chars[2])) == code) {
      return chars;
    }
  }
  // Higher codes need a first or second character whose packing spills into the top six bits, so
  // byte pairs are searched, first with a third character that adds 0 or 1 there.
  for (unsigned c2 : {unsigned{' '}, unsigned{'A'}}) {
    for (unsigned c0 = 0; c0 < 256; ++c0) {
      for (unsigned c1 = 0; c1 < 256; ++c1) {
        if (pack(c0, c1, c2) == code) {
          return std::string{static_cast<char>(c0), static_cast<char>(c1), static_cast<char>(c2)};
        }
      }
    }
  }
  for (size_t i = 1; i < kAlphabet.size(); ++i) {
    for (unsigned c0 = 0; c0 < 256; ++c0) {
      for (unsigned c1 = 0; c1 < 256; ++c1) {
        const auto c2 = static_cast<unsigned char>(kAlphabet[i]);
        if (pack(c0, c1, c2) == code) {
          return std::string{static_cast<char>(c0), static_cast<char>(c1), static_cast<char>(c2)};
        }
      }
    }
  }
  return {};
}

std::string tok(std::string_view characters, std::initializer_list<std::string_view> fields) {
  std::string out{ESC, GS};
  out += characters;
  for (std::string_view f : fields) {
    out += f;
    // The last field gets its US too; tok_raw can build a token without it.
    out += US;
  }
  out += RS;
  return out;
}

std::string tok(uint16_t code, std::initializer_list<std::string_view> fields) {
  return tok(token_chars(code), fields);
}

std::string tok_raw(uint16_t code, std::string_view body) {
  std::string out{ESC, GS};
  out += token_chars(code);
  out += body;
  out += RS;
  return out;
}

std::string csi(std::string_view body) {
  std::string out{ESC, '['};
  out += body;
  return out;
}

std::string esc(std::string_view body) {
  std::string out{ESC};
  out += body;
  return out;
}

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

namespace {

bool within(std::string_view bytes, size_t at, int low, int high) {
  // False past the end, so the loops in after_sequence stop where the bytes are cut off.
  if (at >= bytes.size()) return false;
  const auto b = static_cast<unsigned char>(bytes[at]);
  return b >= low && b <= high;
}

// Where the sequence that starts with the ESC at `at` ends: a control sequence ESC "[" with
// bytes 0x20 to 0x3F and a final byte 0x40 to 0x7E, or ESC with bytes 0x20 to 0x2F and a final
// byte 0x30 to 0x7E.  A byte that cannot go on ends the sequence before it.
size_t after_sequence(std::string_view dif, size_t at) {
  size_t i = at + 1;
  // '[' also lies within 0x30 to 0x7E, so it is tested first; otherwise the sequence would end
  // right after it. For ESC "[1$K" the result is at + 5.
  if (i < dif.size() && dif[i] == '[') {
    for (++i; within(dif, i, 0x20, 0x3F); ++i) {
    }
    return within(dif, i, 0x40, 0x7E) ? i + 1 : i;
  }
  for (; within(dif, i, 0x20, 0x2F); ++i) {
  }
  return within(dif, i, 0x30, 0x7E) ? i + 1 : i;
}

}  // namespace

size_t positions_on_page(std::string_view dif) {
  size_t positions = 0;
  for (size_t i = 0; i < dif.size();) {
    const auto b = static_cast<unsigned char>(dif[i]);
    if (b == 0x1B) {
      i = after_sequence(dif, i);
    } else if (b == 0xFF) {
      // This can step one past the end when the selector is missing; the loop condition still ends
      // the walk.
      i += 2;
    } else {
      if (b >= 0x20 && b != 0x7F) ++positions;
      ++i;
    }
  }
  return positions;
}

std::string framed(std::string_view body) {
  std::string out = csi("1$K");
  out += body;
  out += csi("0$K");
  return out;
}

std::string readable(std::string_view data) {
  std::string out;
  bool in_text = false;
  auto close_text = [&] {
    if (in_text) out += '"';
    in_text = false;
  };
  for (unsigned char c : data) {
    // Quotes and backslashes stay outside the quoted runs, so a run needs no escapes: a"b prints
    // as "a" '"' "b".
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      if (!in_text) {
        if (!out.empty()) out += ' ';
        out += '"';
        in_text = true;
      }
      out += static_cast<char>(c);
      continue;
    }
    close_text();
    if (!out.empty()) out += ' ';
    if (const char* name = control_name(c)) {
      out += name;
    } else if (c == '"') {
      out += "'\"'";
    } else if (c == '\\') {
      out += "'\\'";
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02X", c);
      out += hex;
    }
  }
  close_text();
  return out.empty() ? "(nothing)" : out;
}

void PrintTo(const Bytes& b, std::ostream* os) {
  *os << readable(b.data);
}

::testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  // The difference lies at most at the shorter size, so substr cannot start past either end. A
  // difference at 100 prints bytes 60 to 139 of each string, as far as they go.
  const size_t from = at < 40 ? 0 : at - 40;
  return ::testing::AssertionFailure()
         << "sizes " << actual.size() << " and " << expected.size() << ", first difference at "
         << at << "\n  actual:   " << readable(actual.substr(from, 80))
         << "\n  expected: " << readable(expected.substr(from, 80));
}

}  // namespace jqr::test
