// A Navy DIF document's pages as a PDF: one PDF page for every page of the page model, its
// text real and selectable in DejaVu Sans Mono and its bold, embedded.
#pragma once

#include <memory>
#include <string>

#include "common/byte_sink.h"
#include "view/page_model.h"

namespace jqr::cli {

// The pitch of the sheet: ten columns and six lines to the inch, so that 66 lines make an
// 11-inch page and 85 columns an 8.5-inch one.
inline constexpr double kPointsPerColumn = 72.0 / 10;
inline constexpr double kPointsPerLine = 72.0 / 6;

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

struct PdfOptions {
  std::string title;    // the document's name, any bytes, in the PDF's metadata
  std::string creator;  // the program that made it
};

// Draws each page as it comes; the PDF's bytes go to `out` as cairo writes them.
class PdfWriter {
 public:
  PdfWriter(ByteSink& out, PdfFonts& fonts, const PdfOptions& options,
            const DocumentMeasure& measure);
  ~PdfWriter();
  PdfWriter(const PdfWriter&) = delete;
  PdfWriter& operator=(const PdfWriter&) = delete;

  void page(const Page& page);
  // Ends the PDF.  Empty when it is whole; otherwise cairo's words for what went wrong.
  std::string finish();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace jqr::cli
