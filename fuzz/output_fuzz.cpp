// The Navy DIF writer and the back-up under arbitrary sequences of writes, single puts and
// take-backs, with small buffers so that take-backs cross buffers and read written ones back
// from the file.  A string models the output: every take-back must return its last byte, the
// counts must follow it, and the finished file must hold exactly the model.
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz_support.h"
#include "input/reader.h"
#include "output/backup.h"
#include "output/writer.h"
#include "platform/files.h"
#include "platform/heap.h"
#include "state/open_file.h"

namespace {

using jqr::fuzz::require;

constexpr int16_t kBufferSizes[] = {8192, 16, 1, 2, 3, 64, 100, 2048};

struct Model {
  std::string bytes;
  int16_t counted = 0;  // bytes put less bytes taken back while counting, 16 bits wide
  bool counting = false;
};

// The count must not exceed the 600 bytes of the chunk; the callers pass at most 599, and 0 is
// allowed. The bytes go 1, 14, 27 and so on, and as 13 is odd a value repeats only after 256 puts,
// so a lost or misplaced byte shows.
void write_run(jqr::ConversionState& s, Model& m, int count, uint32_t& counter) {
  uint8_t chunk[600];
  for (int k = 0; k < count; ++k) chunk[k] = static_cast<uint8_t>(counter++ * 13 + 1);
  require(jqr::write_output_bytes(s, chunk, static_cast<int16_t>(count)) == count,
          "write_output_bytes stores every byte");
  m.bytes.append(reinterpret_cast<const char*>(chunk), static_cast<size_t>(count));
  // Wraps like a 16-bit counter: 32767 and one more byte give -32768.
  if (m.counting) m.counted = static_cast<int16_t>(m.counted + count);
}

// With nothing left, -1 is expected and the counts stay as they are. The counted total can fall
// below zero: when counting starts after 100 bytes, taking back three gives -3.
void take_back(jqr::ConversionState& s, Model& m, int count) {
  for (int k = 0; k < count; ++k) {
    int expected = -1;
    if (!m.bytes.empty()) {
      expected = static_cast<uint8_t>(m.bytes.back());
      m.bytes.pop_back();
      if (m.counting) --m.counted;
    }
    require(jqr::take_back_output_byte(s) == expected, "take_back returns the last byte put");
  }
}

// The low three bits choose the operation and the upper five an amount from 0 to 31. For example
// 0x54 has low bits 4 and amount 10, so it takes back ten bytes.
void run_operation(jqr::ConversionState& s, Model& m, jqr::fuzz::InputCursor& in, uint32_t& c) {
  const uint8_t op = in.byte();
  const int amount = op >> 3;
  switch (op & 7) {
    case 0:
    case 1:
      write_run(s, m, amount, c);
      break;
    case 2:
      write_run(s, m, in.word() % 600, c);
      break;
    case 3: {
      const auto byte = static_cast<uint8_t>(c++ * 13 + 1);
      jqr::put_output_byte(s, byte);
      m.bytes.push_back(static_cast<char>(byte));
      if (m.counting) ++m.counted;
      break;
    }
    case 4:
      take_back(s, m, amount);
      break;
    case 5:
      // Up to 4999 bytes, enough to run back over many small buffers or past the start of the
      // output.
      take_back(s, m, in.word() % 5000);
      break;
    default:
      // Both counts restart at zero on each switch, on or off, so a count covers only the bytes
      // since counting last began.
      m.counting = !m.counting;
      s.writer.counting_mode = m.counting ? 1 : 0;
      s.writer.counted_bytes = 0;
      m.counted = 0;
  }
  // Checked after each operation, so a wrong count is caught at the step that caused it.
  require(s.writer.byte_count == static_cast<int64_t>(m.bytes.size()), "the output byte count");
  if (m.counting) require(s.writer.counted_bytes == m.counted, "the counted bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  jqr::fuzz::InputCursor in(data, size);
  const int16_t buffer_size = kBufferSizes[in.byte() % 8];
  jqr::ConversionState& s = jqr::fuzz::loaded_state();
  const std::string in_path = jqr::fuzz::work_path("JQR99INT.TMP");
  const std::string out_path = jqr::fuzz::work_path("OUT.DIF");
  // The input stays empty because no operation here reads it; it only gives open_streams a valid
  // handle.
  jqr::fuzz::write_file(in_path, nullptr, 0);
  std::snprintf(s.options.intermediate_path, sizeof s.options.intermediate_path, "%s",
                in_path.c_str());
  jqr::reset_run_state(s);
  const jqr::FileHandle input = jqr::open_file(s, in_path.c_str(), 1);
  const jqr::FileHandle output = jqr::open_file(s, out_path.c_str(), 2);
  require(input != jqr::kNoFile && output != jqr::kNoFile, "the stream files open");
  require(jqr::open_streams(s, input, output, buffer_size) == 0, "the streams open");
  Model model;
  uint32_t counter = 0;
  // With at most 599 bytes a step, 200 steps keep the output below 120000 bytes. The counter runs
  // on across steps, so the byte pattern does not restart with each write.
  for (int steps = 0; steps < 200 && !in.empty(); ++steps) run_operation(s, model, in, counter);
  // The last operation may have left counting on.
  s.writer.counting_mode = 0;
  // Finishing comes before the closes, and the file is read back only after both, when everything
  // buffered should be in it.
  jqr::finish_output(s);
  jqr::platform::file_close(s.files, input);
  jqr::platform::file_close(s.files, output);
  require(s.abort_flag == 0, "no hard error on a sound disk");
  require(jqr::fuzz::read_file(out_path) == model.bytes, "the file holds exactly what was put");
  jqr::fuzz::require_no_leaks(s, "output");
  return 0;
}
