// The conversions now running, each in a slot of its own, and the interrupt that stops them.
#include "commands/stop_on_interrupt.h"

#include <atomic>

#include "common/interrupts.h"

namespace jqr::cli {
namespace {

constexpr size_t kRunning = 4096;
std::atomic<JqrtConversion*> running[kRunning];
static_assert(std::atomic<JqrtConversion*>::is_always_lock_free);

// Run by the signal handler: jqrt_stop only moves a run's phase with a lock-free exchange.
void stop_all() {
  for (std::atomic<JqrtConversion*>& slot : running) {
    if (JqrtConversion* conversion = slot.load()) jqrt_stop(conversion);
  }
}

}  // namespace

StopOnInterrupt::StopOnInterrupt(JqrtConversion* conversion) : slot_(kRunning) {
  also_on_interrupt(stop_all);
  for (size_t i = 0; i < kRunning; ++i) {
    JqrtConversion* empty = nullptr;
    if (running[i].compare_exchange_strong(empty, conversion)) {
      slot_ = i;
      break;
    }
  }
}

StopOnInterrupt::~StopOnInterrupt() {
  if (slot_ < kRunning) running[slot_].store(nullptr);
}

void stop_if_interrupted(JqrtConversion* conversion) {
  if (interrupted()) jqrt_stop(conversion);
}

int outcome_of_run(int code) {
  return interrupted() ? JQRT_ABORTED : code;
}

}  // namespace jqr::cli
