// The fast paths against their plain twins: the driver's bulk text copy, the dispatch's token
// start from the buffer, the reader's and the writer's block moves and the indexed command
// lookup must give exactly what the byte-at-a-time forms give (output bytes, results, callbacks
// and the state they leave), on random documents and random call sequences, with the small
// buffer sizes of a short heap too.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "host/driver.h"
#include "input/fields.h"
#include "input/pushback.h"
#include "input/reader.h"
#include "output/backup.h"
#include "output/writer.h"
#include "platform/faults.h"
#include "platform/heap.h"
#include "progress/progress.h"
#include "report/exception_list.h"
#include "state/error_latch.h"
#include "state/result_codes.h"
#include "support/notation.h"
#include "support/random_documents.h"
#include "support/sandbox.h"
#include "support/streams.h"
#include "translate/command_table.h"
#include "translate/dispatch.h"

namespace jqr {
namespace {

using test::tok;
using test::tok_raw;

constexpr int16_t kEndCountLimit = 50;  // the reader's cut-off past the end of the input

// ---- the byte-at-a-time twins -------------------------------------------------------------

int16_t twin_text_byte(ConversionState& s, uint8_t byte) {
  static constexpr uint8_t kHashes[] = {'#', '#'};
  if (s.header_state > 0 && byte == '#' && write_output_bytes(s, kHashes, 2) < 0) {
    return kWriteError;
  }
  if (write_output_bytes(s, &byte, 1) < 0) return kWriteError;
  ++s.layout.current_column;
  return 0;
}

const CommandRow* twin_find_command(uint16_t code) {
  for (const CommandRow& row : kCommandTable) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

// The dispatch with the token mark and characters read through the reader, and the ordered
// search of the table.
int16_t twin_dispatch_token(ConversionState& s, FileHandle output, FileHandle input,
                            uint8_t* work) {
  static constexpr uint8_t kTextStart[] = {kEsc, '[', '1', '$', 'J'};
  if (read_input_bytes(s, work, 1) < 0) return kReadError;
  progress_advance(s, 1);
  if (work[0] != kGs) return kMalformedEscape;
  for (int i = 0; i < 3; ++i) work[i] = ' ';
  work[3] = 0;
  if (read_input_bytes(s, work, 3) < 0) return kReadError;
  progress_advance(s, 3);
  const uint16_t code = token_code_of(work);
  const CommandRow* row = twin_find_command(code);
  if (row == nullptr) return report_unknown_token(s, input, output, work);
  if (s.text_start_pending == 1 && row->setup_flag == 0) {
    s.text_start_pending = 0;
    if (write_output_bytes(s, kTextStart, sizeof kTextStart) < 0) return kWriteError;
  }
  return row->handler(s, output, input, work, code, *row);
}

// The driver loop as one byte per turn.
int16_t twin_driver_loop(ConversionState& s) {
  for (;;) {
    const int16_t n = read_input_bytes(s, s.work_buffer, 1);
    if (n == 0) return 0;
    if (n < 0) return kReadError;
    progress_advance(s, 1);
    const uint8_t byte = s.work_buffer[0];
    int16_t result = 0;
    if (byte >= 0x20 && byte <= 0x7F) {
      result = twin_text_byte(s, byte);
    } else if (byte == kEsc) {
      result = twin_dispatch_token(s, s.writer.output, s.reader.input, s.work_buffer);
    } else {
      s.warning_flag = 1;
    }
    if (result != 0) return result;
  }
}

// read_input_bytes as single-byte reads; the reader's end count tells the file's last byte.
int16_t twin_read_input_bytes(ConversionState& s, uint8_t* destination, int16_t count) {
  for (int16_t i = 0; i < count; ++i) {
    const int16_t ends_before = s.reader.end_count;
    const int16_t n = read_input_bytes(s, destination + i, 1);
    if (n <= 0) return n;
    if (s.reader.end_count != ends_before) return static_cast<int16_t>(i + 1);
  }
  return count > 0 ? count : 0;
}

int16_t twin_next_input_byte(ConversionState& s) {
  uint8_t byte;
  if (take_pushed_back(s, &byte)) return byte;
  progress_advance(s, 1);
  const int16_t n = read_input_bytes(s, &byte, 1);
  if (n == 1) return byte;
  if (n < 0 && s.reader.end_count <= kEndCountLimit) latch_error(s, kReadError);
  return -1;
}

// write_output_bytes as single puts, counted up front as the writer counts them.
int16_t twin_write_output_bytes(ConversionState& s, const uint8_t* bytes, int16_t count) {
  const int16_t counting = s.writer.counting_mode;
  if (counting == 1) s.writer.counted_bytes = static_cast<int16_t>(s.writer.counted_bytes + count);
  if (count <= 0) return 0;
  s.writer.counting_mode = 0;
  int16_t result = count;
  for (int16_t i = 0; i < count; ++i) {
    const int16_t put = put_output_byte(s, bytes[i]);
    if (put == kWriteError) result = -1;
    if (put == kWroteNothing) result = 0;
    if (put != 0) break;
  }
  s.writer.counting_mode = counting;
  return result;
}

// ---- what a run leaves behind -------------------------------------------------------------

struct Call {
  int16_t percent;
  int64_t output_bytes;  // bytes put when the host was called
  int64_t counted;       // progress count at the call
};

ConversionState* running = nullptr;
std::vector<Call>* calls = nullptr;

int16_t record_call(int16_t percent) {
  calls->push_back({percent, running->writer.byte_count, running->progress.count});
  return 0;
}

struct Trace {
  int16_t result = -1;
  std::vector<Call> calls;
  std::string output;
  std::vector<int64_t> state;  // the fields a run can change, in a fixed order
};

std::vector<int64_t> state_fields(const ConversionState& s) {
  return {s.layout.current_column, s.layout.left_margin, s.layout.right_margin,
          s.warning_flag,          s.abort_flag,         s.header_state,
          s.text_start_pending,    s.writer.byte_count,  s.writer.counted_bytes,
          s.writer.counting_mode,  s.reader.end_count,   s.progress.count,
          s.progress.percentage,   s.tabs.count,         s.tabs.index,
          s.pushback.count};
}

bool operator==(const Call& a, const Call& b) {
  return a.percent == b.percent && a.output_bytes == b.output_bytes && a.counted == b.counted;
}

// ---- the driver loop --------------------------------------------------------------------------

using Loop = int16_t (*)(ConversionState&);

class DifferentialTest : public test::ConversionTest {
 protected:
  Trace run_loop(Loop loop, const std::string& doc, int16_t buffer_size) {
    Trace t;
    {
      std::unique_ptr<ConversionState> s = test::fresh_state();
      test::Streams streams(*s, box, doc, buffer_size);
      EXPECT_TRUE(streams.ready());
      running = s.get();
      calls = &t.calls;
      s->work_buffer = streams.work();
      set_plain_progress(*s, record_call);
      progress_begin(*s, doc.size());
      t.result = loop(*s);
      t.state = state_fields(*s);
      platform::local_free(s->heap, s->column_table);
      s->column_table = nullptr;
      t.output = streams.finish();
      calls = nullptr;
      running = nullptr;
    }
    return t;
  }

  static void expect_same_trace(const Trace& fast, const Trace& twin, const std::string& what) {
    EXPECT_EQ(fast.result, twin.result) << what;
    EXPECT_TRUE(fast.calls == twin.calls) << what;
    EXPECT_EQ(fast.state, twin.state) << what;
    EXPECT_EQ(test::Bytes{fast.output}, test::Bytes{twin.output}) << what;
  }

  void expect_same_runs(const std::string& doc, int16_t buffer_size, const std::string& what) {
    expect_same_trace(run_loop(run_driver_loop, doc, buffer_size),
                      run_loop(twin_driver_loop, doc, buffer_size), what);
  }

  // The writes fail or store nothing from the first to the fourth.
  void expect_same_when_writes_fail(const std::string& doc) {
    for (int nth = 1; nth <= 4; ++nth) {
      for (auto kind : {platform::FaultKind::fail, platform::FaultKind::store_nothing}) {
        const std::string what = "write " + std::to_string(nth) +
                                 (kind == platform::FaultKind::fail ? " fails" : " stores nothing");
        platform::fault_arm(platform::FaultOp::write, nth, kind);
        const Trace fast = run_loop(run_driver_loop, doc, 512);
        platform::fault_arm(platform::FaultOp::write, nth, kind);
        const Trace twin = run_loop(twin_driver_loop, doc, 512);
        platform::fault_clear();
        EXPECT_EQ(fast.result, twin.result) << what;
        EXPECT_TRUE(fast.calls == twin.calls) << what;
        EXPECT_EQ(fast.state, twin.state) << what;
        EXPECT_EQ(test::Bytes{fast.output}, test::Bytes{twin.output}) << what;
      }
    }
  }

  // Handlers that take runs from the input buffer find none with buffers of one byte, and take
  // every byte alone: that run is the twin of the runs at every other size.
  void expect_same_as_single_bytes(const std::string& doc, const std::string& what) {
    const Trace twin = run_loop(twin_driver_loop, doc, 1);
    for (int16_t buffer_size : {int16_t{8192}, int16_t{512}, int16_t{97}, int16_t{13}}) {
      expect_same_trace(run_loop(run_driver_loop, doc, buffer_size), twin,
                        what + ", buffers of " + std::to_string(buffer_size));
    }
  }
};

TEST_F(DifferentialTest, TheDriverLoopMatchesItsTwinOnRandomDocuments) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    const std::string doc = test::random_document(seed, 2000 + 900 * seed);
    for (int16_t buffer_size : {int16_t{8192}, int16_t{6144}, int16_t{512}, int16_t{61}}) {
      expect_same_runs(
          doc, buffer_size,
          "seed " + std::to_string(seed) + ", buffers of " + std::to_string(buffer_size));
    }
  }
}

TEST_F(DifferentialTest, TheDriverLoopMatchesItsTwinOnTokenDenseDocuments) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    const std::string doc = test::random_dense_document(seed, 3000 + 700 * seed);
    for (int16_t buffer_size :
         {int16_t{8192}, int16_t{512}, int16_t{97}, int16_t{61}, int16_t{13}}) {
      expect_same_runs(
          doc, buffer_size,
          "seed " + std::to_string(seed) + ", buffers of " + std::to_string(buffer_size));
    }
  }
}

