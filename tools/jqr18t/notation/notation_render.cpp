// Renders bytes in the readable notation, in the layout of an intermediate file or of a Navy
// DIF document.
#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "notation/byte_names.h"
#include "notation/notation.h"
#include "state/token_codes.h"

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
  for (const ByteName& name : kByteNames) {
    if (name.byte == b) return std::string(name.name);
  }
  return hex_byte(b);
}

// A character of a token's name as the parser reads it back: the notation's own characters,
// like the bytes that are not printable, as \xHH.
std::string token_char_unit(uint8_t b) {
  if (b == '\\') return "\\\\";
  const bool own = b == '{' || b == '}' || b == '|' || b == '"' || b == '#';
  if (b > 0x20 && b <= 0x7E && !own) return std::string(1, static_cast<char>(b));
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

// Writes items with the spacing and line breaks of the notation.  A text run longer than a
// line is written a line at a time as it grows, so no run is held whole.
class NotationWriter {
 public:
  NotationWriter(ByteSink& sink, bool colour) : sink_(sink), out_(sink.text()), colour_(colour) {}

  void text(uint8_t b, Style style = Style::text) {
    run_ += static_cast<char>(b);
    run_style_ = style;
    if (run_.size() > kQuotedWidth) {
      quoted(std::string_view(run_).substr(0, kQuotedWidth), style);
      run_.erase(0, kQuotedWidth);
      run_goes_on_ = true;
    }
  }

  // A printable run inside a token that is all hexadecimal digits, and fits on its line, is
  // written bare.
  void flush_text(bool bare_allowed) {
    if (run_.empty()) {
      run_goes_on_ = false;
      return;
    }
    bool bare = bare_allowed && !run_goes_on_;
    for (char c : run_) bare = bare && is_hex_digit(c);
    if (bare) {
      item(run_, run_style_);
    } else {
      quoted(run_, run_style_);
    }
    run_.clear();
    run_goes_on_ = false;
  }

  void item(std::string_view s, Style style) {
    separate(s);
    const std::string_view colour = colour_ ? colour_of(style) : "";
    out_ += colour;
    out_ += s;
    if (!colour.empty()) out_ += "\x1b[0m";
    last_ = s;
    started_ = true;
    if (out_.size() >= ByteSink::kPiece) {
      ends_line_ = out_.back() == '\n';
      sink_.flush();
    }
  }

  void line_break() { break_pending_ = true; }
  void set_depth(size_t depth) { depth_ = depth; }

  void finish() {
    const bool at_line_end = out_.empty() ? ends_line_ : out_.back() == '\n';
    if (started_ && !at_line_end) out_ += '\n';
    sink_.flush();
  }

 private:
  // One line of a run in quotes; the lines after a run's first each start a line.
  void quoted(std::string_view text, Style style) {
    std::string q = "\"";
    for (char c : text) {
      if (c == '"' || c == '\\') q += '\\';
      q += c;
    }
    q += '"';
    if (run_goes_on_) break_pending_ = true;
    item(q, style);
  }

  void separate(std::string_view next) {
    if (!started_) {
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

  ByteSink& sink_;
  std::string& out_;
  std::string run_;  // at most one line of text waiting
  Style run_style_ = Style::text;
  bool run_goes_on_ = false;  // lines of the run were written already
  std::string last_;
  bool started_ = false;    // an item was written
  bool ends_line_ = false;  // what was handed on ends with a line end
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
    {token::kLineBreakA, false, true},   {token::kNextLineA, false, true},
    {token::kNextLineB, false, true},    {token::kLineBreakB, false, true},
    {token::kColumnBreakC, false, true}, {token::kTextRestart, false, true},
    {token::kColumnBreakD, false, true}, {token::kHeaderOpen, true, true},
    {token::kFooterOpen, true, true},    {token::kHeaderClose, true, true},
    {token::kColumnLayout, true, true},  {token::kColumnCapture, true, true},
    {token::kBlockEnd, true, true},      {token::kBlockEndReread, true, false},
    {token::kColumnBreakA, false, true}, {token::kColumnBreakB, false, true},
    {token::kHyphenBreakA, false, true}, {token::kHyphenBreakB, false, true},
    {token::kMargins, false, true},      {token::kPageLength, false, true},
    {token::kTabStops32, false, true},   {token::kTabStops20, false, true},
}};

const LineRule* line_rule(uint16_t code) {
  for (const LineRule& rule : kLineRules) {
    if (rule.code == code) return &rule;
  }
  return nullptr;
}

// Tokens nested deeper than this are still shown in their place, but their line rules are
// not kept, so that no nesting holds more memory than this.
constexpr size_t kDeepestTracked = 1024;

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

// Notation laid out on lines, joined into one: a line break and the indent after it lay the
// notation out only, and one space does as well.  No line break stands inside quotes, where LF
// is written by name.
std::string joined_into_one_line(const std::string& lines) {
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

}  // namespace

// Renders bytes as they come.  An item a piece cuts off (a token opening, a control sequence)
// waits for the next piece.
class NotationRenderer::State {
 public:
  State(ByteSink& out, View view, bool colour) : w_(out, colour), view_(view) {}

  // Returns how many bytes were rendered; the rest starts an item the end of `bytes` cut off.
  size_t run(std::string_view bytes, bool final) {
    bytes_ = bytes;
    final_ = final;
    size_t i = 0;
    while (i < bytes_.size()) {
      const size_t next = view_ == View::dif ? dif_step(i) : intermediate_step(i);
      if (next == i) break;
      i = next;
    }
    if (final) w_.flush_text(view_ == View::intermediate && depth_ > 0);
    rendered_ += i;
    return i;
  }

  // A whole file that ends inside tokens says so, so that the notation reads back as it is.
  void finish(bool whole_file) {
    if (whole_file && view_ == View::intermediate && depth_ > 0) {
      w_.set_depth(0);
      w_.line_break();
      w_.item("EOF", Style::byte);
    }
    w_.finish();
  }
  void mark(uint64_t position) { mark_ = position; }

 private:
  uint8_t at(size_t i) const { return static_cast<uint8_t>(bytes_[i]); }

  // The index after the item at `i`, or `i` itself when the item must wait.
  size_t intermediate_step(size_t i) {
    const uint8_t b = at(i);
    const bool in_token = depth_ > 0;
    if (rendered_ + i == mark_) {
      w_.flush_text(in_token);
      w_.item(">>" + byte_item(b) + "<<", Style::byte);
      return i + 1;
    }
    if (is_text(b)) {
      w_.text(b);
      return i + 1;
    }
    w_.flush_text(in_token);
    if (b == kEsc && i + 4 >= bytes_.size() && !final_) return i;
    if (b == kEsc && i + 4 < bytes_.size() && at(i + 1) == kGs) {
      open_token(i);
      return i + 5;
    }
    if (b == kRs && in_token) {
      close_token();
    } else if (b == kUs && in_token) {
      w_.item("|", Style::separator);
    } else {
      w_.item(byte_item(b), Style::byte);
    }
    return i + 1;
  }

  void open_token(size_t i) {
    const uint16_t code = token::code_of(at(i + 2), at(i + 3), at(i + 4));
    const LineRule* rule = line_rule(code);
    if (depth_ == 0 && rule != nullptr && rule->before) w_.line_break();
    w_.item(
        "{" + token_char_unit(at(i + 2)) + token_char_unit(at(i + 3)) + token_char_unit(at(i + 4)),
        Style::token);
    if (depth_ < kDeepestTracked) open_codes_.push_back(code);
    w_.set_depth(++depth_);
  }

  void close_token() {
    w_.item("}", Style::token);
    const LineRule* rule = nullptr;
    if (depth_ <= kDeepestTracked) {
      rule = line_rule(open_codes_.back());
      open_codes_.pop_back();
    }
    w_.set_depth(--depth_);
    if (depth_ == 0 && rule != nullptr && rule->after) w_.line_break();
  }

  size_t dif_step(size_t i) {
    const uint8_t b = at(i);
    if (is_text(b)) {
      w_.text(b);
      return i + 1;
    }
    size_t length = 0;
    if (b == kEsc) {
      const std::optional<size_t> found = sequence_length(i + 1);
      if (!found) return i;
      length = *found;
    }
    w_.flush_text(false);
    w_.item(byte_item(b), b == kEsc ? Style::sequence : Style::byte);
    if (length == 0) return i + 1;
    const std::string_view sequence = bytes_.substr(i + 1, length);
    for (char c : sequence) w_.text(static_cast<uint8_t>(c), Style::sequence);
    w_.flush_text(false);
    if (breaks_line_after(sequence)) w_.line_break();
    return i + 1 + length;
  }

  // Length of the escape sequence body at `start` (the byte after ESC), 0 when none, nothing
  // when the bytes end before it can be told.  A body longer than kLongestBody is none.
  std::optional<size_t> sequence_length(size_t start) const {
    if (start >= bytes_.size()) return final_ ? std::optional<size_t>(0) : std::nullopt;
    if (at(start) != '[') return is_text(at(start)) ? 1 : 0;
    const size_t limit = std::min(bytes_.size(), start + kLongestBody);
    size_t k = start + 1;
    while (k < limit && at(k) >= 0x20 && at(k) <= 0x3F) ++k;
    if (k >= start + kLongestBody) return 0;
    if (k >= bytes_.size()) return final_ ? std::optional<size_t>(0) : std::nullopt;
    if (at(k) >= 0x40 && at(k) <= 0x7E) return k - start + 1;
    return 0;
  }

  static constexpr size_t kLongestBody = 4096;

  NotationWriter w_;
  View view_;
  std::string_view bytes_;
  bool final_ = false;
  std::vector<uint16_t> open_codes_;  // of the kDeepestTracked outermost open tokens
  size_t depth_ = 0;
  uint64_t rendered_ = 0;  // bytes of the earlier pieces
  uint64_t mark_ = UINT64_MAX;
};

NotationRenderer::NotationRenderer(ByteSink& out, View view, bool colour, bool whole_file)
    : state_(std::make_unique<State>(out, view, colour)), whole_file_(whole_file) {}
NotationRenderer::~NotationRenderer() = default;

void NotationRenderer::feed(std::string_view bytes) {
  if (waiting_.empty()) {
    const size_t done = state_->run(bytes, false);
    waiting_.assign(bytes.substr(done));
    return;
  }
  waiting_.append(bytes);
  waiting_.erase(0, state_->run(waiting_, false));
}

void NotationRenderer::finish() {
  state_->run(waiting_, true);
  waiting_.clear();
  state_->finish(whole_file_);
}

void NotationRenderer::mark(uint64_t position) {
  state_->mark(position);
}

View detect_view(std::string_view bytes) {
  return bytes.starts_with("\x1b[1$K") ? View::dif : View::intermediate;
}

std::string render_notation(std::string_view bytes, View view, bool colour) {
  std::string text;
  ByteSink sink(text);
  NotationRenderer renderer(sink, view, colour);
  renderer.feed(bytes);
  renderer.finish();
  return text;
}

std::string render_notation_line(std::string_view bytes, View view) {
  std::string lines;
  ByteSink sink(lines);
  NotationRenderer renderer(sink, view, false, false);
  renderer.feed(bytes);
  renderer.finish();
  return joined_into_one_line(lines);
}

std::string render_marked_line(std::string_view bytes, size_t mark) {
  std::string lines;
  ByteSink sink(lines);
  NotationRenderer renderer(sink, View::intermediate, false, false);
  renderer.mark(mark);
  renderer.feed(bytes);
  renderer.finish();
  return joined_into_one_line(lines);
}

}  // namespace jqr::cli
