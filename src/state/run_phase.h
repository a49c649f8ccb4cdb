// Where a conversion stands, in one word that any thread may read or change: whether a run
// holds the state, whether a stop has reached it, and whether it has begun its last step.
// Keeping the three in one word lets a stop land only on a run that can still honour it.
#pragma once

#include <atomic>
#include <cstdint>

#include "state/conversion_state.h"

namespace jqr {

enum class RunPhase : int16_t {
  idle,            // no run holds the state
  running,         // a run holds it
  stop_requested,  // a run holds it and is to end at its next read
  finishing,       // a run holds it and has passed the point where a stop could reach it
};

namespace run_phase_detail {
inline std::atomic_ref<int16_t> phase_of(ConversionState& s) {
  return std::atomic_ref<int16_t>(s.entry.phase);
}
inline bool move(ConversionState& s, RunPhase from, RunPhase to, std::memory_order order) {
  auto expected = static_cast<int16_t>(from);
  return phase_of(s).compare_exchange_strong(expected, static_cast<int16_t>(to), order,
                                             std::memory_order_relaxed);
}
}  // namespace run_phase_detail

// Takes the idle state for a run: false when another run holds it.  Its acquire pairs with the
// release of end_run, so the new run sees everything the previous one left.
inline bool begin_run(ConversionState& s) {
  return run_phase_detail::move(s, RunPhase::idle, RunPhase::running, std::memory_order_acquire);
}

inline void end_run(ConversionState& s) {
  run_phase_detail::phase_of(s).store(static_cast<int16_t>(RunPhase::idle),
                                      std::memory_order_release);
}

// Asks the run holding `s` to stop; does nothing when no run holds it or when the run is past
// its last chance to stop.
inline void request_stop(ConversionState& s) {
  run_phase_detail::move(s, RunPhase::running, RunPhase::stop_requested, std::memory_order_relaxed);
}

inline bool stop_requested(ConversionState& s) {
  return run_phase_detail::phase_of(s).load(std::memory_order_relaxed) ==
         static_cast<int16_t>(RunPhase::stop_requested);
}

// The last point a stop can reach a run: true when the run goes on to finish, and from then
// on a stop does nothing; false when a stop came first.
inline bool begin_finishing(ConversionState& s) {
  return run_phase_detail::move(s, RunPhase::running, RunPhase::finishing,
                                std::memory_order_relaxed);
}

}  // namespace jqr
