// Reading PDFs back with the tools that read them (poppler's, Ghostscript, qpdf): running
// them, the fields of pdfinfo and the grey pictures of pdftoppm.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace jqr::test {

inline bool on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= dirs.size();) {
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    if (::access((dirs.substr(start, end - start) + "/" + name).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Runs a program found on the PATH with its standard output in `out_path`; its exit status.
inline int run_tool(const std::vector<std::string>& args, const std::string& out_path) {
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> owned = args;
  std::vector<char*> argv;
  for (std::string& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  if (spawned != 0) return 127;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The value of one "Name: value" line of pdfinfo.
inline std::string info_field(const std::string& info, const std::string& name) {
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

  // The edge nearest to any ink, in points, or -1 without ink.
  double clearance() const {
    const Box box = ink();
    if (box.empty) return -1;
    return std::min({box.left, box.top, width / 2.0 - box.right, height / 2.0 - box.bottom});
  }
};

}  // namespace jqr::test
