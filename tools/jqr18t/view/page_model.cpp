// Lays the events of a Navy DIF document out on pages: characters at columns, tab moves to
// their stops, long lines wrapped at the right margin, lines gathered into pages of the page
// length, headers and footers set anew on every page with its number.
#include "view/page_model.h"

#include <algorithm>
#include <array>
#include <functional>
#include <optional>

namespace jqr::cli {
namespace {

using Kind = DifEvent::Kind;

struct Stop {
  int column;
  bool decimal;
};

// What a line is set against: the margins and the tab stops.
struct Ruler {
  int left = kDefaultLeftMargin;
  int right = kDefaultRightMargin;
  std::vector<Stop> stops;

  void set_stops(const std::vector<int>& columns, bool decimal) {
    std::erase_if(stops, [&](const Stop& s) { return !decimal || s.decimal; });
    for (const int c : columns) stops.push_back({c, decimal});
    std::sort(stops.begin(), stops.end(), [](Stop a, Stop b) { return a.column < b.column; });
  }

  // A right margin left of the left one leaves room for one column.
  int right_edge() const { return std::max(left, right); }

  // True for the events that change the ruler.
  bool apply(const DifEvent& e) {
    switch (e.kind) {
      case Kind::left_margin:
        left = e.value;
        return true;
      case Kind::right_margin:
        right = e.value;
        return true;
      case Kind::normal_stops:
        set_stops(e.columns, false);
        return true;
      case Kind::decimal_stops:
        set_stops(e.columns, true);
        return true;
      default:
        return false;
    }
  }
};

// Sets the characters of one line after another at their columns.
class LineSetter {
 public:
  using LineOut = std::function<void(PageLine&&)>;

  LineSetter(const Ruler& ruler, LineOut out) : ruler_(ruler), out_(std::move(out)) {
    column_ = ruler_.left;
  }

  // A new left margin moves a line that has not begun yet.
  bool apply(const DifEvent& e) {
    if (!ruler_.apply(e)) return false;
    if (line_.cells.empty() && last_stop_ == 0) column_ = ruler_.left;
    return true;
  }
  const Ruler& ruler() const { return ruler_; }
  bool has_cells() const { return !line_.cells.empty(); }

  void character(Cell cell) {
    if (cell.character == U' ' && continuing_) return;
    // Figures after a decimal tab run on past the margin, but not off the sheet.
    if (decimal_ && column_ > kMostColumns) settle_decimal(line_.cells.size());
    if (column_ > ruler_.right_edge() && !decimal_) {
      if (cell.character == U' ') return wrap_at_space();
      wrap_word();
    }
    continuing_ = false;
    cell.column = column_++;
    line_.cells.push_back(cell);
    if (decimal_ && (cell.character == U'.' || cell.character == U',')) {
      settle_decimal(line_.cells.size() - 1);
    }
  }

  void tab(bool decimal) {
    settle_decimal(line_.cells.size());
    const auto stop = std::find_if(ruler_.stops.begin(), ruler_.stops.end(), [&](Stop s) {
      return s.decimal == decimal && s.column >= column_ && s.column > last_stop_;
    });
    if (stop == ruler_.stops.end()) {
      ++column_;  // no stop left on the line: the words still stand apart
      return;
    }
    column_ = last_stop_ = stop->column;
    if (decimal) decimal_ = DecimalRun{stop->column, line_.cells.size()};
  }

  void mark(Frame frame) { line_.marks.push_back({column_, frame}); }

  void line_end() {
    settle_decimal(line_.cells.size());
    out_(std::move(line_));
    line_ = {};
    column_ = ruler_.left;
    last_stop_ = 0;
    continuing_ = false;
  }

  // The line in progress, when it holds anything; its marks otherwise.
  std::vector<LineMark> finish() {
    if (has_cells()) line_end();
    return std::move(line_.marks);
  }

 private:
  struct DecimalRun {
    int stop;
    size_t first;  // the run's first cell
  };

  // Figures after a decimal tab end at the stop, or put their point on it.
  void settle_decimal(size_t point) {
    if (!decimal_) return;
    const DecimalRun run = *decimal_;
    decimal_.reset();
    if (run.first >= line_.cells.size()) return;
    const int before_point = static_cast<int>(point - run.first);
    const int floor = run.first == 0 ? 1 : line_.cells[run.first - 1].column + 1;
    const int start = std::max(run.stop - before_point, floor);
    const int shift = start - line_.cells[run.first].column;
    for (size_t i = run.first; i < line_.cells.size(); ++i) line_.cells[i].column += shift;
    column_ += shift;
  }

