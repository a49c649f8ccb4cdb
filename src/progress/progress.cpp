// Progress in steps of 2 percent: 0 at the start, at most 98 while reading, the rest at the end,
// so a run that completes always makes exactly 51 calls.
#include "progress/progress.h"

#include <atomic>

#include "platform/files.h"
#include "state/input_position.h"
#include "state/run_phase.h"

namespace jqr {
namespace {

constexpr int16_t kStep = 2;
constexpr int16_t kLastWhileReading = 98;
constexpr int16_t kComplete = 100;
constexpr uint64_t kThresholdsPerRun = 50;
constexpr int16_t kCancel = -1;

bool cancel_requested(ConversionState& s) {
  return std::atomic_ref<int16_t>(s.entry.cancel_requested).load(std::memory_order_relaxed) != 0;
}

// A stopped run reports nothing more: it is ending, whatever is still buffered.
void report(ConversionState& s, int16_t percentage) {
  publish_input_offset(s, input_consumed(s));
  if (stop_requested(s)) return;
  const bool declined = s.progress.callback != nullptr &&
                        s.progress.callback(s.progress.callback_data, percentage) == kCancel;
  if (declined || cancel_requested(s)) s.abort_flag = 1;
}

int16_t call_plain_progress(void* data, int16_t percentage) {
  return (*static_cast<JqrtProgress*>(data))(percentage);
}

}  // namespace

void set_plain_progress(ConversionState& s, JqrtProgress callback) {
  s.entry.plain_progress = callback;
  s.progress.callback = callback != nullptr ? call_plain_progress : nullptr;
  s.progress.callback_data = &s.entry.plain_progress;
}

int16_t progress_begin(ConversionState& s, uint64_t step_size) {
  s.progress.step_size = step_size;
  s.progress.count = 0;
  s.progress.sum = 0;
  s.progress.threshold = 0;
  s.progress.percentage = 0;
  report(s, 0);
  return 0;
}

int16_t progress_reach_threshold(ConversionState& s) {
  // The threshold comes from the exact product, not from a rounded 2 percent step.
  s.progress.sum += s.progress.step_size;
  s.progress.threshold = static_cast<int64_t>(s.progress.sum / kThresholdsPerRun);
  if (s.progress.percentage >= kLastWhileReading) {
    s.progress.count = 0;
    return 0;
  }
  s.progress.percentage = static_cast<int16_t>(s.progress.percentage + kStep);
  report(s, s.progress.percentage);
  return 0;
}

int16_t progress_finish(ConversionState& s) {
  while (s.progress.percentage < kComplete) {
    s.progress.percentage = static_cast<int16_t>(s.progress.percentage + kStep);
    report(s, s.progress.percentage);
  }
  return 0;
}

uint64_t file_size_of(const char* path) {
  uint64_t size = 0;
  return platform::find_first(path, &size) ? size : 0;
}

}  // namespace jqr
