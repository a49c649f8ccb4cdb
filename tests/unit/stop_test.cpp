// The immediate stop: another thread ends a conversion at once, on an input far too large to
// read to its end and on one that a writer keeps appending to; the stop that races the end of a
// run leaves one of the two outcomes whole; and a stop on an idle object touches no later run.
// (Every moment of a run at which a stop may land is swept in fault_sweep_test.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <string>
#include <thread>

#include "host/entry.h"
#include "jqr18t.h"
#include "platform/faults.h"
#include "platform/files.h"
#include "platform/heap.h"
#include "support/notation.h"
#include "support/sandbox.h"

namespace jqr {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

// How long a stop may take to end a run: well inside the second promised, with room for a
// loaded machine.  The sanitizers slow the run itself down, so there only the outcome counts.
constexpr auto kPromptly = milliseconds(1000);

struct Object {
  JqrtConversion* conversion = jqrt_create();
  ~Object() { jqrt_free(conversion); }
  ConversionState& state() const { return state_of(conversion); }
};

class StopTest : public ::testing::Test {
 protected:
  void TearDown() override {
    test::expect_released(object.state());
    EXPECT_TRUE(box.temp_files().empty()) << "temporary spill files left behind";
  }

  JqrtRequest request_for(const std::string& in, const std::string& out) {
    in_path = box.path(in);
    out_path = box.path(out);
    JqrtRequest r{};
    r.intermediate_path = in_path.c_str();
    r.output_path = out_path.c_str();
    return r;
  }

  // Starts the conversion on its own thread; the future gives its result.
  std::future<int16_t> start(const JqrtRequest& request) {
    return std::async(std::launch::async,
                      [this, request] { return jqrt_convert(object.conversion, &request); });
  }

  // Waits until the running conversion has reported reading at least `bytes`.
  bool wait_until_read(uint64_t bytes, std::future<int16_t>& run) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (jqrt_input_offset(object.conversion) < bytes) {
      if (run.wait_for(milliseconds(1)) == std::future_status::ready) return false;
      if (Clock::now() > deadline) return false;
    }
    return true;
  }

  static uint64_t size_of(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
  }

  test::Sandbox box;
  Object object;
  std::string in_path, out_path;
};

// A sparse file of 5 GB reads as zeros, each one a dropped byte: the slowest road through the
// driver, many seconds to its end.  Stopped once it is under way, the run ends at once.
TEST_F(StopTest, AStopFromAnotherThreadEndsAConversionOfAHugeInputAtOnce) {
  constexpr uint64_t kSize = 5ull << 30;
  JqrtRequest request = request_for("HUGE.INT", "HUGE.DIF");
  request.flags = 0;  // a completed run would delete the input: a stopped one must not
  {
    const int fd = ::open(in_path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSize)), 0);
    ::close(fd);
  }
  std::future<int16_t> run = start(request);
  ASSERT_TRUE(wait_until_read(1, run)) << "the run reports its first 2 percent";
  const auto stopped_at = Clock::now();
  jqrt_stop(object.conversion);
  const int16_t code = run.get();
  const auto took = Clock::now() - stopped_at;

  EXPECT_EQ(code, JQRT_ABORTED);
  EXPECT_FALSE(box.exists("HUGE.DIF")) << "the partial output is deleted";
  EXPECT_EQ(size_of(in_path), kSize) << "the input is kept whole";
  EXPECT_LT(jqrt_input_offset(object.conversion), kSize / 2) << "the run stopped reading";
  if (!kSanitized) {
    EXPECT_LT(took, kPromptly);
  }
  std::printf("stopped %lld ms after the stop, having read %llu bytes\n",
              static_cast<long long>(std::chrono::duration_cast<milliseconds>(took).count()),
              static_cast<unsigned long long>(jqrt_input_offset(object.conversion)));
}