// Inside headers and footers the buffered path writes each '#' three times and skips the
// sequences that must not repeat on every page; the opening token's rest is taken as a run.
TEST_F(DifferentialTest, TheDriverLoopMatchesItsTwinInsideHeadersAndFooters) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    expect_same_as_single_bytes(test::random_header_document(seed, 3000 + 700 * seed),
                                "seed " + std::to_string(seed));
  }
}

// Openings taken whole from the input buffer or left to the field reads, header text on its
// own road or byte by byte: at every buffer size the openings and tokens fall across buffer
// ends and progress thresholds at other places.
TEST_F(DifferentialTest, TheDriverLoopMatchesItsTwinOnAwkwardHeadersAndFooters) {
  // The long documents leave room between progress thresholds for the longest openings.
  for (uint32_t seed = 1; seed <= 44; ++seed) {
    const size_t size = seed <= 40 ? 2000 + 500 * seed : 80000;
    expect_same_as_single_bytes(test::random_awkward_header_document(seed, size),
                                "seed " + std::to_string(seed));
  }
}

TEST_F(DifferentialTest, TheDriverLoopMatchesItsTwinAroundProgressAndBufferEdges) {
  // Long text runs across every threshold and buffer switch, with runs cut by tokens and '#'
  // in a header at and around the reader's last buffered byte.
  std::string doc = std::string(20000, 'x');
  doc += tok(29896, {"0", "0", "6", "3", "1", "2"}) + std::string(8190, '#') + tok(24776);
  doc += std::string(8191, 'y') + tok(12744) + std::string(8193, 'z');
  for (int16_t buffer_size : {int16_t{8192}, int16_t{4096}, int16_t{100}, int16_t{1}}) {
    expect_same_runs(doc, buffer_size, "buffers of " + std::to_string(buffer_size));
  }
  expect_same_runs(std::string(49, 'a'), 8192, "fewer bytes than thresholds");
  expect_same_runs("", 8192, "empty");
}

