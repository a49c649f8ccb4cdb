// The pages of a Navy DIF file written out as a web page or a PDF, as they are laid out: one
// page model, one writer for each kind.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/byte_sink.h"
#include "common/input_stream.h"
#include "view/html_page.h"
#include "view/pdf_page.h"

namespace jqr::cli {

enum class PageKind : uint8_t { html, pdf };

struct PageRequest {
  PageKind kind = PageKind::html;
  std::string title;           // the document's name
  bool marks = false;          // a web page's marks
  std::string creator;         // a PDF's maker
  PdfFonts* fonts = nullptr;   // a PDF's faces, loaded already
  std::function<bool()> stop;  // true once the output has failed: reading ends early
  Paper paper;                 // the sheets
};

struct PageResult {
  int read_error = 0;          // errno of a failed read, EINTR when the user cancelled
  std::string pdf_error;       // cairo's words when the PDF could not be finished
  size_t faults = 0;           // places that could not be read as Navy DIF
  uint64_t first_fault = 0;    // where the first of them stands
  std::vector<Note> problems;  // each kind of the document's other problems, once
  // The file was rewritten between the two readings: what was written is not the document.
  bool changed = false;
  bool ok() const { return read_error == 0 && pdf_error.empty() && !changed; }
};

// The result's problems in words, one line each as show and batch tell them, each after the
// document's `name` as a message shows it: the problems first, then the places that could not
// be read, counted, with how the view shows them.
std::vector<std::string> problem_lines(const std::string& name, const PageResult& result,
                                       PageKind kind);

// Reads the document twice: once to measure what every sheet shares (the width of the widest
// page, the number of pages), keeping nothing, and once more to write each page as it fills.
// A header or footer that never closes is found in the first reading, which is then made
// again with its text read as body text.
// `dif` must be a regular file; it is read from where it stood when it was opened, and the
// second reading reads no more than the first (a file that grows meanwhile is drawn as it was).
PageResult write_pages(InputStream& dif, ByteSink& out, const PageRequest& request);

// Many documents in one PDF, one after another: each read twice as write_pages() reads it, its
// pages after the last document's, its first page bookmarked under its name and every page
// labelled with the name and the page's number.  Pages are written as they fill, so the book
// costs the memory of one page however many documents it holds.
class PdfBook {
 public:
  PdfBook(ByteSink& out, PdfFonts& fonts, const PdfOptions& options);
  PageResult add(InputStream& dif, const std::string& name, const std::function<bool()>& stop);
  // Ends the PDF: empty when it is whole, cairo's words otherwise.
  std::string finish();
  // The pages drawn so far, of every document.
  size_t pages() const { return pages_; }

 private:
  PdfWriter writer_;
  size_t pages_ = 0;
};

}  // namespace jqr::cli
