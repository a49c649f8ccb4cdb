// Runs one conversion through the entry point's routine and collects what it left behind.
#include "host/entry.h"
#include "support/sandbox.h"

namespace jqr::test {

namespace {

// Both convert overloads put the intermediate bytes in the sandbox, run one conversion, and gather
// its code, the progress percentages and the files left behind into a RunResult. One callback
// receives its log as a data pointer; the other gets only the percentage, so it finds its log
// through this file-level pointer. Both callbacks read the shared cancel_call, which must be set
// before each run, so two runs cannot overlap.
std::vector<int16_t>* progress_log = nullptr;
int16_t cancel_call = -1;

int16_t record_progress(int16_t percent) {
  // The log size before the push is the number of this call, counted from 0. With cancel_call 2,
  // the third call logs its percentage and then returns -1; the default -1 matches no call.
  const auto call = static_cast<int16_t>(progress_log->size());
  progress_log->push_back(percent);
  return call == cancel_call ? -1 : 0;
}

int16_t record_progress_in(void* log, int16_t percent) {
  auto* seen = static_cast<std::vector<int16_t>*>(log);
  const auto call = static_cast<int16_t>(seen->size());
  seen->push_back(percent);
  return call == cancel_call ? -1 : 0;
}

void collect_files(const Sandbox& box, RunResult& result) {
  result.output_exists = box.exists("OUT.DIF");
  // A missing file and an empty one both leave output empty, so output_exists tells them apart.
  if (result.output_exists) result.output = box.read("OUT.DIF");
  result.intermediate_exists = box.exists("JQR99INT.TMP");
}

}  // namespace

RunResult convert(JqrtConversion* conversion, const Sandbox& box, const std::string& intermediate,
                  const RunOptions& options) {
  box.write("JQR99INT.TMP", intermediate);
  const std::string in = box.path("JQR99INT.TMP");
  const std::string out = box.path("OUT.DIF");
  RunResult result;
  cancel_call = options.cancel_at_call;
  JqrtRequest request{};
  request.intermediate_path = in.c_str();
  request.output_path = out.c_str();
  request.version_text = options.version.c_str();
  request.extra_options = options.extra_options.c_str();
  request.progress = record_progress_in;
  request.progress_data = &result.progress;
  result.code = jqrt_convert(conversion, &request);
  collect_files(box, result);
  return result;
}

RunResult convert(ConversionState& state, const Sandbox& box, const std::string& intermediate,
                  const RunOptions& options) {
  box.write("JQR99INT.TMP", intermediate);
  const std::string in = box.path("JQR99INT.TMP");
  const std::string out = box.path("OUT.DIF");
  RunResult result;
  progress_log = &result.progress;
  cancel_call = options.cancel_at_call;
  result.code = run_conversion(state, in.c_str(), out.c_str(), options.version.c_str(),
                               options.extra_options.c_str(), record_progress);
  // The log belongs to the local result, so the pointer must not outlive this run.
  progress_log = nullptr;
  collect_files(box, result);
  return result;
}

}  // namespace jqr::test
