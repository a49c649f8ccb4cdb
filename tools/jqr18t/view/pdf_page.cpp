// Writes the page model as a PDF with cairo: each page a sheet of its length at six lines to
// the inch and of the document's width at ten columns to the inch.  Every cell's character is
// placed at its column as a glyph of the monospaced face, as a terminal places them, with the
// text it stands for attached, so the PDF's text can be selected and searched; a character the
// face lacks is left to pango, which finds it in another font through fontconfig.
#include "view/pdf_page.h"

#include <cairo-pdf.h>
#include <pango/pangocairo.h>

#include <array>
#include <cmath>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "common/display_name.h"
#include "view/charsets.h"

namespace jqr::cli {
namespace {

constexpr char kFamily[] = "DejaVu Sans Mono";
constexpr double kTrialSize = 12;      // points, to measure the face's advance by
constexpr double kShiftEm = 0.4;       // raised and lowered text, as the web page draws it
constexpr unsigned long kNoGlyph = 0;  // the face has no glyph for the character

// Held while faces are loaded or let go and while a PDF is begun.  Fontconfig, pango and
// harfbuzz fill caches shared by every thread when a face is first loaded, and cairo dates a new
// PDF through the C library's localtime, whose result is shared: one thread at a time.
std::mutex shared_caches;

// One weight of the face: pango's font, cairo's scaled font drawn with, and the glyphs looked
// up so far.
struct Face {
  PangoFontDescription* description = nullptr;
  PangoFont* font = nullptr;
  cairo_scaled_font_t* scaled = nullptr;  // owned by `font`
  std::unordered_map<char32_t, unsigned long> glyphs;

  unsigned long glyph_of(char32_t c) {
    const auto found = glyphs.find(c);
    if (found != glyphs.end()) return found->second;
    std::string text;
    append_utf8(c, text);
    cairo_glyph_t* list = nullptr;
    int count = 0;
    unsigned long glyph = kNoGlyph;
    if (cairo_scaled_font_text_to_glyphs(scaled, 0, 0, text.data(), static_cast<int>(text.size()),
                                         &list, &count, nullptr, nullptr,
                                         nullptr) == CAIRO_STATUS_SUCCESS &&
        count == 1) {
      glyph = list[0].index;
    }
    cairo_glyph_free(list);
    glyphs.emplace(c, glyph);
    return glyph;
  }

  void release() {
    if (font != nullptr) g_object_unref(font);
    if (description != nullptr) pango_font_description_free(description);
    font = nullptr;
    description = nullptr;
  }
};

}  // namespace

class PdfFonts::Faces {
 public:
  Faces() {
    const std::lock_guard one_at_a_time(shared_caches);
    map_ = pango_cairo_font_map_new();
    context_ = pango_font_map_create_context(map_);
    cairo_font_options_t* options = cairo_font_options_create();
    // Unhinted metrics: a glyph's advance is exactly one column at any size.
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    pango_cairo_context_set_font_options(context_, options);
    cairo_font_options_destroy(options);
    if (!load(regular, PANGO_WEIGHT_NORMAL, kTrialSize)) return;
    size_ = kTrialSize * kPointsPerColumn / advance_of(regular);
    regular.release();
    if (!load(regular, PANGO_WEIGHT_NORMAL, size_) || !load(bold, PANGO_WEIGHT_BOLD, size_)) return;
    PangoFontMetrics* metrics = pango_font_get_metrics(regular.font, nullptr);
    const auto points = [](int pango_units) { return pango_units / double(PANGO_SCALE); };
    ascent_ = points(pango_font_metrics_get_ascent(metrics));
    descent_ = points(pango_font_metrics_get_descent(metrics));
    underline_at_ = -points(pango_font_metrics_get_underline_position(metrics));
    underline_thickness_ = points(pango_font_metrics_get_underline_thickness(metrics));
    strike_at_ = -points(pango_font_metrics_get_strikethrough_position(metrics));
    strike_thickness_ = points(pango_font_metrics_get_strikethrough_thickness(metrics));
    pango_font_metrics_unref(metrics);
  }

