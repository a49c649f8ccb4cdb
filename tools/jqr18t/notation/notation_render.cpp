// Renders bytes in the readable notation, in the layout of an intermediate file or of a Navy
// DIF document.
#include <array>
#include <vector>

#include "notation/notation.h"

namespace jqr::cli {
namespace {

constexpr uint8_t kEsc = 0x1B;
constexpr uint8_t kGs = 0x1D;
constexpr uint8_t kRs = 0x1E;
constexpr uint8_t kUs = 0x1F;
constexpr size_t kQuotedWidth = 72;  // longer text runs continue on the next line

bool is_text(uint8_t b) {
  return b >= 0x20 && b <= 0x7E;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

std::string hex_byte(uint8_t b) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  return {'0', 'x', kDigits[b >> 4], kDigits[b & 15]};
}

std::string byte_item(uint8_t b) {
  switch (b) {
    case kEsc:
      return "ESC";
    case kGs:
      return "GS";
    case kRs:
      return "RS";
    case kUs:
      return "US";
    case 0x09:
      return "TAB";
    case 0x0D:
      return "CR";
    case 0x0A:
      return "LF";
    default:
      return hex_byte(b);
  }
}

std::string token_char_unit(uint8_t b) {
  if (b == '\\') return "\\\\";
  if (b > 0x20 && b <= 0x7E) return std::string(1, static_cast<char>(b));
  return "\\x" + hex_byte(b).substr(2);
}

// How an item looks on a colour terminal.
enum class Style : uint8_t { text, byte, token, separator, sequence };

std::string_view colour_of(Style style) {
  switch (style) {
    case Style::text:
      return "";
    case Style::byte:
      return "\x1b[33m";
    case Style::token:
      return "\x1b[1;36m";
    case Style::separator:
      return "\x1b[36m";
    case Style::sequence:
      return "\x1b[32m";
  }
  return "";
}

// Collects items with the spacing and line breaks of the notation.
class NotationWriter {
 public:
  explicit NotationWriter(bool colour) : colour_(colour) {}

  void text(uint8_t b) { run_ += static_cast<char>(b); }

  // A printable run inside a token that is all hexadecimal digits is written bare.
  void flush_text(bool bare_allowed, Style style = Style::text) {
    if (run_.empty()) return;
    bool bare = bare_allowed;
    for (char c : run_) bare = bare && is_hex_digit(c);
    if (bare) {
      item(run_, style);
    } else {
      quoted(run_, style);
    }
    run_.clear();
  }

  void item(std::string_view s, Style style) {
    separate(s);
    const std::string_view colour = colour_ ? colour_of(style) : "";
    out_ += colour;
    out_ += s;
    if (!colour.empty()) out_ += "\x1b[0m";
    last_ = s;
  }

  void line_break() { break_pending_ = true; }
  void set_depth(size_t depth) { depth_ = depth; }

  std::string finish() {
    if (!out_.empty() && out_.back() != '\n') out_ += '\n';
    return std::move(out_);
  }

 private:
  void quoted(std::string_view text, Style style) {
    size_t start = 0;
    while (start < text.size()) {
      const size_t piece = std::min(kQuotedWidth, text.size() - start);
      std::string q = "\"";
      for (char c : text.substr(start, piece)) {
        if (c == '"' || c == '\\') q += '\\';
        q += c;
      }
      q += '"';
      if (start > 0) break_pending_ = true;
      item(q, style);
      start += piece;
    }
  }

  void separate(std::string_view next) {
    if (out_.empty()) {
      break_pending_ = false;
      return;
    }
    if (break_pending_) {
      out_ += '\n';
      out_.append(2 * depth_, ' ');
      break_pending_ = false;
      return;
    }
    const bool closes = next == "|" || next == "}";
    if (closes || last_ == "|") return;
    out_ += ' ';
  }

