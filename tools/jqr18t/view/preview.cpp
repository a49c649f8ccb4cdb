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

std::string sgr(uint8_t style) {
  std::string s = "\x1b[0";
  for (const Attribute& a : kAttributes) {
    if (style & a.bit) s += a.sgr;
  }
  return s + "m";
}

}  // namespace

PreviewWriter::PreviewWriter(ByteSink& out, bool colour)
    : sink_(out), out_(out.text()), colour_(colour) {}

void PreviewWriter::event(const DifEvent& e) {
  switch (e.kind) {
    case Kind::character:
      append_utf8(e.character, out_);
      break;
    case Kind::tab:
      out_ += '\t';
      break;
    case Kind::line_end:
      out_ += '\n';
      break;
    case Kind::page_number:
      coloured("\x1b[36m", "<page>");
      break;
    case Kind::style:
      style(static_cast<uint8_t>(e.value));
      break;
    case Kind::frame:
      mark(kFrameMarks[static_cast<size_t>(e.value)]);
      break;
    case Kind::region_open:
      mark(kOpenMarks[static_cast<size_t>(e.value)]);
      break;
    case Kind::region_close:
      mark(kCloseMarks[static_cast<size_t>(e.value)]);
      break;
    case Kind::fault:
      fault(e.bytes);
      break;
    default:  // layout values, stops and sequences the text cannot show
      return;
  }
  if (out_.size() >= ByteSink::kPiece) {
    last_ = out_.back();
    sink_.flush();
  }
}

void PreviewWriter::finish() {
  if (style_ != 0) style(0);
  new_line_unless_at_one();
  sink_.flush();
}

void PreviewWriter::new_line_unless_at_one() {
  const char last = out_.empty() ? last_ : out_.back();
  if (last != '\n') out_ += '\n';
}

void PreviewWriter::mark(std::string_view text) {
  new_line_unless_at_one();
  coloured("\x1b[2;36m", "--- " + std::string(text) + " ---");
  out_ += '\n';
}

// A byte the sets do not hold shows as <HH>; a cut-off sequence as its bytes so far.
void PreviewWriter::fault(std::string_view bytes) {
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
void PreviewWriter::coloured(std::string_view colour, const std::string& text) {
  if (!colour_) {
    out_ += text;
    return;
  }
  out_ += colour;
  out_ += text;
  out_ += "\x1b[0m";
  if (style_ != 0) out_ += sgr(style_);
}

void PreviewWriter::style(uint8_t style) {
  style_ = static_cast<uint8_t>(style & (kBold | kUnderline | kStrike));
  if (colour_) out_ += sgr(style_);
}

std::string render_preview(std::string_view dif, bool colour) {
  std::string text;
  ByteSink sink(text);
  PreviewWriter writer(sink, colour);
  DifReader reader([&](const DifEvent& e) { writer.event(e); });
  reader.feed(dif);
  reader.finish();
  writer.finish();
  return text;
}

}  // namespace jqr::cli
