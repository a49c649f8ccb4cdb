// The papers by name, the system's through libpaper, and where a page stands on its sheet.
#include "view/paper.h"

#include <paper.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>

namespace jqr::cli {
namespace {

struct NamedPaper {
  std::string_view name;
  double width, height;  // points
};

constexpr std::array<NamedPaper, 3> kPapers{{
    {"a4", 595.276, 841.89},  // 210 by 297 mm
    {"letter", 612, 792},     // 8.5 by 11 inches
    {"legal", 612, 1008},     // 8.5 by 14 inches
}};

// libpaper keeps no state worth guarding, but is not said to be safe on many threads at once.
std::mutex libpaper;

std::optional<Paper> system_paper(std::string& problem) {
  const std::lock_guard one_at_a_time(libpaper);
  paperinit();
  char* name = systempapername();
  const struct paper* found = name != nullptr ? paperinfo(name) : nullptr;
  std::optional<Paper> paper;
  if (found != nullptr) {
    paper = Paper{papername(found), paperpswidth(found), paperpsheight(found)};
  } else {
    problem = name != nullptr ? "the system's paper '" + std::string(name) + "' is not known"
                              : "the system names no paper (PAPERSIZE, /etc/papersize)";
  }
  std::free(name);
  paperdone();
  return paper;
}

}  // namespace

std::optional<Paper> paper_named(std::string_view name, std::string& problem) {
  if (name == "document") return Paper{};
  if (name == "system") return system_paper(problem);
  for (const NamedPaper& p : kPapers) {
    if (p.name == name) return Paper{std::string(p.name), p.width, p.height};
  }
  problem = "no paper is called '" + std::string(name) + "'; name " + std::string(kPaperNames);
  return std::nullopt;
}

Placement place_pages(const Paper& paper, double width, double longest) {
  Placement p;
  if (paper.own()) {
    p.width = width + 2 * kSheetMargin;
    p.height = longest + 2 * kSheetMargin;
    return p;
  }
  // Raised accents above the first line and lowered descenders below the last stay inside the
  // margin too: the page reaches half a line further up and down.
  const double reach = longest + kPointsPerLine;
  p.width = paper.width;
  p.height = paper.height;
  const double room_across = paper.width - 2 * kSheetMargin;
  const double room_down = paper.height - 2 * kSheetMargin;
  p.scale = std::min({1.0, room_across / width, room_down / reach});
  p.left = (paper.width - width * p.scale) / 2;
  p.top = (paper.height - reach * p.scale) / 2 + kPointsPerLine / 2 * p.scale;
  return p;
}

double sheet_height(const Placement& placement, const Paper& paper, double height) {
  return paper.own() ? height + 2 * kSheetMargin : placement.height;
}

}  // namespace jqr::cli
