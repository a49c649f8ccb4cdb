// Measures a document in a first reading and writes its pages in a second, each page handed to
// the writer of the kind asked for as soon as the layout has filled it.
#include "view/pages.h"

#include <cerrno>
#include <memory>

#include "view/problem_text.h"

namespace jqr::cli {
namespace {

// One writer behind one face, so that the reading is written once for both kinds.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void page(Page& page, const PageLayout& layout) = 0;
  virtual std::string end(const PageLayout& layout) = 0;
};

class HtmlOut : public Writer {
 public:
  HtmlOut(ByteSink& out, const PageRequest& r, const DocumentMeasure& measure)
      : options_{.title = r.title, .marks = r.marks, .paper = r.paper},
        writer_(out, options_, measure) {
    writer_.begin();
  }
  void page(Page& page, const PageLayout& layout) override { writer_.page(page, layout.faults()); }
  std::string end(const PageLayout& layout) override {
    writer_.end(layout.faults(), layout.unshown(), layout.problems());
    return {};
  }

 private:
  HtmlOptions options_;
  HtmlWriter writer_;
};

class PdfOut : public Writer {
 public:
  PdfOut(ByteSink& out, const PageRequest& r, const DocumentMeasure& measure)
      : writer_(out, *r.fonts, PdfOptions{.title = r.title, .creator = r.creator, .paper = r.paper},
                measure) {}
  void page(Page& page, const PageLayout&) override { writer_.page(page); }
  std::string end(const PageLayout&) override { return writer_.finish(); }

 private:
  PdfWriter writer_;
};

// What one reading read, to tell that the next read the same bytes: a file rewritten in place
// between the two would be drawn on sheets measured for other bytes.  FNV-1a, 64 bits.
class Digest {
 public:
  void add(std::string_view bytes) {
    for (const char c : bytes) value_ = (value_ ^ static_cast<unsigned char>(c)) * kPrime;
  }
  uint64_t value() const { return value_; }

 private:
  static constexpr uint64_t kPrime = 0x100000001b3;
  uint64_t value_ = 0xcbf29ce484222325;
};

// Reads every piece of `dif` into `document`; the errno of a failed read, or 0.
int read_into(InputStream& dif, PagedDocument& document, const std::function<bool()>& stop,
              Digest& digest) {
  std::string piece;
  while (!(stop && stop()) && dif.read(piece)) {
    digest.add(piece);
    document.feed(piece);
  }
  return dif.error();
}

// A first reading, keeping nothing: what every sheet shares.  The errno of a failed read, or 0.
// Every later reading reads the bytes the first one read, however the file grows meanwhile.
int measure(InputStream& dif, LayoutOptions& options, DocumentMeasure& measure, Digest& digest) {
  for (int reading = 0; reading < 2; ++reading) {
    if (reading == 0) {
      dif.restart();
    } else {
      dif.rewind();
    }
    PagedDocument measuring([](const Page&) {}, options);
    digest = Digest();
    if (const int error = read_into(dif, measuring, nullptr, digest); error != 0) return error;
    measuring.finish();
    measure = measuring.layout().measure();
    const auto unclosed = measuring.layout().unclosed_region();
    if (!unclosed) break;
    options.unclosed_region = unclosed;  // read again, its text as body text
  }
  return 0;
}

// Measures the document, then hands each page to the writer `begin` makes of the measure;
// `end` finishes the writing, its words when it failed.
PageResult read_twice(InputStream& dif, const std::function<bool()>& stop,
                      const std::function<Writer&(const DocumentMeasure&)>& begin,
                      const std::function<std::string(const PageLayout&)>& end) {
  PageResult result;
  if (!dif.regular()) {  // the caller copies a pipe into a file first
    result.read_error = ESPIPE;
    return result;
  }
  LayoutOptions options;
  DocumentMeasure sheets;
  Digest measured, drawn;
  if ((result.read_error = measure(dif, options, sheets, measured)) != 0) return result;
  dif.rewind();
  Writer& writer = begin(sheets);
  const PageLayout* layout = nullptr;
  PagedDocument document([&](Page& page) { writer.page(page, *layout); }, options);
  layout = &document.layout();
  if ((result.read_error = read_into(dif, document, stop, drawn)) != 0) return result;
  if (!(stop && stop()) && drawn.value() != measured.value()) {
    result.changed = true;
    return result;
  }
  document.finish();
  result.pdf_error = end(document.layout());
  for (const Note& note : document.layout().faults()) {
    if (result.faults == 0) result.first_fault = note.first_offset;
    result.faults += static_cast<size_t>(note.count);
  }
  result.problems = document.layout().problems();
  return result;
}

// A document's pages in a book: the book's writer, begun anew for each document.
class BookPart : public Writer {
 public:
  BookPart(PdfWriter& book, size_t& pages) : book_(book), pages_(pages) {}
  void page(Page& page, const PageLayout&) override {
    book_.page(page);
    ++pages_;
  }
  std::string end(const PageLayout&) override { return {}; }

 private:
  PdfWriter& book_;
  size_t& pages_;
};

}  // namespace

std::vector<std::string> problem_lines(const std::string& name, const PageResult& result,
                                       PageKind kind) {
  std::vector<std::string> lines;
  for (const Note& n : result.problems) {
    std::string line = name + ": " + problem_text(n.first_offset, n.meaning, n.bytes, n.detail);
    if (n.count > 1) line += " (" + std::to_string(n.count) + " times, the first here)";
    lines.push_back(std::move(line));
  }
  if (result.faults == 0) return lines;
  lines.push_back(name + " has " + std::to_string(result.faults) +
                  (result.faults == 1 ? " place" : " places") +
                  " that could not be read as Navy DIF, the first at byte " +
                  std::to_string(result.first_fault) + "; " +
                  (kind == PageKind::pdf ? "the PDF marks them with \xEF\xBF\xBD"
                                         : "the page marks and lists them"));
  return lines;
}

PageResult write_pages(InputStream& dif, ByteSink& out, const PageRequest& request) {
  std::unique_ptr<Writer> writer;
  return read_twice(
      dif, request.stop,
      [&](const DocumentMeasure& sheets) -> Writer& {
        if (request.kind == PageKind::pdf) {
          writer = std::make_unique<PdfOut>(out, request, sheets);
        } else {
          writer = std::make_unique<HtmlOut>(out, request, sheets);
        }
        return *writer;
      },
      [&](const PageLayout& layout) { return writer->end(layout); });
}

PdfBook::PdfBook(ByteSink& out, PdfFonts& fonts, const PdfOptions& options)
    : writer_(out, fonts, options) {}

PageResult PdfBook::add(InputStream& dif, const std::string& name,
                        const std::function<bool()>& stop) {
  BookPart part(writer_, pages_);
  return read_twice(
      dif, stop,
      [&](const DocumentMeasure& sheets) -> Writer& {
        writer_.document(sheets, name);
        return part;
      },
      [](const PageLayout&) { return std::string(); });
}

std::string PdfBook::finish() {
  return writer_.finish();
}

}  // namespace jqr::cli