  ~Faces() {
    const std::lock_guard one_at_a_time(shared_caches);
    regular.release();
    bold.release();
    g_object_unref(context_);
    g_object_unref(map_);
  }

  const std::string& problem() const { return problem_; }
  PangoContext* context() const { return context_; }
  double size() const { return size_; }
  // From the top of a line to the baseline: the face's height centred on the line.
  double baseline() const { return (kPointsPerLine - ascent_ - descent_) / 2 + ascent_; }
  double underline_at() const { return underline_at_; }  // below the baseline
  double underline_thickness() const { return underline_thickness_; }
  double strike_at() const { return strike_at_; }  // below the baseline (so negative)
  double strike_thickness() const { return strike_thickness_; }

  Face regular, bold;

 private:
  // The face of this weight at this size; false, with the problem told, when fontconfig has
  // only another family to offer.
  bool load(Face& face, PangoWeight weight, double size) {
    face.description = pango_font_description_new();
    pango_font_description_set_family(face.description, kFamily);
    pango_font_description_set_weight(face.description, weight);
    pango_font_description_set_absolute_size(face.description, size * PANGO_SCALE);
    face.font = pango_font_map_load_font(map_, context_, face.description);
    if (face.font == nullptr) return fail(face);
    PangoFontDescription* found = pango_font_describe(face.font);
    const char* family = pango_font_description_get_family(found);
    const bool right = family != nullptr && std::string_view(family) == kFamily &&
                       pango_font_description_get_weight(found) == weight;
    pango_font_description_free(found);
    if (!right) return fail(face);
    face.scaled = pango_cairo_font_get_scaled_font(PANGO_CAIRO_FONT(face.font));
    return face.scaled != nullptr || fail(face);
  }

  bool fail(Face& face) {
    const bool bold_face = pango_font_description_get_weight(face.description) == PANGO_WEIGHT_BOLD;
    problem_ = std::string("the font ") + kFamily + (bold_face ? " Bold" : "") +
               " is not installed (Debian's fonts-dejavu-core has it)";
    face.release();
    return false;
  }

  static double advance_of(Face& face) {
    cairo_glyph_t glyph{face.glyph_of(U'M'), 0, 0};
    cairo_text_extents_t extents;
    cairo_scaled_font_glyph_extents(face.scaled, &glyph, 1, &extents);
    return extents.x_advance > 0 ? extents.x_advance : kPointsPerColumn;
  }

  PangoFontMap* map_ = nullptr;
  PangoContext* context_ = nullptr;
  std::string problem_;
  double size_ = kTrialSize;
  double ascent_ = 0, descent_ = 0;
  double underline_at_ = 0, underline_thickness_ = 0, strike_at_ = 0, strike_thickness_ = 0;
};

PdfFonts::PdfFonts() : faces_(std::make_unique<Faces>()) {}
PdfFonts::~PdfFonts() = default;
const std::string& PdfFonts::problem() const {
  return faces_->problem();
}

namespace {

cairo_status_t write_to_sink(void* closure, const unsigned char* data, unsigned int length) {
  auto* sink = static_cast<ByteSink*>(closure);
  sink->append(std::string_view(reinterpret_cast<const char*>(data), length));
  sink->flush_if_full();
  return CAIRO_STATUS_SUCCESS;
}

double x_of(int column) {
  return (column - 1) * kPointsPerColumn;
}

// The glyphs of one face at one height, with the text they stand for.
struct GlyphSet {
  std::vector<cairo_glyph_t> glyphs;
  std::vector<cairo_text_cluster_t> clusters;
  std::string text;
  void clear() {
    glyphs.clear();
    clusters.clear();
    text.clear();
  }
};

// An underline or a strike-through: its ends and its top edge.
struct Rule {
  double left, right, top;
};

// Cells next to each other in one style: one run, under one rule.
bool same_run(const Cell& a, const Cell& b) {
  return b.column == a.column + 1 && b.style == a.style;
}

}  // namespace

class PdfWriter::Impl {
 public:
  Impl(ByteSink& out, PdfFonts& fonts, const PdfOptions& options)
      : out_(out), faces_(fonts.faces()), paper_(options.paper) {
    const std::lock_guard one_at_a_time(shared_caches);
    // Each page is given its size before it is drawn.
    surface_ = cairo_pdf_surface_create_for_stream(write_to_sink, &out_, kLargestSheet / 20,
                                                   kLargestSheet / 20);
    // cairo takes only UTF-8, and a file name may be any bytes.
    cairo_pdf_surface_set_metadata(surface_, CAIRO_PDF_METADATA_TITLE,
                                   display_name(options.title).c_str());
    cairo_pdf_surface_set_metadata(surface_, CAIRO_PDF_METADATA_CREATOR, options.creator.c_str());
    cr_ = cairo_create(surface_);
  }

