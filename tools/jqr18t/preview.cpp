// Renders a Navy DIF document as text: the control sequences that shape the page become
// line breaks and marks, the character-set shifts are undone, the rest is left out.
#include "preview.h"

#include <array>
#include <cstdint>
#include <optional>

#include "charsets.h"

namespace jqr::cli {
namespace {

constexpr uint8_t kEsc = 0x1B;
constexpr uint8_t kShift = 0xFF;

struct Mark {
  std::string_view sequence;  // after ESC
  std::string_view text;
  bool opens_block;  // a header or footer starts: '#' runs are page numbers from here
  bool closes_block;
};

constexpr std::array<Mark, 8> kMarks{{
    {"[1$K", "document start", false, false},
    {"[0$K", "document end", false, false},
    {"[1$J", "text", false, false},
    {"[0$J", "end of text", false, false},
    {"[1$]", "header", true, false},
    {"[0$]", "end of header", false, true},
    {"[1$^", "footer", true, false},
    {"[0$^", "end of footer", false, true},
}};

const Mark* mark_of(std::string_view sequence) {
  for (const Mark& mark : kMarks) {
    if (mark.sequence == sequence) return &mark;
  }
  return nullptr;
}

// Length of the sequence after an ESC at `start`: a control sequence ESC "[" parameters,
// intermediates and a final byte, or a single byte.
size_t sequence_length(std::string_view bytes, size_t start) {
  if (start >= bytes.size()) return 0;
  if (bytes[start] != '[') return 1;
  size_t k = start + 1;
  while (k < bytes.size() && bytes[k] >= 0x20 && bytes[k] <= 0x3F) ++k;
  return k < bytes.size() ? k - start + 1 : bytes.size() - start;
}

class PreviewWriter {
 public:
  explicit PreviewWriter(bool colour) : colour_(colour) {}

  void mark(std::string_view text) {
    if (!out_.empty() && !out_.ends_with('\n')) out_ += '\n';
    out_ += colour_ ? "\x1b[2;36m" : "";
    out_ += "--- " + std::string(text) + " ---";
    out_ += colour_ ? "\x1b[0m\n" : "\n";
  }
  void new_line() { out_ += '\n'; }
  void character(char32_t c) { append_utf8(c, out_); }
  void unknown(uint8_t byte) {
    constexpr char kDigits[] = "0123456789ABCDEF";
    out_ += colour_ ? "\x1b[33m" : "";
    out_ += {'<', kDigits[byte >> 4], kDigits[byte & 15], '>'};
    out_ += colour_ ? "\x1b[0m" : "";
  }
  void page_number() { out_ += colour_ ? "\x1b[36m<page>\x1b[0m" : "<page>"; }
  std::string finish() {
    if (!out_.empty() && !out_.ends_with('\n')) out_ += '\n';
    return std::move(out_);
  }

 private:
  std::string out_;
  bool colour_;
};

// A run of '#' inside a header or footer: "###" is one '#', "##" a page number.
size_t hash_run(std::string_view bytes, size_t i, PreviewWriter& w) {
  size_t n = 0;
  while (i + n < bytes.size() && bytes[i + n] == '#') ++n;
  size_t left = n;
  for (; left >= 3; left -= 3) w.character(U'#');
  if (left == 2) w.page_number();
  if (left == 1) w.character(U'#');
  return n;
}

class Previewer {
 public:
  Previewer(std::string_view bytes, bool colour) : bytes_(bytes), w_(colour) {}

  std::string run() {
    while (i_ < bytes_.size()) step();
    return w_.finish();
  }

 private:
  uint8_t at(size_t i) const { return static_cast<uint8_t>(bytes_[i]); }

  void step() {
    const uint8_t b = at(i_);
    if (b == kEsc) return escape();
    if (b == kShift && i_ + 1 < bytes_.size()) {
      if (const auto set = set_of_selector(at(i_ + 1))) {
        set_ = *set;
        i_ += 2;
        return;
      }
    }
    if (in_block_ && b == '#') {
      i_ += hash_run(bytes_, i_, w_);
      return;
    }
    ++i_;
    character(b);
  }

  void character(uint8_t b) {
    if (b == '\t') return w_.character(U'\t');
    if (set_ == CharacterSet::primary && b >= 0x20 && b < 0x7F) return w_.character(b);
    if (const auto code = code_sent_as(set_, b)) return w_.character(cp437_to_unicode(*code));
    w_.unknown(b);
  }

  void escape() {
    const size_t length = sequence_length(bytes_, i_ + 1);
    const std::string_view sequence = bytes_.substr(i_ + 1, length);
    i_ += 1 + length;
    if (sequence == "E") return w_.new_line();
    if (const Mark* mark = mark_of(sequence)) {
      if (mark->opens_block) in_block_ = true;
      if (mark->closes_block) in_block_ = false;
      w_.mark(mark->text);
    }
  }

  std::string_view bytes_;
  size_t i_ = 0;
  PreviewWriter w_;
  CharacterSet set_ = CharacterSet::primary;
  bool in_block_ = false;
};

}  // namespace

std::string render_preview(std::string_view dif, bool colour) {
  return Previewer(dif, colour).run();
}

}  // namespace jqr::cli
