// Progress through the host's callback: the thresholds, the 51 calls and cancellation.

#include "progress/progress.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/notation.h"
#include "support/sandbox.h"

namespace jqr {
namespace {

struct Call {
  int16_t percent;
  int64_t counted;  // bytes counted when the call was made
};

std::vector<Call>* calls = nullptr;
int64_t counted_so_far = 0;
int16_t answer = 0;
int cancel_at = -1;

int16_t host_callback(int16_t percent) {
  const int index = static_cast<int>(calls->size());
  calls->push_back({percent, counted_so_far});
  return index == cancel_at ? int16_t{-1} : answer;
}

class ProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    calls = &log;
    counted_so_far = 0;
    answer = 0;
    cancel_at = -1;
    set_plain_progress(*s, host_callback);
  }
  void TearDown() override { calls = nullptr; }
  void advance(int64_t total, int16_t chunk = 1) {
    while (total > 0) {
      const int16_t n = total < chunk ? static_cast<int16_t>(total) : chunk;
      counted_so_far += n;
      progress_advance(*s, n);
      total -= n;
    }
  }
  std::vector<int16_t> percentages() const {
    std::vector<int16_t> p;
    for (const Call& c : log) p.push_back(c.percent);
    return p;
  }
  std::vector<Call> log;
  std::unique_ptr<ConversionState> s = test::fresh_state();
};

std::vector<int16_t> every_second_percent() {
  std::vector<int16_t> p;
  for (int16_t v = 0; v <= 100; v = static_cast<int16_t>(v + 2)) p.push_back(v);
  return p;
}

TEST_F(ProgressTest, HundredByteFileReportsAtTheExactThresholds) {
  progress_begin(*s, 100);
  advance(100);
  progress_finish(*s);
  ASSERT_EQ(percentages(), every_second_percent());
  EXPECT_EQ(log[0].counted, 0);
  EXPECT_EQ(log[1].counted, 1) << "2 as soon as the first byte is counted";
  for (int16_t p = 4; p <= 98; p = static_cast<int16_t>(p + 2)) {
    EXPECT_EQ(log[p / 2].counted, p - 2) << "percentage " << p;
  }
  EXPECT_EQ(log[50].counted, 100) << "100 only at the end";
  EXPECT_EQ(s->progress.count, 2) << "reset at 98 bytes, then two more counted";
  EXPECT_EQ(s->abort_flag, 0);
}

TEST_F(ProgressTest, StepSizeZeroGivesOneStepPerByteUpTo98) {
  progress_begin(*s, 0);
  advance(49);
  EXPECT_EQ(log.size(), 50u);
  EXPECT_EQ(log.back().percent, 98);
  advance(1000);
  EXPECT_EQ(log.size(), 50u) << "no call after 98 while reading";
  progress_finish(*s);
  EXPECT_EQ(percentages(), every_second_percent());
}

TEST_F(ProgressTest, ReadingMoreThanTheSizeNeverPasses98) {
  progress_begin(*s, 10);
  advance(5000);
  progress_finish(*s);
  EXPECT_EQ(percentages(), every_second_percent());
}

// A 32-bit size times 49 steps wraps for files over 85 MB; the thresholds must still follow
// the exact product.
TEST_F(ProgressTest, LargeFileThresholdsDoNotWrap) {
  const uint64_t size = 4'000'000'000ULL;
  progress_begin(*s, size);
  const int16_t chunk = 32000;
  advance(static_cast<int64_t>(size / 2), chunk);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().percent, 52) << "half the file gives 50 percent reached, 52 pending";
  for (size_t i = 2; i < log.size(); ++i) {
    const int64_t threshold = static_cast<int64_t>((i - 1) * size / 50);
    EXPECT_GE(log[i].counted, threshold) << log[i].percent;
    EXPECT_LT(log[i].counted - chunk, threshold) << log[i].percent;
  }
}

