// The pages of a Navy DIF document as they would print: lines of characters at their columns,
// within the margins, page by page at the page length, with each page's header and footer and
// its page number filled in.  Pages are handed out one at a time as they fill, so a document
// of any length is laid out in the memory of one page.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "view/dif_reader.h"

namespace jqr::cli {

// Twelve bytes: a page holds up to kMostLines times kMostColumns of them.
struct Cell {
  char32_t character = U' ';
  uint16_t column = 1;  // from 1, at the paper's left edge
  int16_t fault = -1;   // index into PageModel::faults for a place that could not be read
  uint8_t style = 0;    // StyleBit
  bool page_number = false;
};

// Where a text starts or ends, or the document does; drawn only on request.
struct LineMark {
  int column = 1;
  Frame frame = Frame::text_start;
};

struct PageLine {
  std::vector<Cell> cells;  // in ascending columns
  std::vector<LineMark> marks;
  int end_column() const { return cells.empty() ? 0 : cells.back().column; }
};

struct Page {
  int number = 1;
  int length = 0;  // lines, header and footer included
  int left_margin = 1;
  int right_margin = 1;
  std::vector<PageLine> header, body, footer;
};

// A sequence, fault or problem of the document, with how often and from which page and byte
// on it turns up.
struct Note {
  std::string bytes;
  std::string_view meaning;
  int count = 0;
  int first_page = 1;
  uint64_t first_offset = 0;  // counted from 0
  std::string detail;         // a problem's: what was made of it
};

// What keeps a document from reading as a sound one, met as it is laid out: a place that
// cannot be read, a header or footer that does not close as it should, a missing end, a layout
// value no sheet can hold.  The page is still drawn, as well as it can be.
struct Problem {
  uint64_t offset = 0;      // where it stands in the document, counted from 0
  std::string_view what;    // in words, for a person
  std::string bytes;        // the sequence concerned, as it stands; empty when there is none
  std::string detail;       // what was made of it, e.g. "1197 lines used"; may be empty
  bool unreadable = false;  // a place that cannot be read: its bytes are one of the faults
};
using ProblemOut = std::function<void(const Problem&)>;

// The largest sheet a PDF may have is 14 400 pt (200 inches) a side.  With the band the
// writers leave round a page, at 12 pt a line, that is 1197 lines.  A line is held to 999
// columns (a sheet 100 inches wide), so that a page filled to both bounds, some 1.2 million
// characters, is drawn in bounded memory (about 40 MB of cairo's and 14 MB of cells).  A
// longer page length, or a margin or tab stop further right, is bounded to them, and said as a
// problem.
inline constexpr int kMostLines = 1197;
inline constexpr int kMostColumns = 999;
// So that a header, a footer and a line of text always fit a page.
inline constexpr int kMostRegionLines = (kMostLines - 1) / 2;

// The notes of one kind, each sequence or fault once.  Past kMostNotes different ones the rest
// are counted together in one last note with no bytes, so the list stays small whatever the
// document holds.
inline constexpr size_t kMostNotes = 200;
inline constexpr std::string_view kFurtherNotes = "further kinds, not listed one by one";
static_assert(kMostColumns <= UINT16_MAX && kMostNotes < INT16_MAX, "a Cell holds them");
static_assert(sizeof(Cell) == 12);

// What the writers need to know of the whole document before its first page: every sheet is
// as wide as the widest page.
struct DocumentMeasure {
  int pages = 1;
  int width = 1;    // columns: the margins, or the widest line
  int longest = 1;  // lines of the longest page
};

// The columns a page needs: its margins, the left one mirrored on the right (up to
// kMostColumns), or its widest line.
int width_of(const Page& page);
// The lines a page stands on: its length, or more when its header and footer leave no room.
int lines_of(const Page& page);

// Values in force before the document sets its own.
inline constexpr int kDefaultPageLength = 55;
inline constexpr int kDefaultLeftMargin = 1;
inline constexpr int kDefaultRightMargin = 70;

struct LayoutOptions {
  ProblemOut problems;  // hears every problem as it is met
  // Where a header or footer that never closes was opened, known from an earlier reading:
  // what follows that opening is laid out as body text.
  std::optional<uint64_t> unclosed_region;
};

// Lays out events as they come and hands out each page once it is full.  A fault's cell points
// into faults(), which only grows.
class PageLayout {
 public:
  // The page is the writer's to take apart as it writes it.
  using PageOut = std::function<void(Page&)>;
  explicit PageLayout(PageOut out, LayoutOptions options = {});
  ~PageLayout();
  PageLayout(const PageLayout&) = delete;
  PageLayout& operator=(const PageLayout&) = delete;

  void event(const DifEvent& e);
  // The last page; an empty document is one empty page.  `end` is the document's length.
  void finish(uint64_t end);

  const std::vector<Note>& unshown() const;
  const std::vector<Note>& faults() const;
  // Each kind of problem but the unreadable places, which are the faults.
  const std::vector<Note>& problems() const;
  // Of the pages handed out so far.
  const DocumentMeasure& measure() const;
  // After finish(): where the header or footer that was still open at the end was opened.
  std::optional<uint64_t> unclosed_region() const;

 private:
  class Layout;
  std::unique_ptr<Layout> layout_;
};

// Reads a Navy DIF document piece by piece and lays it out: the reader and the layout in one.
class PagedDocument {
 public:
  explicit PagedDocument(PageLayout::PageOut out, LayoutOptions options = {});
  void feed(std::string_view bytes) { reader_.feed(bytes); }
  void finish();
  const PageLayout& layout() const { return layout_; }

 private:
  PageLayout layout_;
  DifReader reader_;
};

// A whole document's pages at once.
struct PageModel {
  std::vector<Page> pages;  // at least one
  DocumentMeasure measure;
  std::vector<Note> unshown;
  std::vector<Note> faults;
  std::vector<Note> problems;
};
// A header or footer that never closes is read again as body text, as the views read it.
PageModel lay_out_pages(std::span<const DifEvent> events, uint64_t end);
PageModel lay_out_pages(std::string_view dif);

}  // namespace jqr::cli
