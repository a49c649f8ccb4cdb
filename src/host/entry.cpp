// The entry point's work on a state: the argument vector, the run and its aborted end; and
// JQRT, which runs it on the library's own static state.
#include "host/entry.h"

#include <atomic>
#include <cstring>

#include "host/driver.h"
#include "platform/files.h"
#include "platform/heap.h"
#include "progress/progress.h"
#include "state/result_codes.h"
#include "state/run_phase.h"

namespace jqr {
namespace {

constexpr int kVersionCharacters = 7;  // the version option keeps its cut
constexpr char kVersionOption[] = "/V";
constexpr char kIntermediateOption[] = "/T=";
constexpr char kNoOption[] = "/N";

ConversionState the_state;
bool heap_ready = false;

// A load-time step: the heap and the state, once, before any host can call.
const bool library_loaded = [] {
  init_conversion_state(the_state);
  heap_ready = platform::local_init(the_state.heap, platform::kInitialHeapBytes);
  return true;
}();

const char* or_empty(const char* text) {
  return text != nullptr ? text : "";
}

// Copies `text` whole into an area of `area_bytes`.  A text too long for it is not cut into a
// different, valid value: one character more than the area's content limit still goes in when
// `keep_one_over` is set (the option reader then refuses it), otherwise the area is left empty.
void copy_whole(char* area, size_t area_bytes, const char* prefix, const char* text,
                bool keep_one_over) {
  const size_t prefix_length = std::strlen(prefix);
  const size_t room = area_bytes - 1 - prefix_length;
  size_t length = std::strlen(text);
  std::memcpy(area, prefix, prefix_length);
  if (length > room) {
    length = keep_one_over ? room : 0;
  }
  std::memcpy(area + prefix_length, text, length);
  area[prefix_length + length] = '\0';
}

void build_version_option(EntryState& e, const char* version) {
  const char* text = version[0] != '\0' ? version : "0";
  size_t length = 0;
  while (length < kVersionCharacters && text[length] != '\0') ++length;
  std::memcpy(e.version_option, kVersionOption, 2);
  std::memcpy(e.version_option + 2, text, length);
  e.version_option[2 + length] = '\0';
}

int16_t build_vector(EntryState& e, const char* intermediate, const char* output,
                     const char* version, const char* extra) {
  copy_whole(e.output_path, sizeof e.output_path, "", output, false);
  build_version_option(e, version);
  // The intermediate area holds "/T=", a whole path and one character more.
  copy_whole(e.intermediate_option, sizeof e.intermediate_option, kIntermediateOption, intermediate,
             true);
  copy_whole(e.extra_options, sizeof e.extra_options, "", extra, true);
  e.empty[0] = '\0';
  std::memcpy(e.no_option, kNoOption, sizeof kNoOption);
  int16_t count = 0;
  e.vector[count++] = e.empty;
  e.vector[count++] = e.output_path;
  e.vector[count++] = e.version_option;
  e.vector[count++] = e.no_option;
  if (intermediate[0] != '\0') e.vector[count++] = e.intermediate_option;
  if (extra[0] != '\0') e.vector[count++] = e.extra_options;
  return count;
}

// A cancel turns a clean run into 13; a run that dropped input keeps its 12 and its complete
// document.  A latched hard error means the document is incomplete, so a completed run ends as
// 13 whether or not it also dropped input: 12 would present a damaged file as converted.
bool ends_aborted(const ConversionState& s, int16_t result) {
  const bool completed = result == kConverted || result == kConvertedWithWarnings;
  if (s.hard_error_flag == 1) return completed;
  return result == kConverted && s.abort_flag == 1;
}

// A cancel is consumed by the run that saw it, or by this check at the run's end for one that
// came after the last report: either way exactly one run answers it.
void take_late_cancel(ConversionState& s) {
  std::atomic_ref<int16_t> cancel(s.entry.cancel_requested);
  if (cancel.exchange(0, std::memory_order_relaxed) != 0) s.abort_flag = 1;
}

// Whether a stop reached the run.  From this point on a stop does nothing, so the answer holds
// for the rest of the call.
bool ends_stopped(ConversionState& s) {
  begin_finishing(s);
  return stop_requested(s);
}

// Through a link too: the path goes, and the file the run wrote, if another name keeps it,
// is left empty.
void remove_output(ConversionState& s) {
  platform::file_delete_written(s.entry.output_path, s.output_identity);
}

// A stopped run ends as 13 whatever it was heading for: it removes the Navy DIF file it
// created (an output it never opened is not its own to remove) and keeps its input.
int16_t end_stopped(ConversionState& s) {
  if (s.output_created == 1) remove_output(s);
  return kAborted;
}

int16_t run_taken_conversion(ConversionState& s, const ConversionCall& call) {
  if (call.plain_progress != nullptr) {
    set_plain_progress(s, call.plain_progress);
  } else {
    s.progress.callback = call.progress;
    s.progress.callback_data = call.progress_data;
  }
  s.keep_intermediate = call.keep_intermediate ? 1 : 0;
  // An empty name would list the output as nothing at all: it counts as none given.
  const char* listed = call.listed_output_path;
  s.listed_output_path = listed != nullptr && listed[0] != '\0' ? listed : nullptr;
  const char* intermediate = or_empty(call.intermediate_path);
  const char* extra = or_empty(call.extra_options);
  const int16_t argc = build_vector(s.entry, intermediate, or_empty(call.output_path),
                                    or_empty(call.version_text), extra);
  int16_t result = convert_document(s, argc, s.entry.vector);
  take_late_cancel(s);
  if (ends_stopped(s)) {
    result = end_stopped(s);
  } else if (ends_aborted(s, result)) {
    remove_output(s);
    result = kAborted;
  }
  s.listed_output_path = nullptr;
  return result;
}

}  // namespace

int16_t run_conversion(ConversionState& s, const ConversionCall& call) {
  // The state holds the running conversion; a call from its callback or from another thread
  // must not touch it.  Taking the flag is one atomic step, so only one caller can win it, and
  // its release publishes the finished run to whoever takes it next.
  if (!begin_run(s)) return kBusy;
  const int16_t result = run_taken_conversion(s, call);
  end_run(s);
  return result;
}

int16_t run_conversion(ConversionState& s, const char* intermediate_path, const char* output_path,
                       const char* version_text, const char* extra_options, JqrtProgress progress) {
  const ConversionCall call{.intermediate_path = intermediate_path,
                            .output_path = output_path,
                            .version_text = version_text,
                            .extra_options = extra_options,
                            .plain_progress = progress};
  return run_conversion(s, call);
}

ConversionState& library_state() {
  return the_state;
}

}  // namespace jqr

extern "C" __attribute__((visibility("default"))) int16_t JQRT(const char* intermediate_path,
                                                               const char* output_path,
                                                               const char* version_text,
                                                               const char* extra_options,
                                                               JqrtProgress progress) {
  if (!jqr::heap_ready) return jqr::kOutOfMemory;
  return jqr::run_conversion(jqr::library_state(), intermediate_path, output_path, version_text,
                             extra_options, progress);
}
