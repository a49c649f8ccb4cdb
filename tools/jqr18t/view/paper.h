// The sheets the pages are printed on: by default the document's own page with a clear band
// round it, or a standard paper with the page centred on it.  The PDF and the web page's print
// rules place a page by the same numbers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace jqr::cli {

// The pitch of a page: ten columns and six lines to the inch, so that 66 lines make an 11-inch
// page and 85 columns an 8.5-inch one.
inline constexpr double kPointsPerColumn = 72.0 / 10;
inline constexpr double kPointsPerLine = 72.0 / 6;

// The band round a page on a sheet of its own size, and the least margin on a standard paper:
// a quarter inch, where every printer prints.
inline constexpr double kSheetMargin = 18;  // points

struct Paper {
  std::string name = "document";
  double width = 0;  // points; 0 for a sheet of the document's own page
  double height = 0;
  bool own() const { return width == 0; }
};

// "document", "a4", "letter", "legal", or "system" for what the system names (PAPERSIZE, then
// /etc/papersize, read by libpaper).  Nothing for another name, or when the system's paper is
// not known; `problem` then says why in words.
std::optional<Paper> paper_named(std::string_view name, std::string& problem);

// The names paper_named() takes, for a message.
inline constexpr std::string_view kPaperNames = "document, a4, letter, legal or system";

// Where the pages of a document stand on their sheets, in points.  Every page of a document is
// drawn at one scale from one top left corner: its lines stand where they stand on every page.
struct Placement {
  double left = kSheetMargin;  // of the page's top left corner
  double top = kSheetMargin;
  double scale = 1;   // below 1 only when the document's page does not fit the paper
  double width = 0;   // of every sheet
  double height = 0;  // of every sheet; on the document's own sheets, of its longest page's
};

// `width` and `longest`: the document's widest page and its longest, in points.
Placement place_pages(const Paper& paper, double width, double longest);

// The height of the sheet of a page of `height` points: on the document's own sheets each page
// has a sheet of its length.
double sheet_height(const Placement& placement, const Paper& paper, double height);

}  // namespace jqr::cli