  ~Impl() {
    if (cr_ != nullptr) cairo_destroy(cr_);
    if (surface_ != nullptr) cairo_surface_destroy(surface_);
  }

  void document(const DocumentMeasure& measure, const std::string& bookmark) {
    placement_ =
        place_pages(paper_, measure.width * kPointsPerColumn, measure.longest * kPointsPerLine);
    bookmark_ = display_name(bookmark);
    first_ = true;
  }

  void page(Page& page) {
    if (!bookmark_.empty()) mark_page(page.number);
    const int lines = lines_of(page);
    cairo_pdf_surface_set_size(surface_, placement_.width,
                               sheet_height(placement_, paper_, lines * kPointsPerLine));
    cairo_save(cr_);
    cairo_translate(cr_, placement_.left, placement_.top);
    cairo_scale(cr_, placement_.scale, placement_.scale);
    int row = 0;
    for (PageLine& line : page.header) draw_line(line, row++);
    for (PageLine& line : page.body) draw_line(line, row++);
    row = lines - static_cast<int>(page.footer.size());
    for (PageLine& line : page.footer) draw_line(line, row++);
    cairo_restore(cr_);
    cairo_show_page(cr_);
    ++pages_;
  }

  std::string finish() {
    cairo_destroy(cr_);
    cr_ = nullptr;
    cairo_surface_finish(surface_);
    const cairo_status_t status = cairo_surface_status(surface_);
    out_.flush();
    return status == CAIRO_STATUS_SUCCESS ? std::string() : cairo_status_to_string(status);
  }

 private:
  // A document's first page carries its bookmark, and every page a label of its name and
  // number, as a reader's viewer shows the page numbers of a book.
  void mark_page(int number) {
    if (first_) {
      const std::string link = "page=" + std::to_string(pages_ + 1);
      cairo_pdf_surface_add_outline(surface_, CAIRO_PDF_OUTLINE_ROOT, bookmark_.c_str(),
                                    link.c_str(), cairo_pdf_outline_flags_t{});
      first_ = false;
    }
    const std::string label = bookmark_ + " " + std::to_string(number);
    cairo_pdf_surface_set_page_label(surface_, label.c_str());
  }

  // A line's characters of one face at one height go to cairo in one call, however other
  // styles part them, and its rules of each kind in one stroke: a page costs cairo a few calls
  // a line, not
  // one for every change of style.
  void draw_line(PageLine& line, int row) {
    for (GlyphSet& set : sets_) set.clear();
    const std::vector<Cell>& cells = line.cells;
    for (size_t first = 0; first < cells.size();) {
      size_t end = first + 1;
      while (end < cells.size() && same_run(cells[end - 1], cells[end])) ++end;
      gather_run(cells.data() + first, end - first, row);
      first = end;
    }
    for (size_t i = 0; i < sets_.size(); ++i) {
      GlyphSet& set = sets_[i];
      if (set.glyphs.empty()) continue;
      cairo_set_scaled_font(cr_, (i & 1) != 0 ? faces_.bold.scaled : faces_.regular.scaled);
      cairo_show_text_glyphs(cr_, set.text.data(), static_cast<int>(set.text.size()),
                             set.glyphs.data(), static_cast<int>(set.glyphs.size()),
                             set.clusters.data(), static_cast<int>(set.clusters.size()),
                             cairo_text_cluster_flags_t{});
    }
    stroke(underlines_, faces_.underline_thickness());
    stroke(strikes_, faces_.strike_thickness());
    std::vector<Cell>().swap(line.cells);
  }