  std::string out_;
  std::string run_;
  std::string last_;
  bool break_pending_ = false;
  size_t depth_ = 0;
  bool colour_ = false;
};

struct LineRule {
  uint16_t code;
  bool before;
  bool after;
};

// Tokens that start or end a line of the intermediate layout: line ends, text restarts,
// headers and footers, column blocks, and the layout definitions.
constexpr std::array<LineRule, 22> kLineRules{{
    {12744, false, true}, {13957, false, true}, {20517, false, true}, {12755, false, true},
    {16840, false, true}, {16773, false, true}, {16851, false, true}, {29896, true, true},
    {28872, true, true},  {24776, true, true},  {19587, true, true},  {13410, true, true},
    {13413, true, true},  {17029, true, false}, {2152, false, true},  {2163, false, true},
    {12552, false, true}, {12563, false, true}, {13938, false, true}, {12499, false, true},
    {2702, false, true},  {2707, false, true},
}};

const LineRule* line_rule(uint16_t code) {
  for (const LineRule& rule : kLineRules) {
    if (rule.code == code) return &rule;
  }
  return nullptr;
}

// The byte at `mark` (none past the end) stands alone between ">>" and "<<", never as part of
// a text run or a token.
std::string render_intermediate(std::string_view bytes, bool colour,
                                size_t mark = std::string_view::npos) {
  NotationWriter w(colour);
  std::vector<uint16_t> open_codes;
  const auto at = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  for (size_t i = 0; i < bytes.size();) {
    const uint8_t b = at(i);
    const bool in_token = !open_codes.empty();
    if (i == mark) {
      w.flush_text(in_token);
      w.item(">>" + byte_item(b) + "<<", Style::byte);
      ++i;
      continue;
    }
    if (is_text(b)) {
      w.text(b);
      ++i;
      continue;
    }
    w.flush_text(in_token);
    if (b == kEsc && i + 4 < bytes.size() && at(i + 1) == kGs) {
      const uint16_t code = token_code_of(at(i + 2), at(i + 3), at(i + 4));
      const LineRule* rule = line_rule(code);
      if (!in_token && rule != nullptr && rule->before) w.line_break();
      w.item("{" + token_char_unit(at(i + 2)) + token_char_unit(at(i + 3)) +
                 token_char_unit(at(i + 4)),
             Style::token);
      open_codes.push_back(code);
      w.set_depth(open_codes.size());
      i += 5;
      continue;
    }
    if (b == kRs && in_token) {
      w.item("}", Style::token);
      const LineRule* rule = line_rule(open_codes.back());
      open_codes.pop_back();
      w.set_depth(open_codes.size());
      if (open_codes.empty() && rule != nullptr && rule->after) w.line_break();
    } else if (b == kUs && in_token) {
      w.item("|", Style::separator);
    } else {
      w.item(byte_item(b), Style::byte);
    }
    ++i;
  }
  w.flush_text(!open_codes.empty());
  return w.finish();
}

// The sequences after which a Navy DIF document continues on a new line.
bool breaks_line_after(std::string_view sequence) {
  if (sequence == "E") return true;
  if (sequence == "[0 F") return true;
  if (sequence.size() < 3 || sequence[0] != '[') return false;
  const char final_byte = sequence.back();
  const char intermediate = sequence[sequence.size() - 2];
  return intermediate == '$' &&
         (final_byte == 'K' || final_byte == 'J' || final_byte == ']' || final_byte == '^');
}

// Length of the escape sequence body at `start` (the byte after ESC), or 0 when none.
size_t sequence_length(std::string_view bytes, size_t start) {
  if (start >= bytes.size()) return 0;
  const auto at = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  if (at(start) != '[') return is_text(at(start)) ? 1 : 0;
  size_t k = start + 1;
  while (k < bytes.size() && at(k) >= 0x20 && at(k) <= 0x3F) ++k;
  if (k < bytes.size() && at(k) >= 0x40 && at(k) <= 0x7E) return k - start + 1;
  return 0;
}

std::string render_dif(std::string_view bytes, bool colour) {
  NotationWriter w(colour);
  for (size_t i = 0; i < bytes.size();) {
    const uint8_t b = static_cast<uint8_t>(bytes[i]);
    if (is_text(b)) {
      w.text(b);
      ++i;
      continue;
    }
    w.flush_text(false);
    w.item(byte_item(b), b == kEsc ? Style::sequence : Style::byte);
    ++i;
    if (b != kEsc) continue;
    const size_t length = sequence_length(bytes, i);
    if (length == 0) continue;
    const std::string_view sequence = bytes.substr(i, length);
    for (char c : sequence) w.text(static_cast<uint8_t>(c));
    w.flush_text(false, Style::sequence);
    if (breaks_line_after(sequence)) w.line_break();
    i += length;
  }
  w.flush_text(false);
  return w.finish();
}

}  // namespace

uint16_t token_code_of(uint8_t c0, uint8_t c1, uint8_t c2) {
  const auto first = static_cast<uint16_t>(c0 - 64);
  const auto second = static_cast<uint16_t>((c1 - 64) << 5);
  int index = 0;
  if (c2 >= 'A' && c2 <= 'Z') {
    index = c2 - 64;
  } else if (c2 >= '0' && c2 <= '9') {
    index = 27 + (c2 - '0');
  }
  const auto third = static_cast<uint16_t>(index << 10);
  return static_cast<uint16_t>(first | second | third);
}

View detect_view(std::string_view bytes) {
  return bytes.starts_with("\x1b[1$K") ? View::dif : View::intermediate;
}

std::string render_notation(std::string_view bytes, View view, bool colour) {
  return view == View::dif ? render_dif(bytes, colour) : render_intermediate(bytes, colour);
}

std::string render_marked_line(std::string_view bytes, size_t mark) {
  const std::string lines = render_intermediate(bytes, false, mark);
  // A line break and the indent after it lay the notation out only: one space does as well.
  // No line break stands inside quotes, where LF is written by name.
  std::string line;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] != '\n') {
      line += lines[i];
      continue;
    }
    while (i + 1 < lines.size() && lines[i + 1] == ' ') ++i;
    if (i + 1 < lines.size()) line += ' ';
  }
  return line;
}

}  // namespace jqr::cli