// A writer keeps appending text and long runs of zeros, faster than the run can read them, so
// the run never meets the end of its input: without the stop it would read on for as long as
// the writer writes (here until the file reaches 4 GB, then on to its end).  The run starts a
// quarter of a gigabyte behind the writer, which no stall of the writer on a loaded machine
// lets it make up.
TEST_F(StopTest, AStopEndsARunWhoseInputAWriterKeepsAppendingTo) {
  const JqrtRequest request = request_for("GROWING.INT", "GROWING.DIF");
  const int fd = ::open(in_path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const std::string text = "appended text " + test::tok(12744);
  constexpr off_t kHole = 16 << 20;
  constexpr off_t kLongest = 4ll << 30;
  off_t end = 0;
  const auto append = [&] {
    end += static_cast<off_t>(::pwrite(fd, text.data(), text.size(), end));
    end += kHole;
    return ::ftruncate(fd, end) == 0;
  };
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(append());
  const uint64_t size_at_start = size_of(in_path);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    while (!done.load() && end < kLongest && append()) {
      std::this_thread::sleep_for(milliseconds(40));
    }
  });
  std::future<int16_t> run = start(request);
  const bool ran_on = run.wait_for(milliseconds(300)) == std::future_status::timeout;
  const uint64_t size_at_stop = size_of(in_path);
  const auto stopped_at = Clock::now();
  jqrt_stop(object.conversion);
  const int16_t code = run.get();
  const auto took = Clock::now() - stopped_at;
  done = true;
  writer.join();
  ::close(fd);

  EXPECT_TRUE(ran_on) << "the run was still reading when the stop came";
  EXPECT_GT(size_at_stop, size_at_start) << "the writer appended while the run read";
  EXPECT_EQ(code, JQRT_ABORTED);
  EXPECT_FALSE(box.exists("GROWING.DIF"));
  EXPECT_EQ(size_of(in_path), static_cast<uint64_t>(end)) << "the input stays, appended to";
  if (!kSanitized) {
    EXPECT_LT(took, kPromptly);
  }
}

// A stop that races a short run's end gives either outcome whole, never a mix: 13 with no
// output and the input as it was, or the run's own result with its whole output and the input
// deleted as usual.  Under ThreadSanitizer this is also the check that the stop and the run
// share nothing but the one word they mean to.
TEST_F(StopTest, AStopRacingTheEndOfARunLeavesOneOutcomeOrTheOther) {
  JqrtRequest request = request_for("DOC.INT", "DOC.DIF");
  std::string document;
  for (int i = 0; i < 20000; ++i) document += "line of text " + test::tok(12755) + "\t";
  const std::string expected_output = [&] {
    box.write("DOC.INT", document);
    EXPECT_EQ(jqrt_convert(object.conversion, &request), JQRT_CONVERTED_WARNINGS);
    return box.read("DOC.DIF");
  }();
  const auto run_length = [&] {
    box.write("DOC.INT", document);
    const auto from = Clock::now();
    jqrt_convert(object.conversion, &request);
    return Clock::now() - from;
  }();
  std::mt19937 random(7);
  int stopped = 0, finished = 0;
  for (int round = 0; round < 150; ++round) {
    box.write("DOC.INT", document);
    std::remove(out_path.c_str());
    const auto delay = std::chrono::duration_cast<std::chrono::nanoseconds>(run_length) *
                       std::uniform_real_distribution<double>(0.0, 1.3)(random);
    std::thread stopper([&] {
      std::this_thread::sleep_for(delay);
      jqrt_stop(object.conversion);
    });
    const int16_t code = jqrt_convert(object.conversion, &request);
    stopper.join();
    SCOPED_TRACE("round " + std::to_string(round));
    if (code == JQRT_ABORTED) {
      ++stopped;
      EXPECT_FALSE(box.exists("DOC.DIF"));
      EXPECT_EQ(box.read("DOC.INT"), document);
    } else {
      ++finished;
      EXPECT_EQ(code, JQRT_CONVERTED_WARNINGS);
      EXPECT_TRUE(test::same_bytes(box.read("DOC.DIF"), expected_output));
      EXPECT_FALSE(box.exists("DOC.INT"));
    }
    if (HasFailure()) return;
  }
  EXPECT_GT(stopped, 0) << "some stops land while the run is under way";
  std::printf("%d runs stopped, %d finished\n", stopped, finished);
}

