// The progress callback and the progress bar.
#include "common/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "common/file_io.h"

namespace jqr::cli {
namespace {

// Draws a conversion's progress on one terminal line and hands the user's cancel back to the run.
// progress_callback() reads this sink, which set_progress_sink() must fill first; a null bar or a
// negative descriptor switches that half off. Each draw overwrites the last until finish() ends
// the line.
ProgressSink current_sink;

constexpr int kCancel = -1;
constexpr int kDefaultColumns = 80;

int terminal_columns(int fd) {
  winsize size{};
  // A width of 20 or less, including the 0 some terminals report, falls back to 80 columns.
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 20) return size.ws_col;
  return kDefaultColumns;
}

std::string bar_of(double fraction, int width) {
  // Adding 0.5 rounds to the nearest cell: 0.5 of 25 cells fills 13.
  const int filled = static_cast<int>(fraction * width + 0.5);
  std::string bar = "[";
  for (int i = 0; i < width; ++i) bar += i < filled ? '#' : '.';
  return bar + "]";
}

}  // namespace

std::string human_bytes(double bytes) {
  static constexpr const char* kUnits[] = {"B", "kB", "MB", "GB", "TB"};
  size_t unit = 0;
  // Stops at the last unit, so huge counts stay in TB; 1500000 becomes "1.5 MB".
  while (bytes >= 1000 && unit + 1 < std::size(kUnits)) {
    bytes /= 1000;
    ++unit;
  }
  char text[32];
  if (unit == 0) {
    std::snprintf(text, sizeof text, "%.0f %s", bytes, kUnits[unit]);
  } else {
    std::snprintf(text, sizeof text, "%.1f %s", bytes, kUnits[unit]);
  }
  return text;
}

ProgressBar::ProgressBar(int fd, std::string label, uint64_t total_bytes)
    : fd_(fd),
      label_(std::move(label)),
      total_(total_bytes),
      start_(std::chrono::steady_clock::now()) {}

void ProgressBar::show(double fraction, const std::string& note) {
  fraction = std::clamp(fraction, 0.0, 1.0);
  // Kept for finish(), which redraws a cancelled bar where it stood.
  shown_ = fraction;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  const double done = fraction * static_cast<double>(total_);
  char figures[96];
  std::snprintf(figures, sizeof figures, " %3d %%  %s of %s  %s/s",
                static_cast<int>(fraction * 100 + 0.5), human_bytes(done).c_str(),
                human_bytes(static_cast<double>(total_)).c_str(),
                human_bytes(seconds > 0 ? done / seconds : 0).c_str());
  const int columns = terminal_columns(fd_);
  std::string tail = figures + (note.empty() ? "" : "  " + note);
  std::string label = label_;
  // Leaves the last column free, so the line does not wrap, and one for the space after the label.
  // With 80 columns and a tail of 40, room is 38; a label of 10 gives a bar of 26, and 79 columns
  // in all.
  const int room = columns - 1 - static_cast<int>(tail.size()) - 1;
  int bar_width = std::min(30, room - static_cast<int>(label.size()) - 2);
  if (bar_width < 10) {
    bar_width = std::max(10, room / 3);
    const size_t label_room = static_cast<size_t>(std::max(0, room - bar_width - 3));
    if (label.size() > label_room) {
      // The label loses its start and keeps its end. With room 38 and a label of 30, the bar gets
      // 12 cells and the label 23: three dots and its last 20 characters.
      label = label_room > 3 ? "..." + label.substr(label.size() - (label_room - 3)) : "";
    }
  }
  // The carriage return goes back to the line's start, and the closing escape erases what a longer
  // earlier line left.
  std::string line = "\r" + label + " " + bar_of(fraction, bar_width) + tail + "\x1b[K";
  write_all(fd_, line);
  drawn_ = true;
}

void ProgressBar::show_copied(uint64_t bytes) {
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  const double done = static_cast<double>(bytes);
  const std::string note = interrupted() ? "  cancelled" : "";
  write_all(fd_, "\r" + label_ + "  copying the input: " + human_bytes(done) + " copied  " +
                     human_bytes(seconds > 0 ? done / seconds : 0) + "/s" + note + "\x1b[K");
  drawn_ = true;
}

void ProgressBar::finish() {
  // A run the user stopped ends where it was, and says so.
  if (drawn_ && interrupted()) show(shown_, "cancelled");
  if (drawn_) write_all(fd_, "\n");
  // A second finish() then writes nothing.
  drawn_ = false;
}

void set_progress_sink(const ProgressSink& sink) {
  current_sink = sink;
}

int16_t progress_callback(int16_t percent) {
  if (current_sink.bar != nullptr) {
    current_sink.bar->show(percent / 100.0, interrupted() ? "cancelled" : "");
  }
  // Once the user has cancelled, a supervisor that no longer reads must not hold the run up:
  // the exit status tells it the rest.
  if (current_sink.step_fd >= 0 && !interrupted()) {
    write_all(current_sink.step_fd, "P " + std::to_string(percent) + "\n");
  }
  // A cancel reaches the run only through this return value, so it waits for the next call.
  return interrupted() ? kCancel : 0;
}

}  // namespace jqr::cli