// Column blocks take their text a run at a time from the input buffer; with buffers of one
// byte no run is ever there, and the capture takes every byte alone.  Columns long and short,
// with translated tokens and bytes to escape inside, must give the same either way.
TEST_F(DifferentialTest, TheColumnCaptureMatchesItsByteAtATimeRoad) {
  auto text = [](std::mt19937& r, size_t most) {
    std::string t(r() % (most + 1), 'a');
    for (char& c : t) c = static_cast<char>(0x20 + r() % 0x60);
    return t;
  };
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    std::mt19937 r(seed);
    std::string doc = tok(2707, {"5", "10", "20"}) +
                      tok(19587, {"0", "3", "1", "40", "0", "41", "80", "0", "81", "120", "0"});
    while (doc.size() < 20000 + 3000 * seed) {
      doc += tok(13410) + text(r, 1500) + tok(20546) + text(r, 9) + tok(20549) + tok(12744) +
             text(r, 700) + tok(2100) + text(r, 30) + tok(19573, {"82", "E3"}) + tok(2152) +
             text(r, 40) + tok_raw(6436, "\xfe" + text(r, 20) + "\xff\x1f") + tok(7269) +
             text(r, 1200) + tok(12552) + text(r, 30) + (r() % 2 == 0 ? tok(13413) : tok(17029));
    }
    expect_same_as_single_bytes(doc, "seed " + std::to_string(seed));
  }
}

