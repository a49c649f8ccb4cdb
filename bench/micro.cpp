// jqr_bench_micro: the hot routines one at a time, on real streams over files in a scratch
// directory: the driver loop over whole documents, the dispatch of one token, the field readers,
// the spill buffers and the output take-back.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "docgen.h"
#include "host/driver.h"
#include "input/fields.h"
#include "input/reader.h"
#include "output/backup.h"
#include "output/writer.h"
#include "platform/heap.h"
#include "progress/progress.h"
#include "spill/spill.h"
#include "state/conversion_state.h"
#include "state/open_file.h"
#include "translate/dispatch.h"

namespace jqr::bench {
namespace {

// A private directory for the benchmarks' files, removed when the program ends.
char scratch_path[] = "/tmp/jqr-micro-XXXXXX";

void remove_scratch() {
  std::error_code ignored;
  std::filesystem::remove_all(scratch_path, ignored);
}

const std::string& scratch_dir() {
  static const std::string dir = [] {
    if (::mkdtemp(scratch_path) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    std::atexit(remove_scratch);
    return std::string(scratch_path);
  }();
  return dir;
}

void write_file(const std::string& path, const std::string& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

// One set of open streams over `input`, as a run has them between set-up and finish.
class Run {
 public:
  explicit Run(const std::string& input) {
    static ConversionState state;
    s_ = &state;
    init_conversion_state(state);
    const std::string in = scratch_dir() + "/JQR99INT.TMP";
    const std::string out = scratch_dir() + "/OUT.DIF";
    write_file(in, input);
    std::snprintf(state.options.intermediate_path, sizeof state.options.intermediate_path, "%s",
                  in.c_str());
    reset_run_state(state);
    state.token_dispatch = dispatch_token;  // as the driver sets it for each run
    state.work_buffer = static_cast<uint8_t*>(platform::local_alloc(state.heap, kWorkBufferBytes));
    state.reader.input = open_file(state, in.c_str(), 1);
    state.writer.output = open_file(state, out.c_str(), 2);
    progress_begin(state, input.size());
    ok_ = state.work_buffer != nullptr && state.reader.input != kNoFile &&
          state.writer.output != kNoFile &&
          open_streams(state, state.reader.input, state.writer.output, kRequestedStreamBytes) == 0;
  }
  ~Run() {
    if (ok_) finish_output(*s_);
    platform::file_close(s_->files, s_->reader.input);
    platform::file_close(s_->files, s_->writer.output);
    platform::local_free(s_->heap, s_->work_buffer);
    platform::local_free(s_->heap, s_->column_table);
    s_->column_table = nullptr;
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  bool ok() const { return ok_; }
  ConversionState& state() { return *s_; }

 private:
  ConversionState* s_ = nullptr;
  bool ok_ = false;
};

// Documents are made once per kind and size.
const std::string& document(DocKind kind, uint64_t size) {
  static std::string cache[4];
  std::string& doc = cache[static_cast<int>(kind)];
  if (doc.size() != size) doc = make_document(kind, size, 7);
  return doc;
}

void driver_loop(benchmark::State& bench, DocKind kind) {
  const std::string& doc = document(kind, 1 << 20);
  for (auto _ : bench) {
    bench.PauseTiming();
    {
      Run run(doc);
      if (!run.ok()) {
        bench.SkipWithError("streams not set up");
        break;
      }
      bench.ResumeTiming();
      benchmark::DoNotOptimize(run_driver_loop(run.state()));
      bench.PauseTiming();
    }
    bench.ResumeTiming();
  }
  bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations()) *
                          static_cast<int64_t>(doc.size()));
}

void BM_DriverLoopPlain(benchmark::State& bench) {
  driver_loop(bench, DocKind::plain);
}
void BM_DriverLoopTokens(benchmark::State& bench) {
  driver_loop(bench, DocKind::tokens);
}
void BM_DriverLoopHeaders(benchmark::State& bench) {
  driver_loop(bench, DocKind::headers);
}
void BM_DriverLoopColumns(benchmark::State& bench) {
  driver_loop(bench, DocKind::columns);
}
BENCHMARK(BM_DriverLoopPlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DriverLoopTokens)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DriverLoopHeaders)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DriverLoopColumns)->Unit(benchmark::kMillisecond);

// Runs `step` over a stream of `repeats` copies of `unit`, setting up fresh streams whenever
// the previous ones are used up; one step per benchmark iteration.
template <typename Step>
void over_repeated_units(benchmark::State& bench, const std::string& unit, Step step) {
  constexpr int kRepeats = 20000;
  std::string input;
  for (int i = 0; i < kRepeats; ++i) input += unit;
  std::unique_ptr<Run> run;
  int left = 0;
  for (auto _ : bench) {
    if (left == 0) {
      bench.PauseTiming();
      run.reset();
      run = std::make_unique<Run>(input);
      left = kRepeats;
      bench.ResumeTiming();
      if (!run->ok()) {
        bench.SkipWithError("streams not set up");
        break;
      }
    }
    step(run->state());
    --left;
  }
}

void BM_DispatchBold(benchmark::State& bench) {
  over_repeated_units(bench, token(20546), [](ConversionState& s) {
    next_input_byte(s);  // the ESC that the driver has read
    benchmark::DoNotOptimize(dispatch_token(s, s.writer.output, s.reader.input, s.work_buffer));
  });
}
void BM_DispatchExtendedCharacter(benchmark::State& bench) {
  over_repeated_units(bench, token(19573, {"82"}), [](ConversionState& s) {
    next_input_byte(s);
    benchmark::DoNotOptimize(dispatch_token(s, s.writer.output, s.reader.input, s.work_buffer));
  });
}
void BM_DispatchUnknownToken(benchmark::State& bench) {
  over_repeated_units(bench, token(1), [](ConversionState& s) {
    next_input_byte(s);
    benchmark::DoNotOptimize(dispatch_token(s, s.writer.output, s.reader.input, s.work_buffer));
  });
}
BENCHMARK(BM_DispatchBold);
BENCHMARK(BM_DispatchExtendedCharacter);
BENCHMARK(BM_DispatchUnknownToken);

void BM_ReadDecimalField(benchmark::State& bench) {
  over_repeated_units(bench, "1234\x1f",
                      [](ConversionState& s) { benchmark::DoNotOptimize(read_decimal_field(s)); });
}
void BM_ReadHexField(benchmark::State& bench) {
  over_repeated_units(bench, "9C\x1f",
                      [](ConversionState& s) { benchmark::DoNotOptimize(read_hex_field(s)); });
}
void BM_SkipTokenRest(benchmark::State& bench) {
  over_repeated_units(bench, "12\x1f\x1b\x1dHNL\x1e\x1e",
                      [](ConversionState& s) { benchmark::DoNotOptimize(skip_token_rest(s)); });
}
BENCHMARK(BM_ReadDecimalField);
BENCHMARK(BM_ReadHexField);
BENCHMARK(BM_SkipTokenRest);

// Puts `bytes` bytes into a column-sized spill buffer and reads them back in put order: past
// 511 bytes each half buffer goes through a temporary file.
void BM_SpillPutThenNext(benchmark::State& bench) {
  const auto bytes = static_cast<int>(bench.range(0));
  Run run("");
  ConversionState& s = run.state();
  for (auto _ : bench) {
    const int16_t id = spill_create(s, 512);
    for (int i = 0; i < bytes; ++i) spill_put(s, static_cast<int16_t>('a' + i % 26), id);
    for (int i = 0; i < bytes; ++i) benchmark::DoNotOptimize(spill_next(s, id));
    spill_free(s, id);
  }
  bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations()) * bytes);
}
BENCHMARK(BM_SpillPutThenNext)->Arg(500)->Arg(4096);

// Puts a buffer and a half of output, then takes it all back: in memory except for the
// read-back of the buffer that was written.
void BM_TakeBack(benchmark::State& bench) {
  constexpr int kBytes = 8192 + 4096;
  Run run("");
  ConversionState& s = run.state();
  static uint8_t text[kBytes];
  std::memset(text, 'x', sizeof text);
  for (auto _ : bench) {
    for (int done = 0; done < kBytes; done += 4096) write_output_bytes(s, text + done, 4096);
    for (int i = 0; i < kBytes; ++i) benchmark::DoNotOptimize(take_back_output_byte(s));
  }
  bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations()) * kBytes);
}
BENCHMARK(BM_TakeBack);

}  // namespace
}  // namespace jqr::bench

BENCHMARK_MAIN();