  void wrap_at_space() {
    line_end();
    continuing_ = true;
  }

  // Moves the word that does not fit to a new line; a word longer than the line is cut.
  void wrap_word() {
    auto& cells = line_.cells;
    const auto first_text =
        std::find_if(cells.begin(), cells.end(), [](const Cell& c) { return c.character != U' '; });
    const auto space = std::find_if(cells.rbegin(), cells.rend(), [](const Cell& c) {
                         return c.character == U' ';
                       }).base();
    std::vector<Cell> word;
    if (space != cells.begin() && space > first_text) {
      word.assign(space, cells.end());
      cells.erase(space - 1, cells.end());
      while (!cells.empty() && cells.back().character == U' ') cells.pop_back();
    }
    line_end();
    for (Cell& c : word) {
      c.column = column_++;
      cells.push_back(c);
    }
  }

  Ruler ruler_;
  LineOut out_;
  PageLine line_;
  int column_ = 1;     // where the next character goes
  int last_stop_ = 0;  // a tab never goes to the same stop twice on a line
  std::optional<DecimalRun> decimal_;
  bool continuing_ = false;  // a wrapped line does not start with the space it broke at
};

// A fault shows as the replacement character, its place kept.
Cell cell_of(char32_t character, uint8_t style, int fault = -1) {
  Cell cell;
  cell.character = character;
  cell.style = style;
  cell.fault = fault;
  return cell;
}

// A header or footer as it was given, set anew on every page for its page number.
struct RegionText {
  std::vector<DifEvent> events;
  Ruler ruler;
  size_t lines = 0;
  bool cut = false;  // longer than kLongestRegion: the rest was dropped
};

void append_page_number(LineSetter& setter, int number, uint8_t style) {
  for (const char digit : std::to_string(number)) {
    Cell cell = cell_of(static_cast<char32_t>(digit), style);
    cell.page_number = true;
    setter.character(cell);
  }
}

// At most kMostRegionLines lines: the rest are dropped, and `cut` (when given) says so.
std::vector<PageLine> set_region(const RegionText& region, int page_number, bool* cut = nullptr) {
  std::vector<PageLine> lines;
  LineSetter setter(region.ruler, [&](PageLine&& line) {
    if (lines.size() < kMostRegionLines) {
      lines.push_back(std::move(line));
    } else if (cut != nullptr) {
      *cut = true;
    }
  });
  uint8_t style = 0;
  for (const DifEvent& e : region.events) {
    if (setter.apply(e)) continue;
    switch (e.kind) {
      case Kind::character:
        setter.character(cell_of(e.character, style));
        break;
      case Kind::fault:
        setter.character(cell_of(U'\uFFFD', style, e.value));
        break;
      case Kind::page_number:
        append_page_number(setter, page_number, style);
        break;
      case Kind::style:
        style = static_cast<uint8_t>(e.value);
        break;
      case Kind::tab:
      case Kind::decimal_tab:
        setter.tab(e.kind == Kind::decimal_tab);
        break;
      case Kind::line_end:
        setter.line_end();
        break;
      default:
        break;
    }
  }
  setter.finish();
  return lines;
}

// A header or footer longer than this many events keeps only its start.
constexpr size_t kLongestRegion = 8192;

// The problems a layout meets, in words.
constexpr std::string_view kRegionCut =
    "a header or footer too long to hold: its rest is not shown";
constexpr std::string_view kRegionTall =
    "a header or footer of more lines than a page can hold: the rest are not shown";
constexpr std::string_view kNeverCloses =
    "a header or footer that never closes: what follows it is shown as text";
constexpr std::string_view kReopened =
    "a header or footer opened while another is open: that one is taken as closed here";
constexpr std::string_view kClosedByOther =
    "a header or footer closed by the other's end: it is taken as closed here";
constexpr std::string_view kNoEnd =
    "the document ends without its end sequence (ESC \"[0$K\"): it may be cut off";
constexpr std::string_view kCrossedMargins =
    "a left margin past the right margin: each line holds one column";
constexpr std::string_view kLongPage = "a page length longer than a sheet can be";
constexpr std::string_view kWideLeft = "a left margin further right than a sheet can be";
constexpr std::string_view kWideRight = "a right margin further right than a sheet can be";
constexpr std::string_view kWideStop = "a tab stop further right than a sheet can be";

constexpr std::array<std::string_view, 2> kRegionNames{"header", "footer"};

std::string_view name_of(Region r) {
  return kRegionNames[static_cast<size_t>(r)];
}

// The parameters of a sequence "ESC [ parameters intermediates final" as written.
std::string_view parameters_of(std::string_view bytes) {
  if (bytes.size() < 3) return {};
  const size_t end = bytes.find_first_not_of("0123456789:;<=>?", 2);
  return bytes.substr(2, (end == std::string_view::npos ? bytes.size() : end) - 2);
}

}  // namespace

int width_of(const Page& page) {
  int width = std::min(kMostColumns, page.right_margin + page.left_margin - 1);
  for (const auto* part : {&page.header, &page.body, &page.footer}) {
    for (const PageLine& line : *part) width = std::max(width, line.end_column());
  }
  return width;
}

int lines_of(const Page& page) {
  return std::max(page.length,
                  static_cast<int>(page.header.size() + page.body.size() + page.footer.size()));
}

class PageLayout::Layout {
 public:
  Layout(PageOut out, LayoutOptions options)
      : out_(std::move(out)),
        options_(std::move(options)),
        body_(Ruler{}, [this](PageLine&& line) { add_body_line(std::move(line)); }) {}

