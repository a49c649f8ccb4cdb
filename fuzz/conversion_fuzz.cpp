// Whole conversions of arbitrary intermediate bytes.  The first input byte chooses how the run
// is set up (reporting mode, heap size, cancel, sharing); the rest is the intermediate file.
// Besides crashes and memory errors it checks what every run must leave: the frame of a
// completed document, 51 rising progress calls, an empty heap, no open file, no temporary file,
// and the files on disk that the result code promises.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "host/entry.h"
#include "platform/files.h"
#include "platform/heap.h"
#include "state/input_position.h"

namespace {

using jqr::fuzz::require;

// Indexed by bits 4 and 5 of the first input byte. check_outcome accepts result 8 only for sizes
// below kArenaBytes, so a run with the first entry must not end with it.
constexpr int32_t kHeapSizes[] = {jqr::platform::kArenaBytes, 30000, 16000, 9000};
constexpr char kDocumentStart[] = "\x1b[1$K";
constexpr char kDocumentEnd[] = "\x1b[0$K";
constexpr char kEarlierList[] = "an earlier run's list\r\n";

struct Setup {
  int mode;  // 0 silent, 1 list file, 2 inline marks, 3 list file that already has content
  int32_t heap_bytes;
  bool cancel;
  bool old_dos;
};

// Bits 0-1 give the mode, bit 2 cancel, bit 3 the old DOS version and bits 4-5 the heap. For
// example, 0x16 means mode 2, cancel on, old_dos off and a heap of 30000. Bits 6 and 7 have no
// effect.
Setup setup_from(uint8_t b) {
  return Setup{b & 3, kHeapSizes[(b >> 4) & 3], (b & 4) != 0, (b & 8) != 0};
}

// The callback receives only a percentage, so its state has to live outside it. The pointer must
// refer to a live vector for the whole run.
std::vector<int16_t>* progress_seen = nullptr;
bool cancel_run = false;

// Asks for the cancel once, at the third report (4 percent when reports rise by 2), and returns 0
// afterwards. Recording continues, because a cancelled run is still expected to make every report.
int16_t record_progress(int16_t percent) {
  progress_seen->push_back(percent);
  return cancel_run && progress_seen->size() == 3 ? -1 : 0;
}

std::string options_for(const Setup& setup, const std::string& list_path) {
  if (setup.mode == 2) return "/PC";
  if (setup.mode == 1 || setup.mode == 3) return "/PE=" + list_path;
  return "";
}

// The size is tested first; then entry i must equal 2 * i, so the last one, entry 50, is 100.
bool completed_progress(const std::vector<int16_t>& seen) {
  if (seen.size() != 51) return false;
  for (size_t i = 0; i < seen.size(); ++i) {
    if (seen[i] != static_cast<int16_t>(2 * i)) return false;
  }
  return true;
}

std::string describe(int16_t result, const Setup& setup) {
  return "result " + std::to_string(result) + " mode " + std::to_string(setup.mode) + " heap " +
         std::to_string(setup.heap_bytes) + (setup.cancel ? " cancel" : "");
}

void check_outcome(int16_t result, const Setup& setup, const std::vector<int16_t>& seen,
                   const std::string& in, const std::string& out, const std::string& list) {
  const std::string what = describe(result, setup);
  // An abort, 13, counts as completed too: it must show full progress and a deleted intermediate,
  // and differs only in its output.
  const bool completed = result == 0 || result == 12 || result == 13;
  require(completed || result == 2 || result == 5 ||
              (result == 8 && setup.heap_bytes < jqr::platform::kArenaBytes),
          "a result the input alone can cause", what);
  // This holds one way only: a run set to cancel may still end with another code, for instance by
  // failing before the third report.
  require(result != 13 || setup.cancel, "an abort only when the host cancelled", what);
  // Comparing two booleans with != demands that exactly one is true: the file is gone after 0, 12
  // or 13 and still there after 2, 5 or 8.
  require(jqr::fuzz::file_exists(in) != completed, "intermediate deleted exactly on completion",
          what);
  if (completed) require(completed_progress(seen), "51 rising progress calls", what);
  // The output must therefore exist after the failures 2, 5 and 8 as well, though its content is
  // checked only for 0 and 12.
  require(jqr::fuzz::file_exists(out) == (result != 13), "output removed exactly on 13", what);
  if (result == 0 || result == 12) {
    const std::string dif = jqr::fuzz::read_file(out);
    require(dif.starts_with(kDocumentStart) && dif.ends_with(kDocumentEnd),
            "a completed document is framed", what);
  }
  if (setup.mode == 3) {
    require(jqr::fuzz::read_file(list).starts_with(kEarlierList),
            "the exception list is appended to", what);
  }
  if (setup.mode == 0 || setup.mode == 2) {
    require(!jqr::fuzz::file_exists(list), "no exception list outside the list mode", what);
  }
}

// A run that read to the end consumed the whole file; one that ended with 5 names an ESC that
// GS does not follow.
void check_offset(int16_t result, const Setup& setup, uint64_t offset, const uint8_t* input,
                  size_t size) {
  const std::string what = describe(result, setup) + " offset " + std::to_string(offset);
  if (result == 0 || result == 12 || result == 13) {
    require(offset == size, "a completed run consumed the whole file", what);
  } else if (result == 5) {
    require(offset < size && input[offset] == 0x1B, "the offset of a malformed escape is an ESC",
            what);
    require(offset + 1 == size || input[offset + 1] != 0x1D, "and GS does not follow it", what);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Setup setup = setup_from(data[0]);
  const std::string in = jqr::fuzz::work_path("JQR99INT.TMP");
  const std::string out = jqr::fuzz::work_path("OUT.DIF");
  const std::string list = jqr::fuzz::work_path("EXCEPT.LST");
  jqr::fuzz::remove_file(out);
  jqr::fuzz::remove_file(list);
  if (setup.mode == 3) {
    jqr::fuzz::write_file(list, reinterpret_cast<const uint8_t*>(kEarlierList),
                          sizeof kEarlierList - 1);
  }
  jqr::fuzz::write_file(in, data + 1, size - 1);

  jqr::ConversionState& state = jqr::fuzz::loaded_state();
  require(jqr::platform::heap_set_capacity(state.heap, setup.heap_bytes),
          "the heap can be resized");
  jqr::platform::set_dos_version(setup.old_dos ? 0x0200 : 0x0500);
  std::vector<int16_t> seen;
  progress_seen = &seen;
  cancel_run = setup.cancel;
  const int16_t result = jqr::run_conversion(state, in.c_str(), out.c_str(), "",
                                             options_for(setup, list).c_str(), record_progress);
  progress_seen = nullptr;
  jqr::fuzz::require_no_leaks(state, describe(result, setup).c_str());
  check_outcome(result, setup, seen, in, out, list);
  check_offset(result, setup, jqr::published_input_offset(state), data + 1, size - 1);
  jqr::platform::heap_set_capacity(state.heap, jqr::platform::kArenaBytes);
  jqr::platform::set_dos_version(0x0500);
  return 0;
}
