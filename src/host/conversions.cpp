// Conversion objects: a caller-owned state each, so that any number of conversions run at the
// same time on different threads.  The object is the state; nothing outside it is written
// while it converts.
#include <atomic>
#include <new>

#include "host/entry.h"
#include "platform/heap.h"
#include "state/conversion_state.h"
#include "state/input_position.h"
#include "state/result_codes.h"
#include "state/run_phase.h"

struct JqrtConversion {
  jqr::ConversionState state;
};

namespace {

jqr::ConversionCall call_of(const JqrtRequest& request) {
  return {.intermediate_path = request.intermediate_path,
          .output_path = request.output_path,
          .version_text = request.version_text,
          .extra_options = request.extra_options,
          .progress = request.progress,
          .progress_data = request.progress_data,
          .keep_intermediate = (request.flags & JQRT_KEEP_INTERMEDIATE) != 0,
          .listed_output_path = request.listed_output_path};
}

}  // namespace

namespace jqr {

ConversionState& state_of(JqrtConversion* conversion) {
  return conversion->state;
}

}  // namespace jqr

extern "C" {

JqrtConversion* jqrt_create(void) {
  void* memory = jqr::platform::object_memory_take(sizeof(JqrtConversion), alignof(JqrtConversion));
  if (memory == nullptr) return nullptr;
  auto* conversion = new (memory) JqrtConversion;
  jqr::init_conversion_state(conversion->state);
  jqr::platform::local_init(conversion->state.heap, jqr::platform::kInitialHeapBytes);
  return conversion;
}

int16_t jqrt_convert(JqrtConversion* conversion, const JqrtRequest* request) {
  if (conversion == nullptr || request == nullptr) return JQRT_BAD_REQUEST;
  return jqr::run_conversion(conversion->state, call_of(*request));
}

void jqrt_cancel(JqrtConversion* conversion) {
  if (conversion == nullptr) return;
  std::atomic_ref<int16_t>(conversion->state.entry.cancel_requested)
      .store(1, std::memory_order_relaxed);
}

void jqrt_stop(JqrtConversion* conversion) {
  if (conversion == nullptr) return;
  jqr::request_stop(conversion->state);
}

uint64_t jqrt_input_offset(const JqrtConversion* conversion) {
  if (conversion == nullptr) return 0;
  return jqr::published_input_offset(conversion->state);
}

void jqrt_free(JqrtConversion* conversion) {
  if (conversion == nullptr) return;
  // Taken as a run would take it: while a run holds the object (the call comes from its
  // callback or another thread) nothing is touched, and once taken no run can start on it.
  if (!jqr::begin_run(conversion->state)) return;
  jqr::platform::heap_release(conversion->state.heap);
  conversion->~JqrtConversion();
  jqr::platform::object_memory_give_back(conversion, alignof(JqrtConversion));
}

}  // extern "C"
