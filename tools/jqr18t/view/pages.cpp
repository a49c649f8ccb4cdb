// Measures a document in a first reading and writes its pages in a second, each page handed to
// the writer of the kind asked for as soon as the layout has filled it.
#include "view/pages.h"

#include <memory>

namespace jqr::cli {
namespace {

// One writer behind one face, so that the reading is written once for both kinds.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void page(const Page& page, const PageLayout& layout) = 0;
  virtual std::string end(const PageLayout& layout) = 0;
};

class HtmlOut : public Writer {
 public:
  HtmlOut(ByteSink& out, const PageRequest& r, const DocumentMeasure& measure)
      : options_{.title = r.title, .marks = r.marks}, writer_(out, options_, measure) {
    writer_.begin();
  }
  void page(const Page& page, const PageLayout& layout) override {
    writer_.page(page, layout.faults());
  }
  std::string end(const PageLayout& layout) override {
    writer_.end(layout.faults(), layout.unshown());
    return {};
  }

 private:
  HtmlOptions options_;
  HtmlWriter writer_;
};

class PdfOut : public Writer {
 public:
  PdfOut(ByteSink& out, const PageRequest& r, const DocumentMeasure& measure)
      : writer_(out, *r.fonts, PdfOptions{.title = r.title, .creator = r.creator}, measure) {}
  void page(const Page& page, const PageLayout&) override { writer_.page(page); }
  std::string end(const PageLayout&) override { return writer_.finish(); }

 private:
  PdfWriter writer_;
};

// Reads every piece of `dif` into `document`; the errno of a failed read, or 0.
int read_into(InputStream& dif, PagedDocument& document, const std::function<bool()>& stop) {
  std::string piece;
  while (!(stop && stop()) && dif.read(piece)) document.feed(piece);
  return dif.error();
}

}  // namespace

PageResult write_pages(InputStream& dif, ByteSink& out, const PageRequest& request) {
  PageResult result;
  dif.restart();
  PagedDocument measuring([](const Page&) {});
  if ((result.read_error = read_into(dif, measuring, nullptr)) != 0) return result;
  measuring.finish();
  const DocumentMeasure measure = measuring.layout().measure();
  dif.rewind();
  std::unique_ptr<Writer> writer;
  if (request.kind == PageKind::pdf) {
    writer = std::make_unique<PdfOut>(out, request, measure);
  } else {
    writer = std::make_unique<HtmlOut>(out, request, measure);
  }
  const PageLayout* layout = nullptr;
  PagedDocument document([&](const Page& page) { writer->page(page, *layout); });
  layout = &document.layout();
  if ((result.read_error = read_into(dif, document, request.stop)) != 0) return result;
  document.finish();
  result.pdf_error = writer->end(document.layout());
  for (const Note& note : document.layout().faults()) {
    result.faults += static_cast<size_t>(note.count);
  }
  return result;
}

}  // namespace jqr::cli