  void event(const DifEvent& given) {
    const DifEvent& e = within_bounds(given);
    if (capturing_) return capture(e);
    if (body_.apply(e)) return check_margins(body_.ruler(), e);
    switch (e.kind) {
      case Kind::character:
        return body_.character(cell_of(e.character, style_));
      case Kind::fault:
        return body_.character(cell_of(U'\uFFFD', style_, fault(e)));
      case Kind::style:
        style_ = static_cast<uint8_t>(e.value);
        return;
      case Kind::tab:
      case Kind::decimal_tab:
        return body_.tab(e.kind == Kind::decimal_tab);
      case Kind::line_end:
        return body_.line_end();
      case Kind::frame:
        return frame(static_cast<Frame>(e.value));
      case Kind::region_open:
        return open_region(e);
      case Kind::page_length:
        page_length_ = e.value;
        return;
      case Kind::unshown:
        note(unshown_, e.bytes, e.meaning, e.offset);
        return;
      default:  // a page number or a region's end outside a header or footer shows nothing
        return;
    }
  }

  void finish(uint64_t end) {
    if (capturing_) {
      unclosed_ = capture_offset_;
      problem(capture_offset_, kNeverCloses, capture_bytes_, opened_at(*capturing_));
      capturing_.reset();
    }
    if (!ended_) problem(end, kNoEnd, {}, {});
    std::vector<LineMark> marks = body_.finish();
    if (!page_ && given_ == 0) add_body_line({});
    if (page_) {
      // Marks after the last line stay with it instead of making a line of their own.
      std::vector<PageLine>& body = page_->body;
      for (LineMark& m : marks) m.column = body.back().end_column() + 1;
      body.back().marks.insert(body.back().marks.end(), marks.begin(), marks.end());
      close_page();
    }
  }

  const std::vector<Note>& unshown() const { return unshown_; }
  const std::vector<Note>& faults() const { return faults_; }
  const std::vector<Note>& problems() const { return problems_; }
  const DocumentMeasure& measure() const { return measure_; }
  std::optional<uint64_t> unclosed_region() const { return unclosed_; }

 private:
  // The event itself, or a copy of it with a value no sheet can hold brought within bounds.
  const DifEvent& within_bounds(const DifEvent& e) {
    const auto bound = [&](int most, std::string_view what, std::string_view unit) {
      if (e.value <= most) return false;
      problem(e.offset, what, e.bytes,
              std::string(parameters_of(e.bytes)) + " asked for; " + std::to_string(most) +
                  std::string(unit) + " used");
      bounded_ = e;
      bounded_.value = most;
      return true;
    };
    switch (e.kind) {
      case Kind::page_length:
        return bound(kMostLines, kLongPage, " lines") ? bounded_ : e;
      case Kind::left_margin:
        return bound(kMostColumns, kWideLeft, "") ? bounded_ : e;
      case Kind::right_margin:
        return bound(kMostColumns, kWideRight, "") ? bounded_ : e;
      case Kind::normal_stops:
      case Kind::decimal_stops:
        return bounded_stops(e);
      default:
        return e;
    }
  }

