// Progress reporting through the host's callback, in steps of 2 percent.
#pragma once

#include <cstdint>

#include "state/conversion_state.h"

namespace jqr {

// Reports through a callback that takes no data of its own, as JQRT's does.
void set_plain_progress(ConversionState& s, JqrtProgress callback);

int16_t progress_begin(ConversionState& s, uint64_t step_size);
// Called by progress_advance when the count has reached the threshold.
int16_t progress_reach_threshold(ConversionState& s);

// Between two thresholds an addition and a comparison, inline on every reading path.  No bytes
// counted is no progress: a reader that found no room before the threshold must not report.
inline int16_t progress_advance(ConversionState& s, int16_t bytes) {
  if (bytes == 0) return 0;
  s.progress.count += bytes;
  if (s.progress.count < s.progress.threshold) return 0;
  return progress_reach_threshold(s);
}
// Bytes that can be counted before the next threshold is reached: advancing by at most that
// many calls no one and costs the same as advancing one byte at a time.
inline int64_t progress_room(const ConversionState& s) {
  return s.progress.threshold - s.progress.count - 1;
}
int16_t progress_finish(ConversionState& s);

// Size of an ordinary, not hidden file; 0 when the search finds none.
uint64_t file_size_of(const char* path);

}  // namespace jqr
