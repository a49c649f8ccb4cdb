// A Navy DIF document's pages as a PDF: one PDF page for every page of the page model, its
// text real and selectable in DejaVu Sans Mono and its bold, embedded.
#pragma once

#include <memory>
#include <string>

#include "common/byte_sink.h"
#include "view/page_model.h"
#include "view/paper.h"

namespace jqr::cli {

// The monospaced face and its bold, found through fontconfig and sized so that one character
// is one column wide.  Loaded once and used for any number of documents on one thread.
class PdfFonts {
 public:
  PdfFonts();
  ~PdfFonts();
  PdfFonts(const PdfFonts&) = delete;
  PdfFonts& operator=(const PdfFonts&) = delete;

  // Empty when both faces were found; otherwise what is missing, in words.
  const std::string& problem() const;

  class Faces;
  Faces& faces() { return *faces_; }

 private:
  std::unique_ptr<Faces> faces_;
};

// A sheet of the largest size a PDF may have holds a page of the most lines and columns.
inline constexpr double kLargestSheet = 14400;  // points
static_assert(kMostLines * kPointsPerLine + 2 * kSheetMargin <= kLargestSheet);
static_assert(kMostColumns * kPointsPerColumn + 2 * kSheetMargin <= kLargestSheet);

struct PdfOptions {
  std::string title;    // the document's name, any bytes, in the PDF's metadata
  std::string creator;  // the program that made it
  Paper paper;          // the sheets
};

// Draws each page as it comes; the PDF's bytes go to `out` as cairo writes them.
class PdfWriter {
 public:
  // One document.
  PdfWriter(ByteSink& out, PdfFonts& fonts, const PdfOptions& options,
            const DocumentMeasure& measure);
  // A book of documents, each begun with document().
  PdfWriter(ByteSink& out, PdfFonts& fonts, const PdfOptions& options);
  // The pages that follow are the document's: placed on their sheets by its measure, the first
  // bookmarked in the outline under `bookmark` (any bytes) and each labelled with that name and
  // its number.  No bookmark and no labels for an empty `bookmark`.
  void document(const DocumentMeasure& measure, const std::string& bookmark);
  ~PdfWriter();
  PdfWriter(const PdfWriter&) = delete;
  PdfWriter& operator=(const PdfWriter&) = delete;

  // Lets each line of the page go once cairo holds it, so that the page and its drawing are
  // never both held whole.
  void page(Page& page);
  // Ends the PDF.  Empty when it is whole; otherwise cairo's words for what went wrong.
  std::string finish();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace jqr::cli