  const DifEvent& bounded_stops(const DifEvent& e) {
    const auto past = std::find_if(e.columns.begin(), e.columns.end(),
                                   [](int column) { return column > kMostColumns; });
    if (past == e.columns.end()) return e;
    problem(e.offset, kWideStop, e.bytes,
            "column " + std::to_string(*past) + " asked for; " + std::to_string(kMostColumns) +
                " used");
    bounded_ = e;
    for (int& column : bounded_.columns) column = std::min(column, kMostColumns);
    return bounded_;
  }

  void check_margins(const Ruler& ruler, const DifEvent& e) {
    if (e.kind != Kind::left_margin && e.kind != Kind::right_margin) return;
    if (ruler.left <= ruler.right) return;
    problem(e.offset, kCrossedMargins, e.bytes,
            "left margin " + std::to_string(ruler.left) + ", right margin " +
                std::to_string(ruler.right));
  }

  void frame(Frame f) {
    ended_ = f == Frame::document_end;
    if (f == Frame::text_start && body_.has_cells()) body_.line_end();
    body_.mark(f);
  }

  std::string opened_at(Region r) const {
    return "the " + std::string(name_of(r)) + " opened at byte " + std::to_string(capture_offset_);
  }

  // A header or footer that never closes, as an earlier reading found, is body text.
  void open_region(const DifEvent& e) {
    const auto r = static_cast<Region>(e.value);
    if (options_.unclosed_region == e.offset) {
      capture_offset_ = e.offset;
      problem(e.offset, kNeverCloses, e.bytes, opened_at(r));
      return;
    }
    capturing_ = r;
    capture_offset_ = e.offset;
    capture_bytes_ = e.bytes;
    captured_ = RegionText{};
    captured_.ruler = body_.ruler();
    capture_ruler_ = captured_.ruler;
  }

  // A header's or footer's events are kept until it closes.  Opening another closes it first;
  // so does the other's end.
  void capture(const DifEvent& e) {
    if (e.kind == Kind::region_open) {
      problem(e.offset, kReopened, e.bytes, opened_at(*capturing_));
      close_region();
      return open_region(e);
    }
    if (e.kind == Kind::region_close) {
      if (static_cast<Region>(e.value) != *capturing_) {
        problem(e.offset, kClosedByOther, e.bytes, opened_at(*capturing_));
      }
      return close_region();
    }
    if (e.kind == Kind::unshown) note(unshown_, e.bytes, e.meaning, e.offset);
    if (e.kind == Kind::frame) ended_ = static_cast<Frame>(e.value) == Frame::document_end;
    if (capture_ruler_.apply(e)) check_margins(capture_ruler_, e);
    const int fault_note = e.kind == Kind::fault ? fault(e) : -1;
    if (captured_.events.size() >= kLongestRegion) {
      if (!captured_.cut) problem(e.offset, kRegionCut, {}, opened_at(*capturing_));
      captured_.cut = true;
      return;
    }
    captured_.events.push_back(e);
    if (e.kind == Kind::fault) captured_.events.back().value = fault_note;
  }

  void close_region() {
    bool cut = false;
    captured_.lines = set_region(captured_, page_number(), &cut).size();
    if (cut) {
      problem(capture_offset_, kRegionTall, capture_bytes_,
              "its first " + std::to_string(kMostRegionLines) + " lines used");
    }
    (*capturing_ == Region::header ? header_ : footer_) = std::move(captured_);
    capturing_.reset();
  }

  // A place that cannot be read: noted for the page, told as a problem.  The note's index.
  int fault(const DifEvent& e) {
    if (options_.problems) {
      options_.problems(Problem{e.offset, e.meaning, e.bytes, {}, true});
    }
    return note(faults_, e.bytes, e.meaning, e.offset);
  }

  void problem(uint64_t offset, std::string_view what, std::string_view bytes, std::string detail) {
    const int at = note(problems_, bytes, what, offset);
    Note& n = problems_[static_cast<size_t>(at)];
    if (n.count == 1 && n.meaning == what) n.detail = detail;
    if (options_.problems) {
      options_.problems(Problem{offset, what, std::string(bytes), std::move(detail), false});
    }
  }

