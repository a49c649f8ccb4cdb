// The pages of a Navy DIF document as they would print: lines of characters at their columns,
// within the margins, page by page at the page length, with each page's header and footer and
// its page number filled in.
#pragma once

#include <cstdint>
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

struct PageModel {
  std::vector<Page> pages;  // at least one
  int width = 1;            // columns of every page: the margins, or the widest line
  std::vector<Note> unshown;
  std::vector<Note> faults;
};

// Values in force before the document sets its own.
inline constexpr int kDefaultPageLength = 55;
inline constexpr int kDefaultLeftMargin = 1;
inline constexpr int kDefaultRightMargin = 70;

PageModel lay_out_pages(std::span<const DifEvent> events);

}  // namespace jqr::cli