TEST_F(DifferentialTest, TheDriverLoopMatchesItsTwinWhenWritesFail) {
  for (const std::string& doc :
       {test::random_document(7, 30000), test::random_awkward_header_document(7, 30000)}) {
    expect_same_when_writes_fail(doc);
  }
}

// ---- the reader -------------------------------------------------------------------------------

struct ReaderOp {
  int kind;  // 0 read_input_bytes, 1 next_input_byte, 2 push back
  int16_t count;
  uint8_t byte;
};

std::vector<ReaderOp> random_reader_ops(std::mt19937& r, int n) {
  std::vector<ReaderOp> ops;
  for (int i = 0; i < n; ++i) {
    const int pick = static_cast<int>(r() % 10);
    ReaderOp op{pick < 5   ? 0
                : pick < 8 ? 1
                           : 2,
                static_cast<int16_t>(r() % 13), static_cast<uint8_t>(r())};
    if (op.kind == 2) op.count = static_cast<int16_t>(1 + r() % (r() % 8 == 0 ? 80 : 4));
    ops.push_back(op);
  }
  return ops;
}

template <typename Read, typename Next>
std::vector<int64_t> replay_reader(ConversionState& s, const std::vector<ReaderOp>& ops, Read read,
                                   Next next) {
  std::vector<int64_t> seen;
  uint8_t bytes[16];
  for (const ReaderOp& op : ops) {
    if (op.kind == 0) {
      for (uint8_t& b : bytes) b = 0xAA;
      seen.push_back(read(s, bytes, op.count));
      seen.insert(seen.end(), bytes, bytes + 16);
    } else if (op.kind == 1) {
      seen.push_back(next(s));
    } else {
      for (int16_t i = 0; i < op.count; ++i) push_back_byte(s, static_cast<int16_t>(op.byte + i));
    }
    for (int64_t field : state_fields(s)) seen.push_back(field);
  }
  return seen;
}