  // The index of the note for these bytes; the last note counts all kinds past the limit.
  int note(std::vector<Note>& notes, std::string_view bytes, std::string_view meaning,
           uint64_t offset) {
    const auto same = std::find_if(notes.begin(), notes.end(), [&](const Note& n) {
      return n.bytes == bytes && n.meaning == meaning;
    });
    if (same != notes.end()) {
      ++same->count;
      return static_cast<int>(same - notes.begin());
    }
    if (notes.size() == kMostNotes) {
      notes.push_back(Note{{}, kFurtherNotes, 0, page_number(), offset, {}});
    }
    if (notes.size() > kMostNotes) {
      ++notes.back().count;
      return static_cast<int>(notes.size() - 1);
    }
    notes.push_back(Note{std::string(bytes), meaning, 1, page_number(), offset, {}});
    return static_cast<int>(notes.size() - 1);
  }

  // The page the line in progress will stand on.
  int page_number() const {
    if (!page_) return given_ + 1;
    return page_->body.size() < body_lines_per_page() ? page_->number : page_->number + 1;
  }

  size_t body_lines_per_page() const {
    const int lines = page_length_ - static_cast<int>(header_.lines + footer_.lines);
    return static_cast<size_t>(std::max(1, lines));
  }

  void add_body_line(PageLine&& line) {
    if (page_ && page_->body.size() >= body_lines_per_page()) close_page();
    if (!page_) {
      const int number = page_number();
      page_ = Page{};
      page_->number = number;
      page_->left_margin = body_.ruler().left;
      page_->right_margin = body_.ruler().right_edge();
    }
    page_->body.push_back(std::move(line));
  }

  void close_page() {
    page_->length = page_length_;
    page_->header = set_region(header_, page_->number);
    page_->footer = set_region(footer_, page_->number);
    measure_.width = std::max(given_ == 0 ? 1 : measure_.width, width_of(*page_));
    measure_.longest = std::max(given_ == 0 ? 1 : measure_.longest, lines_of(*page_));
    measure_.pages = ++given_;
    out_(*page_);
    page_.reset();
  }

  PageOut out_;
  LayoutOptions options_;
  LineSetter body_;
  std::optional<Page> page_;  // the page being filled
  int given_ = 0;             // pages handed out
  DocumentMeasure measure_;
  std::vector<Note> unshown_, faults_, problems_;
  int page_length_ = kDefaultPageLength;
  uint8_t style_ = 0;
  bool ended_ = false;  // the last frame was the document's end
  RegionText header_, footer_;
  std::optional<Region> capturing_;
  uint64_t capture_offset_ = 0;  // of the opening of the header or footer being captured
  std::string capture_bytes_;    // its bytes
  RegionText captured_;
  Ruler capture_ruler_;  // the margins as the captured events set them
  std::optional<uint64_t> unclosed_;
  DifEvent bounded_;  // an event brought within bounds
};

PageLayout::PageLayout(PageOut out, LayoutOptions options)
    : layout_(std::make_unique<Layout>(std::move(out), std::move(options))) {}
PageLayout::~PageLayout() = default;
void PageLayout::event(const DifEvent& e) {
  layout_->event(e);
}
void PageLayout::finish(uint64_t end) {
  layout_->finish(end);
}
const std::vector<Note>& PageLayout::unshown() const {
  return layout_->unshown();
}
const std::vector<Note>& PageLayout::faults() const {
  return layout_->faults();
}
const std::vector<Note>& PageLayout::problems() const {
  return layout_->problems();
}
const DocumentMeasure& PageLayout::measure() const {
  return layout_->measure();
}
std::optional<uint64_t> PageLayout::unclosed_region() const {
  return layout_->unclosed_region();
}

PagedDocument::PagedDocument(PageLayout::PageOut out, LayoutOptions options)
    : layout_(std::move(out), std::move(options)),
      reader_([this](const DifEvent& e) { layout_.event(e); }) {}

void PagedDocument::finish() {
  reader_.finish();
  layout_.finish(reader_.length());
}

PageModel lay_out_pages(std::span<const DifEvent> events, uint64_t end) {
  LayoutOptions options;
  for (int reading = 0; reading < 2; ++reading) {
    PageModel model;
    PageLayout layout([&](const Page& page) { model.pages.push_back(page); }, options);
    for (const DifEvent& e : events) layout.event(e);
    layout.finish(end);
    if (reading == 0 && layout.unclosed_region()) {
      options.unclosed_region = layout.unclosed_region();
      continue;
    }
    model.measure = layout.measure();
    model.unshown = layout.unshown();
    model.faults = layout.faults();
    model.problems = layout.problems();
    return model;
  }
  return {};
}

PageModel lay_out_pages(std::string_view dif) {
  return lay_out_pages(read_dif(dif), dif.size());
}

}  // namespace jqr::cli
