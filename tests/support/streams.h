// Real streams for routine-level tests: the intermediate bytes in a file of the sandbox, the
// Navy DIF output in another, the reader, writer and pushback store set up as a run has them,
// and a 500-byte work buffer from the library's heap.
#pragma once

#include <string>

#include "state/conversion_state.h"
#include "support/sandbox.h"

namespace jqr::test {

class Streams {
 public:
  // Puts `input` in the intermediate file (the spill files then go to the sandbox too), resets
  // the per-run state and opens the streams with the requested buffer size.
  Streams(ConversionState& s, const Sandbox& box, const std::string& input,
          int16_t buffer_size = 8192);
  ~Streams();
  Streams(const Streams&) = delete;
  Streams& operator=(const Streams&) = delete;

  bool ready() const { return ready_; }
  FileHandle input() const { return input_; }
  FileHandle output() const { return output_; }
  uint8_t* work() const { return work_; }

  // Flushes and releases the streams, closes both files and returns the Navy DIF bytes.
  std::string finish();

 private:
  ConversionState& s_;
  const Sandbox& box_;
  FileHandle input_ = kNoFile;
  FileHandle output_ = kNoFile;
  uint8_t* work_ = nullptr;
  bool ready_ = false;
  bool finished_ = false;
  std::string result_;
};

}  // namespace jqr::test