// A stop reaches only a run under way: not the object's first conversion, not the next one
// after a run, and not another object.  (A cancel on an idle object, by contrast, is kept for
// the next run, as it always was.)
TEST_F(StopTest, AStopOnAnIdleObjectTouchesNoLaterConversion) {
  jqrt_stop(nullptr);
  jqrt_stop(object.conversion);  // before the first conversion
  const test::RunResult first = test::convert(object.conversion, box, "AB");
  EXPECT_EQ(first.code, JQRT_OK);
  EXPECT_EQ(first.output, test::framed("AB"));
  EXPECT_FALSE(first.intermediate_exists);

  jqrt_stop(object.conversion);  // between two conversions
  const test::RunResult second = test::convert(object.conversion, box, "CD");
  EXPECT_EQ(second.code, JQRT_OK);
  EXPECT_EQ(second.output, test::framed("CD"));

  Object other;
  const JqrtRequest request = request_for("JQR99INT.TMP", "OUT.DIF");
  box.write("JQR99INT.TMP", std::string(100000, 'e'));
  struct Stopper {
    JqrtConversion* other;
    int calls = 0;
  } stopper{other.conversion};
  JqrtRequest stopping = request;
  stopping.progress = [](void* data, int16_t) -> int16_t {
    auto* s = static_cast<Stopper*>(data);
    ++s->calls;
    jqrt_stop(s->other);  // a different object, idle all along
    return 0;
  };
  stopping.progress_data = &stopper;
  EXPECT_EQ(jqrt_convert(object.conversion, &stopping), JQRT_OK);
  EXPECT_EQ(stopper.calls, 51);
  EXPECT_EQ(test::convert(other.conversion, box, "EF").code, JQRT_OK);
  test::expect_released(other.state());
}

// The stop from inside the callback, with the flag that keeps the input, the exception list and
// column spill files: the list keeps what was written, the spill files go, the output goes, the
// input stays, and no report comes after the stop, also on a document small enough to be read
// in one piece, whose reports all come from bytes already read.
TEST_F(StopTest, AStopFromTheCallbackEndsTheRunBeforeItsNextRead) {
  const auto document_of = [](int column_words, size_t tail) {
    std::string d = "Intro" + test::tok("QQX");
    d += test::tok(19587, {"0", "2", "1", "40", "0", "41", "80", "0"}) + test::tok(13410);
    for (int i = 0; i < column_words; ++i) d += "column words ";
    return d + test::tok(13413) + std::string(tail, 't');
  };
  const std::string list = box.path("EXCEPT.LST"), option = "/PE=" + list;
  JqrtRequest request = request_for("DOC.INT", "DOC.DIF");
  request.extra_options = option.c_str();
  for (const std::string& document : {document_of(3000, 600000), document_of(100, 3000)}) {
    for (const unsigned flags : {0u, unsigned{JQRT_KEEP_INTERMEDIATE}}) {
      for (const int16_t at : {0, 20, 60, 98, 100}) {
        SCOPED_TRACE("stop at " + std::to_string(at) + " percent, flags " + std::to_string(flags) +
                     ", " + std::to_string(document.size()) + " bytes");
        box.write("DOC.INT", document);
        std::remove(list.c_str());
        struct Host {
          JqrtConversion* conversion;
          int16_t stop_at;
          int reports_after = -1;
        } host{object.conversion, at};
        request.flags = flags;
        request.progress = [](void* data, int16_t percent) -> int16_t {
          auto* h = static_cast<Host*>(data);
          if (h->reports_after >= 0) ++h->reports_after;
          if (percent == h->stop_at) {
            jqrt_stop(h->conversion);
            h->reports_after = 0;
          }
          return 0;
        };
        request.progress_data = &host;
        EXPECT_EQ(jqrt_convert(object.conversion, &request), JQRT_ABORTED);
        EXPECT_FALSE(box.exists("DOC.DIF"));
        EXPECT_EQ(box.read("DOC.INT"), document);
        EXPECT_TRUE(box.temp_files().empty());
        EXPECT_EQ(host.reports_after, 0) << "no report comes after the stop";
        if (at > 0) {
          EXPECT_NE(box.read("EXCEPT.LST").find("<QQX>"), std::string::npos)
              << "the list keeps what the run wrote to it";
        }
      }
    }
  }
}

