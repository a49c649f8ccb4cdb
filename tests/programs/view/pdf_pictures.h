// Reading back what poppler's tools say of a PDF: the fields of pdfinfo and the grey pictures
// of pdftoppm.
#pragma once

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

namespace jqr::test {

// The value of one "Name: value" line of pdfinfo.
std::string info_field(const std::string& info, const std::string& name) {
  const std::string lines = "\n" + info;
  const size_t at = lines.find("\n" + name + ":");
  if (at == std::string::npos) return {};
  const size_t start = lines.find_first_not_of(' ', at + name.size() + 2);
  return lines.substr(start, lines.find('\n', start) - start);
}

// A page in grey at 2 pixels to the point, as pdftoppm -gray -r 144 writes it (binary PGM).
struct Picture {
  int width = 0, height = 0;
  std::string pixels;

  static Picture read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    Picture p;
    std::string magic;
    int most = 0;
    in >> magic >> p.width >> p.height >> most;
    in.get();
    p.pixels.assign(std::istreambuf_iterator<char>(in), {});
    if (magic != "P5" || p.pixels.size() < static_cast<size_t>(p.width) * p.height) p = {};
    return p;
  }

  // The share of the pixel columns from x0 to x1 (points) with ink between y0 and y1.
  double inked(double x0, double x1, double y0, double y1) const {
    int columns = 0, inked = 0;
    for (int x = static_cast<int>(x0 * 2); x < static_cast<int>(x1 * 2); ++x, ++columns) {
      for (int y = static_cast<int>(y0 * 2); y <= static_cast<int>(y1 * 2); ++y) {
        if (static_cast<unsigned char>(pixels[static_cast<size_t>(y) * width + x]) < 128) {
          ++inked;
          break;
        }
      }
    }
    return columns == 0 ? 0 : double(inked) / columns;
  }

  // The box round every inked pixel, in points from the top left corner; empty without ink.
  struct Box {
    double left = 0, top = 0, right = 0, bottom = 0;
    bool empty = true;
  };
  Box ink() const {
    int x0 = width, y0 = height, x1 = -1, y1 = -1;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        if (static_cast<unsigned char>(pixels[static_cast<size_t>(y) * width + x]) >= 250) continue;
        x0 = std::min(x0, x);
        y0 = std::min(y0, y);
        x1 = std::max(x1, x);
        y1 = std::max(y1, y);
      }
    }
    if (x1 < 0) return {};
    return {x0 / 2.0, y0 / 2.0, (x1 + 1) / 2.0, (y1 + 1) / 2.0, false};
  }
};

}  // namespace jqr::test
