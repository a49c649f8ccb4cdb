// The pages of a Navy DIF document as they would print: lines of characters at their columns,
// within the margins, page by page at the page length, with each page's header and footer and
// its page number filled in.  Pages are handed out one at a time as they fill, so a document
// of any length is laid out in the memory of one page.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "view/dif_reader.h"

namespace jqr::cli {

struct Cell {
  int column = 1;  // from 1, at the paper's left edge
  char32_t character = U' ';
  uint8_t style = 0;  // StyleBit
  int fault = -1;     // index into PageModel::faults for a place that could not be read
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

// A sequence or fault of the document, with how often and from which page on it turns up.
struct Note {
  std::string bytes;
  std::string_view meaning;
  int count = 0;
  int first_page = 1;
};

// The notes of one kind, each sequence or fault once.  Past kMostNotes different ones the rest
// are counted together in one last note with no bytes, so the list stays small whatever the
// document holds.
inline constexpr size_t kMostNotes = 200;
inline constexpr std::string_view kFurtherNotes = "further kinds, not listed one by one";

// What the writers need to know of the whole document before its first page: every sheet is
// as wide as the widest page.
struct DocumentMeasure {
  int pages = 1;
  int width = 1;    // columns: the margins, or the widest line
  int longest = 1;  // lines of the longest page
};

// The columns a page needs: its margins, the left one mirrored on the right, or its widest line.
int width_of(const Page& page);
// The lines a page stands on: its length, or more when its header and footer leave no room.
int lines_of(const Page& page);

// Values in force before the document sets its own.
inline constexpr int kDefaultPageLength = 55;
inline constexpr int kDefaultLeftMargin = 1;
inline constexpr int kDefaultRightMargin = 70;

// Lays out events as they come and hands out each page once it is full.  A fault's cell points
// into faults(), which only grows.
class PageLayout {
 public:
  using PageOut = std::function<void(const Page&)>;
  explicit PageLayout(PageOut out);
  ~PageLayout();
  PageLayout(const PageLayout&) = delete;
  PageLayout& operator=(const PageLayout&) = delete;

  void event(const DifEvent& e);
  // The last page; an empty document is one empty page.
  void finish();

  const std::vector<Note>& unshown() const;
  const std::vector<Note>& faults() const;
  // Of the pages handed out so far.
  const DocumentMeasure& measure() const;

 private:
  class Layout;
  std::unique_ptr<Layout> layout_;
};

// Reads a Navy DIF document piece by piece and lays it out: the reader and the layout in one.
class PagedDocument {
 public:
  explicit PagedDocument(PageLayout::PageOut out);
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
};
PageModel lay_out_pages(std::span<const DifEvent> events);

}  // namespace jqr::cli