// A column block's rows are written once the block is read, from the columns' temporary files,
// without a byte of input read in between: for a long block that takes seconds.  A stop that
// lands there ends the run at the next line, and no further block of the files is read back.
// The stop lands on the first read-back (an open followed by a read of a temporary file).
struct ReadBackStop {
  JqrtConversion* target = nullptr;
  platform::FaultOp previous = platform::FaultOp::count_;
  bool stopped = false;
  int reads_after = 0;
};
ReadBackStop read_back_stop;

void stop_at_first_read_back(platform::FaultOp op, int64_t) {
  ReadBackStop& w = read_back_stop;
  if (w.stopped && op == platform::FaultOp::read) ++w.reads_after;
  if (!w.stopped && op == platform::FaultOp::read && w.previous == platform::FaultOp::open) {
    jqrt_stop(w.target);
    w.stopped = true;
  }
  w.previous = op;
}

TEST_F(StopTest, AStopWhileABlocksRowsAreWrittenEndsTheRunAtTheNextLine) {
  std::string document =
      "Intro" + test::tok(19587, {"0", "3", "1", "20", "0", "25", "44", "0", "49", "68", "0"});
  document += test::tok(13410);
  for (int column = 0; column < 3; ++column) {
    for (int line = 0; line < 1500; ++line) {
      document += "c" + std::to_string(column) + " line " + std::to_string(line) + test::tok(12744);
    }
    document += test::tok(column < 2 ? 2152 : 13413);
  }
  document += "Outro";
  const JqrtRequest request = request_for("DOC.INT", "DOC.DIF");
  box.write("DOC.INT", document);
  read_back_stop = {.target = object.conversion};
  platform::fault_set_call_watcher(stop_at_first_read_back);
  const int16_t code = jqrt_convert(object.conversion, &request);
  platform::fault_set_call_watcher(nullptr);
  EXPECT_TRUE(read_back_stop.stopped) << "the columns were read back from their files";
  EXPECT_EQ(code, JQRT_ABORTED);
  EXPECT_LE(read_back_stop.reads_after, 1) << "blocks read back after the stop";
  EXPECT_FALSE(box.exists("DOC.DIF"));
  EXPECT_EQ(box.read("DOC.INT"), document);
}

// A FIFO without a writer would hold the run inside open(), where no stop reaches it: it is
// refused at once, as any input that is not a regular file is.  Should the open wait, the test
// opens the writing end itself so that the run comes back and the test can fail.
TEST_F(StopTest, AFifoInputWithoutAWriterIsRefusedAtOnce) {
  const JqrtRequest request = request_for("PIPE.INT", "PIPE.DIF");
  ASSERT_EQ(::mkfifo(in_path.c_str(), 0600), 0);
  std::future<int16_t> run = start(request);
  const bool came_back = run.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  if (!came_back) {
    const int fd = ::open(in_path.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  EXPECT_TRUE(came_back) << "the open waited for a writer";
  EXPECT_EQ(run.get(), JQRT_CANNOT_OPEN);
  EXPECT_TRUE(box.exists("PIPE.INT"));
}

}  // namespace
}  // namespace jqr