TEST_F(DifferentialTest, TheReaderMatchesSingleByteReadsOnRandomCallSequences) {
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    std::mt19937 r(seed);
    std::string input;
    const size_t size = r() % 400;
    for (size_t i = 0; i < size; ++i) input.push_back(static_cast<char>(r()));
    const std::vector<ReaderOp> ops = random_reader_ops(r, 300);
    const auto buffer_size = static_cast<int16_t>(seed % 3 == 0 ? 8192 : 1 + r() % 40);
    std::vector<int64_t> seen[2];
    for (int which = 0; which < 2; ++which) {
      std::unique_ptr<ConversionState> s = test::fresh_state();
      test::Streams streams(*s, box, input, buffer_size);
      ASSERT_TRUE(streams.ready());
      seen[which] = which == 0
                        ? replay_reader(*s, ops, read_input_bytes, next_input_byte)
                        : replay_reader(*s, ops, twin_read_input_bytes, twin_next_input_byte);
    }
    EXPECT_EQ(seen[0], seen[1]) << "seed " << seed << ", buffers of " << buffer_size;
  }
}

// ---- the writer -------------------------------------------------------------------------------

template <typename Write>
std::vector<int64_t> replay_writer(ConversionState& s, uint32_t seed, Write write) {
  std::mt19937 r(seed);
  std::vector<int64_t> seen;
  uint8_t bytes[600];
  for (int op = 0; op < 400; ++op) {
    const int pick = static_cast<int>(r() % 10);
    if (pick < 6) {
      const auto count = static_cast<int16_t>(r() % 8 == 0 ? r() % 600 : r() % 12);
      for (int16_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(r());
      seen.push_back(write(s, bytes, count));
    } else if (pick < 8) {
      for (unsigned n = r() % 20; n > 0; --n) seen.push_back(take_back_output_byte(s));
    } else if (pick == 8) {
      seen.push_back(put_output_byte(s, static_cast<uint8_t>(r())));
    } else {
      s.writer.counting_mode = static_cast<int16_t>(1 - s.writer.counting_mode);
      s.writer.counted_bytes = 0;
    }
    seen.push_back(s.writer.byte_count);
    seen.push_back(s.writer.counted_bytes);
    seen.push_back(s.abort_flag);
    seen.push_back(s.warning_flag);
  }
  return seen;
}

TEST_F(DifferentialTest, TheWriterMatchesSinglePutsOnRandomCallSequences) {
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    const auto buffer_size = static_cast<int16_t>(seed % 4 == 0 ? 8192 : 1 + seed * 7 % 300);
    const bool faulty = seed % 3 == 0;
    std::vector<int64_t> seen[2];
    std::string output[2];
    for (int which = 0; which < 2; ++which) {
      std::unique_ptr<ConversionState> s = test::fresh_state();
      test::Streams streams(*s, box, "", buffer_size);
      ASSERT_TRUE(streams.ready());
      if (faulty) {
        platform::fault_arm(
            platform::FaultOp::write, 2 + seed % 5,
            seed % 2 == 0 ? platform::FaultKind::fail : platform::FaultKind::store_nothing);
      }
      seen[which] = which == 0 ? replay_writer(*s, seed, write_output_bytes)
                               : replay_writer(*s, seed, twin_write_output_bytes);
      platform::fault_clear();
      output[which] = streams.finish();
    }
    EXPECT_EQ(seen[0], seen[1]) << "seed " << seed;
    EXPECT_EQ(test::Bytes{output[0]}, test::Bytes{output[1]}) << "seed " << seed;
  }
}

// ---- the command lookup ---------------------------------------------------------------------

TEST(CommandLookupTest, EveryCodeFindsTheRowTheOrderedSearchFinds) {
  int found = 0;
  for (uint32_t code = 0; code <= 0xFFFF; ++code) {
    const CommandRow* row = find_command(static_cast<uint16_t>(code));
    ASSERT_EQ(row, twin_find_command(static_cast<uint16_t>(code))) << "code " << code;
    if (row != nullptr) ++found;
  }
  EXPECT_EQ(found, kCommandRows - 1);  // one code stands in two rows
}

}  // namespace
}  // namespace jqr
