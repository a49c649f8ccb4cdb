// Stream set-up and tear-down for routine-level tests.
#include "support/streams.h"

#include <cstring>

#include "input/reader.h"
#include "output/writer.h"
#include "platform/files.h"
#include "platform/heap.h"
#include "state/open_file.h"

namespace jqr::test {

Streams::Streams(ConversionState& s, const Sandbox& box, const std::string& input,
                 int16_t buffer_size)
    : s_(s), box_(box) {
  // This is the one name temp_files() leaves out, so the input never counts as a leftover spill
  // file.
  box.write("JQR99INT.TMP", input);
  const std::string in_path = box.path("JQR99INT.TMP");
  const std::string out_path = box.path("OUT.DIF");
  std::strcpy(s.options.intermediate_path, in_path.c_str());
  reset_run_state(s);
  work_ = static_cast<uint8_t*>(platform::local_alloc(s.heap, kWorkBufferBytes));
  output_ = open_file(s, out_path.c_str(), 2);
  input_ = open_file(s, in_path.c_str(), 1);
  // The streams are opened only once the block and both handles exist; if anything fails, finish()
  // skips the flush but still releases what was obtained.
  ready_ = work_ != nullptr && output_ != kNoFile && input_ != kNoFile &&
           open_streams(s, input_, output_, buffer_size) == 0;
}

Streams::~Streams() {
  finish();
}

std::string Streams::finish() {
  // The destructor calls this again after a test's own call, which then gets the stored bytes and
  // releases nothing twice.
  if (finished_) return result_;
  finished_ = true;
  // Flushing comes before the handles close, and the result is read only after that.
  if (ready_) finish_output(s_);
  if (input_ != kNoFile) platform::file_close(s_.files, input_);
  if (output_ != kNoFile) platform::file_close(s_.files, output_);
  platform::local_free(s_.heap, work_);
  result_ = box_.read("OUT.DIF");
  return result_;
}

}  // namespace jqr::test
