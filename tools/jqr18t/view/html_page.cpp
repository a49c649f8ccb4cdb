// Writes the page model as HTML: each page a sheet of its page length, each line a row of
// monospaced columns, so that margins, tab stops and column rows stand where they print.
#include "view/html_page.h"

#include <array>
#include <cstdio>
#include <limits>
#include <span>

#include "common/display_name.h"
#include "notation/notation.h"
#include "view/charsets.h"

namespace jqr::cli {
namespace {

// One monospaced column is 1ch wide and one line 16px high, so that a page's size follows
// from its width in columns and its length in lines.  Printed, a page is a sheet of its own at
// the PDF's pitch, ten columns and six lines to the inch, without the desk, the shadows and
// the notes around it.
constexpr std::string_view kStyle = R"(
body { margin: 0; padding: 24px; background: #d6d6d6; color: #111;
  font: 13px/16px "DejaVu Sans Mono", "Liberation Mono", monospace; }
.page { position: relative; box-sizing: content-box; display: flex; flex-direction: column;
  width: calc(var(--columns) * 1ch); height: calc(var(--lines) * 16px); padding: 16px 3ch;
  margin: 0 auto 32px; background: #fff; box-shadow: 0 1px 5px rgba(0, 0, 0, 0.4); }
.page::after { content: "page " attr(data-page); position: absolute; bottom: -22px; right: 0;
  font-size: 11px; color: #555; }
.body { flex: 1; }
.line { height: 16px; white-space: pre; }
.page-number { }
sup, sub { font-size: inherit; vertical-align: baseline; position: relative; }
sup { top: -0.4em; }
sub { top: 0.4em; }
mark.fault { background: #fdd; color: #b00; outline: 1px solid #b00; }
.marks .header, .marks .footer { outline: 1px dashed #48c; position: relative; }
.region-label, .mark > span { position: absolute; font-size: 9px; line-height: 10px;
  color: #248; background: #eef4ff; padding: 0 2px; white-space: nowrap; }
.region-label { right: -3ch; top: 0; }
.mark { position: relative; display: inline-block; width: 0; height: 16px; vertical-align: top; }
.mark > span { top: 3px; }
.mark.starts > span { right: 0; border-right: 1px solid #48c; }
.mark.ends > span { left: 0; border-left: 1px solid #48c; }
.text-area { position: absolute; top: 0; bottom: 0; border: 1px dotted #9bd; border-width: 0 1px;
  pointer-events: none; }
details { max-width: 90ch; margin: 0 auto 16px; background: #fff; padding: 8px 12px; }
details table { border-collapse: collapse; margin-top: 8px; }
details td, details th { border-bottom: 1px solid #ddd; padding: 2px 10px 2px 0; text-align: left; }
details code { white-space: pre; }
@media print {
  body { padding: 0; background: none; }
  .page { margin: 0; box-shadow: none; break-after: page; break-inside: avoid; }
  .page:last-of-type { break-after: auto; }
  .page::after, details, .region-label, .mark, .text-area { display: none; }
  .marks .header, .marks .footer { outline: none; }
}
)";

// The sizes of the printed sheet, after the style above: ten columns and six lines to the inch
// at the scale the paper allows, the page placed on its sheet as the PDF places it.
// Marks past these many carry no title of their own: a binary file has millions.
constexpr size_t kMostTitledMarks = 1000;

constexpr double kPrintFontSize = 11.96;  // points: a character 7.2 pt wide

struct Tag {
  uint8_t bit;
  std::string_view open, close;
};
constexpr std::array<Tag, 5> kTags{{{kBold, "<b>", "</b>"},
                                    {kUnderline, "<u>", "</u>"},
                                    {kStrike, "<s>", "</s>"},
                                    {kRaised, "<sup>", "</sup>"},
                                    {kLowered, "<sub>", "</sub>"}}};

// The two notes at the end of the page: what could not be read is open from the start.
struct NoteKind {
  std::string_view name, one, many, what;
  bool open;
};
constexpr NoteKind kFaultNotes{"faults", "place", "places",
                               " could not be read as Navy DIF; each is marked in the page as "
                               "\xEF\xBF\xBD",
                               true};
constexpr NoteKind kUnshownNotes{"unshown", "sequence", "sequences",
                                 " not shown: the page does not draw their effect", false};
constexpr NoteKind kProblemNotes{"problems", "problem", "problems",
                                 " of the document's make-up: the page shows it as well as it "
                                 "can",
                                 true};

constexpr std::array<std::string_view, 4> kFrameNames{"document start", "document end",
                                                      "text start", "end of text"};

void append_escaped(std::string_view text, std::string& out) {
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
}

std::string escaped(std::string_view text) {
  std::string out;
  append_escaped(text, out);
  return out;
}

// The bytes of a sequence in the notation of `jqr18t show`, on one line.
std::string notation_of(std::string_view bytes) {
  return render_notation_line(bytes, View::dif);
}

// Points to two decimals, as CSS takes them.
std::string points(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  std::string s = text;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s + "pt";
}

bool starts_something(Frame f) {
  return f == Frame::document_start || f == Frame::text_start;
}

}  // namespace

class HtmlWriter::Impl {
 public:
  Impl(ByteSink& sink, const HtmlOptions& options, const DocumentMeasure& measure)
      : sink_(sink), out_(sink.text()), options_(options), measure_(measure) {}

  void begin() {
    out_ += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>";
    append_escaped(display_name(options_.title), out_);
    out_ += "</title>\n<style>";
    out_ += kStyle;
    out_ += sheet_rule();
    out_ += "</style>\n</head>\n<body>\n<main class=\"document";
    out_ += options_.marks ? " marks" : "";
    out_ += "\" data-pages=\"" + std::to_string(measure_.pages) + "\">\n";
  }

  // Every sheet as wide as the widest page with its band and as long as the longest, or the
  // paper asked for; the page at its place on it.
  std::string sheet_rule() const {
    const Placement p = place_pages(options_.paper, measure_.width * kPointsPerColumn,
                                    measure_.longest * kPointsPerLine);
    const std::string line = points(kPointsPerLine * p.scale);
    return "@page { size: " + points(p.width) + " " + points(p.height) +
           "; margin: 0; }\n@media print {\n  body { font-size: " +
           points(kPrintFontSize * p.scale) + "; line-height: " + line +
           "; }\n  .page { width: calc(var(--columns) * " + points(kPointsPerColumn * p.scale) +
           "); height: calc(var(--lines) * " + line + "); padding: " + points(p.top) + " " +
           points(p.left) + " 0 " + points(p.left) + "; }\n  .line, .mark { height: " + line +
           "; }\n}\n";
  }

  void page(const Page& page, const std::vector<Note>& faults) {
    faults_ = &faults;
    write_page(page);
    sink_.flush_if_full();
  }

  void end(const std::vector<Note>& faults, const std::vector<Note>& unshown,
           const std::vector<Note>& problems) {
    out_ += "</main>\n";
    write_notes(problems, kProblemNotes);
    write_notes(faults, kFaultNotes);
    write_notes(unshown, kUnshownNotes);
    out_ += "</body>\n</html>\n";
    sink_.flush();
  }

 private:
  void write_page(const Page& page) {
    out_ += "<section class=\"page\" data-page=\"" + std::to_string(page.number) +
            "\" data-lines=\"" + std::to_string(page.length) +
            "\" style=\"--columns:" + std::to_string(measure_.width) +
            ";--lines:" + std::to_string(lines_of(page)) + "\">\n";
    if (options_.marks) write_text_area(page);
    write_part("header", page.header);
    write_part("body", page.body);
    write_part("footer", page.footer);
    out_ += "</section>\n";
  }

  // The margins as guides, 3ch being the sheet's own padding.
  void write_text_area(const Page& page) {
    out_ += "<div class=\"text-area\" style=\"left:calc(" + std::to_string(page.left_margin + 2) +
            " * 1ch);width:calc(" + std::to_string(page.right_margin - page.left_margin + 1) +
            " * 1ch)\"></div>\n";
  }

  void write_part(std::string_view name, const std::vector<PageLine>& lines) {
    if (lines.empty() && name != "body") return;
    out_ += "<div class=\"" + std::string(name) + "\">";
    if (options_.marks && name != "body") {
      out_ += "<span class=\"region-label\">" + std::string(name) + "</span>";
    }
    out_ += "\n";
    for (const PageLine& line : lines) write_line(line);
    out_ += "</div>\n";
  }

  void write_line(const PageLine& line) {
    out_ += "<div class=\"line\">";
    int column = 1;
    uint8_t style = 0;
    size_t mark = 0;
    for (const Cell& cell : line.cells) {
      const bool marked_here = mark < line.marks.size() && line.marks[mark].column <= cell.column;
      // A run of unreadable places of one kind is one mark: a damaged or binary file's page
      // stays a few times its size.
      if (open_fault_ >= 0 && cell.fault == open_fault_ && cell.column == column &&
          cell.style == style && !marked_here) {
        append_utf8(cell.character, out_);
        column = cell.column + 1;
        continue;
      }
      close_fault();
      if (marked_here) {
        set_style(style, 0);
        write_marks_up_to(line, mark, cell.column);
      }
      if (cell.column > column) set_style(style, 0);
      for (; column < cell.column; ++column) out_ += ' ';
      set_style(style, cell.style);
      write_cell(cell);
      column = cell.column + 1;
    }
    close_fault();
    set_style(style, 0);
    write_marks_up_to(line, mark, std::numeric_limits<int>::max());
    out_ += "</div>\n";
    sink_.flush_if_full();  // a page of any size in the memory of a piece
  }

  void write_cell(const Cell& cell) {
    std::string text;
    append_utf8(cell.character, text);
    if (cell.fault >= 0) {
      // Its kind on the first marks; the notes list every kind with its count and first place.
      const Note& note = (*faults_)[static_cast<size_t>(cell.fault)];
      out_ += "<mark class=\"fault\"";
      if (titled_marks_ < kMostTitledMarks) {
        ++titled_marks_;
        out_ += " title=\"" + escaped(std::string(note.meaning) + ": " + notation_of(note.bytes)) +
                "\"";
      }
      out_ += ">" + text;
      open_fault_ = cell.fault;
    } else if (cell.page_number) {
      out_ += "<span class=\"page-number\">" + escaped(text) + "</span>";
    } else {
      append_escaped(text, out_);
    }
  }

  void close_fault() {
    if (open_fault_ < 0) return;
    out_ += "</mark>";
    open_fault_ = -1;
  }

  // Marks at one column share one label, so that they do not hide each other.
  void write_marks(std::span<const LineMark> marks) {
    if (!options_.marks || marks.empty()) return;
    std::string names;
    for (const LineMark& mark : marks) {
      if (!names.empty()) names += ", ";
      names += kFrameNames[static_cast<size_t>(mark.frame)];
    }
    // A label beside its mark, in the margin: before a start, after an end.
    const char* side = starts_something(marks.front().frame) ? "starts" : "ends";
    out_ += "<span class=\"mark " + std::string(side) + "\" data-mark=\"" + names + "\"><span>" +
            names + "</span></span>";
  }

  // The marks from `next` on that stand at or before `column`.
  void write_marks_up_to(const PageLine& line, size_t& next, int column) {
    const size_t first = next;
    while (next < line.marks.size() && line.marks[next].column <= column) ++next;
    write_marks(std::span(line.marks).subspan(first, next - first));
  }

  // Tags close in the reverse order they opened, so the page stays well nested.
  void set_style(uint8_t& current, uint8_t wanted) {
    if (current == wanted) return;
    for (auto tag = kTags.rbegin(); tag != kTags.rend(); ++tag) {
      if (current & tag->bit) out_ += tag->close;
    }
    for (const Tag& tag : kTags) {
      if (wanted & tag.bit) out_ += tag.open;
    }
    current = wanted;
  }

  void write_notes(const std::vector<Note>& notes, const NoteKind& kind) {
    if (notes.empty()) return;
    int count = 0;
    for (const Note& n : notes) count += n.count;
    out_ += "<details class=\"" + std::string(kind.name) + "\"" + (kind.open ? " open" : "") +
            ">\n<summary>" + std::to_string(count) + " " +
            std::string(count == 1 ? kind.one : kind.many) + escaped(kind.what) +
            "</summary>\n<table>\n<tr><th>bytes</th><th>what they are</th>"
            "<th>times</th><th>first on page</th><th>first at byte</th></tr>\n";
    for (const Note& n : notes) {
      const std::string what =
          n.detail.empty() ? std::string(n.meaning) : std::string(n.meaning) + "; " + n.detail;
      out_ += "<tr><td><code>" + escaped(notation_of(n.bytes)) + "</code></td><td>" +
              escaped(what) + "</td><td>" + std::to_string(n.count) + "</td><td>" +
              std::to_string(n.first_page) + "</td><td>" + std::to_string(n.first_offset) +
              "</td></tr>\n";
    }
    out_ += "</table>\n</details>\n";
  }

  ByteSink& sink_;
  std::string& out_;
  const HtmlOptions& options_;
  const DocumentMeasure measure_;
  const std::vector<Note>* faults_ = nullptr;
  int open_fault_ = -1;  // the note of the fault mark still open on the line, or -1
  size_t titled_marks_ = 0;
};

HtmlWriter::HtmlWriter(ByteSink& out, const HtmlOptions& options, const DocumentMeasure& measure)
    : impl_(std::make_unique<Impl>(out, options, measure)) {}
HtmlWriter::~HtmlWriter() = default;
void HtmlWriter::begin() {
  impl_->begin();
}
void HtmlWriter::page(const Page& page, const std::vector<Note>& faults) {
  impl_->page(page, faults);
}
void HtmlWriter::end(const std::vector<Note>& faults, const std::vector<Note>& unshown,
                     const std::vector<Note>& problems) {
  impl_->end(faults, unshown, problems);
}

std::string render_html(const PageModel& model, const HtmlOptions& options) {
  std::string text;
  ByteSink sink(text);
  HtmlWriter writer(sink, options, model.measure);
  writer.begin();
  for (const Page& page : model.pages) writer.page(page, model.faults);
  writer.end(model.faults, model.unshown, model.problems);
  return text;
}

}  // namespace jqr::cli
