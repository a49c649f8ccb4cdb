// Renders a Navy DIF document as text: line ends become line breaks, the frame, text starts,
// headers and footers become marks on lines of their own, and on a terminal weight, underline
// and strike-through become its attributes; the rest is left out.
#include "view/preview.h"

#include <array>
#include <cstdint>

#include "view/charsets.h"
#include "view/dif_reader.h"

namespace jqr::cli {
namespace {

using Kind = DifEvent::Kind;

constexpr std::array<std::string_view, 4> kFrameMarks{"document start", "document end", "text",
                                                      "end of text"};
constexpr std::array<std::string_view, 2> kOpenMarks{"header", "footer"};
constexpr std::array<std::string_view, 2> kCloseMarks{"end of header", "end of footer"};

struct Attribute {
  uint8_t bit;
  std::string_view sgr;
};
constexpr std::array<Attribute, 3> kAttributes{
    {{kBold, ";1"}, {kUnderline, ";4"}, {kStrike, ";9"}}};

class PreviewWriter {
 public:
  explicit PreviewWriter(bool colour) : colour_(colour) {}

  void event(const DifEvent& e) {
    switch (e.kind) {
      case Kind::character:
        return append_utf8(e.character, out_);
      case Kind::tab:
        out_ += '\t';
        return;
      case Kind::line_end:
        out_ += '\n';
        return;
      case Kind::page_number:
        return coloured("\x1b[36m", "<page>");
      case Kind::style:
        return style(static_cast<uint8_t>(e.value));
      case Kind::frame:
        return mark(kFrameMarks[static_cast<size_t>(e.value)]);
      case Kind::region_open:
        return mark(kOpenMarks[static_cast<size_t>(e.value)]);
      case Kind::region_close:
        return mark(kCloseMarks[static_cast<size_t>(e.value)]);
      case Kind::fault:
        return fault(e.bytes);
      default:  // layout values, stops and sequences the text cannot show
        return;
    }
  }

  std::string finish() {
    if (style_ != 0) style(0);
    if (!out_.empty() && !out_.ends_with('\n')) out_ += '\n';
    return std::move(out_);
  }

 private:
  void mark(std::string_view text) {
    if (!out_.empty() && !out_.ends_with('\n')) out_ += '\n';
    coloured("\x1b[2;36m", "--- " + std::string(text) + " ---");
    out_ += '\n';
  }

  // A byte the sets do not hold shows as <HH>; a cut-off sequence as its bytes so far.
  void fault(std::string_view bytes) {
    constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text = "<";
    for (const char c : bytes) {
      const auto b = static_cast<uint8_t>(c);
      if (text.size() > 1) text += ' ';
      if (b == 0x1B) {
        text += "ESC";
      } else if (b > 0x20 && b < 0x7F) {
        text += c;
      } else {
        text += {kDigits[b >> 4], kDigits[b & 15]};
      }
    }
    coloured("\x1b[33m", text + ">");
  }

  // Marks reset the terminal's attributes, so the text's own are set again after them.
  void coloured(std::string_view colour, const std::string& text) {
    if (!colour_) {
      out_ += text;
      return;
    }
    out_ += colour;
    out_ += text;
    out_ += "\x1b[0m";
    if (style_ != 0) out_ += sgr(style_);
  }

  void style(uint8_t style) {
    style_ = static_cast<uint8_t>(style & (kBold | kUnderline | kStrike));
    if (colour_) out_ += sgr(style_);
  }

  static std::string sgr(uint8_t style) {
    std::string s = "\x1b[0";
    for (const Attribute& a : kAttributes) {
      if (style & a.bit) s += a.sgr;
    }
    return s + "m";
  }

  std::string out_;
  bool colour_;
  uint8_t style_ = 0;
};

}  // namespace

std::string render_preview(std::string_view dif, bool colour) {
  PreviewWriter writer(colour);
  for (const DifEvent& e : read_dif(dif)) writer.event(e);
  return writer.finish();
}

}  // namespace jqr::cli
