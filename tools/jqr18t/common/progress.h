// Progress on standard error: a bar on a terminal, machine-readable steps for a parent batch,
// and the Ctrl-C flag that the filter's progress callback turns into a cancel.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/interrupts.h"
#include "jqr18t.h"

namespace jqr::cli {

// Byte counts and rates as people read them: "812 B", "1.4 MB", "3.2 MB/s".
std::string human_bytes(double bytes);

// One line, redrawn in place: label, bar, percentage, bytes done of total, rate.
class ProgressBar {
 public:
  ProgressBar(int fd, std::string label, uint64_t total_bytes);
  void show(double fraction, const std::string& note = {});
  // For an input of unknown length being copied: the bytes so far and the rate.
  void show_copied(uint64_t bytes);
  // Ends the line (after Ctrl-C, with the bar where it stood and "cancelled"); nothing when
  // nothing was drawn.
  void finish();

 private:
  int fd_;
  std::string label_;
  uint64_t total_;
  std::chrono::steady_clock::time_point start_;
  bool drawn_ = false;
  double shown_ = 0;  // the fraction drawn last
};

// Where the filter's progress steps go during one conversion.
struct ProgressSink {
  ProgressBar* bar = nullptr;  // a terminal bar, or none
  int step_fd = -1;            // a parent's pipe: one line "P <percent>" per step, or none
};

// The callback handed to JQRT: reports to the sink set here and asks for a cancel after Ctrl-C.
void set_progress_sink(const ProgressSink& sink);
int16_t progress_callback(int16_t percent);

}  // namespace jqr::cli