TEST_F(ProgressTest, MinusOneAtAnyCallSetsTheAbortFlagOtherAnswersDoNot) {
  for (int16_t other : {-2, 0, 1, 100}) {
    answer = other;
    s->abort_flag = 0;
    progress_begin(*s, 20);
    advance(20);
    progress_finish(*s);
    EXPECT_EQ(s->abort_flag, 0) << other;
  }
  answer = 0;
  for (int at : {0, 1, 30, 50}) {
    log.clear();
    cancel_at = at;
    s->abort_flag = 0;
    progress_begin(*s, 20);
    advance(20);
    progress_finish(*s);
    EXPECT_EQ(s->abort_flag, 1) << "cancel at call " << at;
    EXPECT_EQ(log.size(), 51u) << "a cancel does not stop the reports";
  }
}

TEST_F(ProgressTest, MissingCallbackIsSkipped) {
  s->progress.callback = nullptr;
  progress_begin(*s, 10);
  advance(10);
  progress_finish(*s);
  EXPECT_EQ(s->progress.percentage, 100);
  EXPECT_TRUE(log.empty());
}

// Small documents that end early with 5 (an ESC not followed by GS).  Below 50 bytes every
// counted read passes a threshold, so the host sees exactly one step of 2 for each read that
// counts at least one byte, and nothing for a read that counts none.  The reads of each case:
//   the leading-token probe takes 5 bytes one at a time and gives them back;
//   the driver takes the ESC again (1), the dispatch the GS (1) and the three characters in
//   one read (1): 8 for a document that starts with a token;
//   the closing ESC and "[": 1 each, the "[" read by the dispatch.
struct EarlyEndCase {
  const char* name;
  std::string document;
  std::string options;
  int counted_reads;
};

std::vector<int16_t> steps_up_to(int counted_reads) {
  std::vector<int16_t> p;
  for (int i = 0; i <= counted_reads; ++i) p.push_back(static_cast<int16_t>(2 * i));
  return p;
}

class EarlyEndProgress : public test::ConversionTest {};

TEST_F(EarlyEndProgress, EachCountedReadIsOneStepAndAReadOfNothingIsNone) {
  using test::tok;
  const std::string end = std::string{test::ESC} + "[";
  const std::string list = "/PE=" + box.path("TOKENS.LST");
  const EarlyEndCase cases[] = {
      // skip to the RS: the RS (1).
      {"after a skip-listed token", tok("MWD") + end, "", 8 + 1 + 2},
      // the field's "7" and US one at a time (2), then the skip takes the RS (1).
      {"after a command with a field", tok(23792, {"7"}) + end, "", 8 + 2 + 1 + 2},
      // an unknown token's rest is skipped byte by byte: "1", US, RS (3).
      {"after an unknown token, dropped", tok("QQX", {"1"}) + end, "", 8 + 3 + 2},
      {"after an unknown token, listed", tok("QQX", {"1"}) + end, list, 8 + 3 + 2},
      {"after an unknown token, marked", tok("QQX", {"1"}) + end, "/PC", 8 + 3 + 2},
      // The layout's four fields "1" US "2" US "1" US "10" US (9); its RS is not counted.  The
      // capture token is then whole in the buffer: GS (1) and characters (1) after the driver's
      // ESC (1); its RS is not counted either.  In the block "x" (1), the ESC (1), and the "["
      // once more by the dispatch that the block hands it to (1); the block's own look at it
      // counts nothing.
      {"inside a column block", tok(19587, {"1", "2", "1", "10"}) + tok(13410) + "x" + end, "",
       8 + 9 + 3 + 3},
  };
  for (const EarlyEndCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::RunOptions options;
    options.extra_options = c.options;
    const test::RunResult got = test::convert(*state, box, c.document, options);
    ASSERT_LT(c.document.size(), 50u) << "every counted read must pass a threshold";
    EXPECT_EQ(got.code, 5);
    EXPECT_EQ(got.progress, steps_up_to(c.counted_reads));
  }
}

TEST(FileSizeOf, OrdinaryFilesOnly) {
  test::Sandbox box;
  box.write("DOC.INT", std::string(1234, 'x'));
  box.write(".HIDDEN", "abc");
  EXPECT_EQ(file_size_of(box.path("DOC.INT").c_str()), 1234u);
  EXPECT_EQ(file_size_of(box.path(".HIDDEN").c_str()), 0u);
  EXPECT_EQ(file_size_of(box.path("NONE").c_str()), 0u);
  EXPECT_EQ(file_size_of(box.dir().c_str()), 0u);
}

}  // namespace
}  // namespace jqr