  // Puts a run's glyphs in their set and its rules with their kind.
  void gather_run(const Cell* cells, size_t count, int row) {
    const uint8_t style = cells[0].style;
    const bool bold = (style & kBold) != 0;
    Face& face = bold ? faces_.bold : faces_.regular;
    double baseline = row * kPointsPerLine + faces_.baseline();
    size_t level = 0;
    if (style & kRaised) {
      baseline -= kShiftEm * faces_.size();
      level = 1;
    } else if (style & kLowered) {
      baseline += kShiftEm * faces_.size();
      level = 2;
    }
    GlyphSet& set = sets_[level * 2 + (bold ? 1 : 0)];
    for (size_t i = 0; i < count; ++i) {
      const unsigned long glyph = face.glyph_of(cells[i].character);
      if (glyph == kNoGlyph) {
        draw_apart(face, cells[i], baseline);
        continue;
      }
      const size_t before = set.text.size();
      append_utf8(cells[i].character, set.text);
      set.glyphs.push_back({glyph, x_of(cells[i].column), baseline});
      set.clusters.push_back({static_cast<int>(set.text.size() - before), 1});
    }
    const double left = x_of(cells[0].column);
    const double right = x_of(cells[count - 1].column + 1);
    if (style & kUnderline) {
      underlines_.push_back({left, right, baseline + faces_.underline_at()});
    }
    if (style & kStrike) {
      strikes_.push_back({left, right, baseline + faces_.strike_at()});
    }
  }

  // A character the face lacks, laid out by pango, which falls back on another font.
  void draw_apart(Face& face, const Cell& cell, double baseline) {
    std::string text;
    append_utf8(cell.character, text);
    PangoLayout* layout = pango_layout_new(faces_.context());
    pango_layout_set_font_description(layout, face.description);
    pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
    const double above = pango_layout_get_baseline(layout) / double(PANGO_SCALE);
    cairo_move_to(cr_, x_of(cell.column), baseline - above);
    pango_cairo_show_layout(cr_, layout);
    g_object_unref(layout);
  }

  // A line's rules of one kind as one stroke, each rule a segment as thick as the face asks.
  void stroke(std::vector<Rule>& rules, double thickness) {
    if (rules.empty()) return;
    const double width = std::max(thickness, 0.5);
    for (const Rule& r : rules) {
      cairo_move_to(cr_, r.left, r.top + width / 2);
      cairo_line_to(cr_, r.right, r.top + width / 2);
    }
    cairo_set_line_width(cr_, width);
    cairo_set_line_cap(cr_, CAIRO_LINE_CAP_BUTT);
    cairo_stroke(cr_);
    rules.clear();
  }

  ByteSink& out_;
  PdfFonts::Faces& faces_;
  Paper paper_;
  Placement placement_;   // of the document being drawn
  std::string bookmark_;  // its name in the outline, or empty for none
  bool first_ = false;    // its first page is still to come
  int pages_ = 0;         // drawn so far, of every document
  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
  std::vector<Rule> underlines_, strikes_;  // of the line being drawn
  std::array<GlyphSet, 6> sets_;  // of the line being drawn, kept for the next: by level and face
};

PdfWriter::PdfWriter(ByteSink& out, PdfFonts& fonts, const PdfOptions& options,
                     const DocumentMeasure& measure)
    : impl_(std::make_unique<Impl>(out, fonts, options)) {
  impl_->document(measure, {});
}
PdfWriter::PdfWriter(ByteSink& out, PdfFonts& fonts, const PdfOptions& options)
    : impl_(std::make_unique<Impl>(out, fonts, options)) {}
void PdfWriter::document(const DocumentMeasure& measure, const std::string& bookmark) {
  impl_->document(measure, bookmark);
}
PdfWriter::~PdfWriter() = default;
void PdfWriter::page(Page& page) {
  impl_->page(page);
}
std::string PdfWriter::finish() {
  return impl_->finish();
}

}  // namespace jqr::cli
