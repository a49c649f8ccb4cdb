// One conversion from start to end: the frame, the bytes copied and dropped, the leading token,
// every result code with what it leaves on disk, and a run that follows on the same state.
#include "host/driver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/entry.h"
#include "platform/faults.h"
#include "platform/heap.h"
#include "spill/spill.h"
#include "support/notation.h"
#include "support/sandbox.h"

namespace jqr {
namespace {

using platform::FaultKind;
using platform::FaultOp;
using test::Bytes;
using test::csi;
using test::framed;
using test::tok;

std::vector<int16_t> every_second_percent() {
  std::vector<int16_t> p;
  for (int16_t v = 0; v <= 100; v = static_cast<int16_t>(v + 2)) p.push_back(v);
  return p;
}

std::string text(size_t length) {
  std::string out;
  for (size_t i = 0; i < length; ++i) out += static_cast<char>('a' + i % 26);
  return out;
}

bool completed(int16_t code) {
  return code == 0 || code == 12 || code == 13;
}

class DriverTest : public test::ConversionTest {
 protected:
  // The run that follows a failed or cancelled one on the same state is a clean one.
  void expect_clean_run_after(const char* what) {
    platform::fault_clear();
    const test::RunResult again = test::convert(*state, box, "AB");
    EXPECT_EQ(again.code, 0) << "the run after " << what;
    EXPECT_EQ(Bytes{again.output}, Bytes{framed("AB")}) << "the run after " << what;
    EXPECT_EQ(again.progress, every_second_percent());
    expect_no_leaks();
    // "Nothing new" on disk is judged against a directory without an earlier Navy DIF file.
    platform::file_delete(box.path("OUT.DIF").c_str());
  }
};

TEST_F(DriverTest, TextIsFramedAndOtherBytesAreDropped) {
  struct Case {
    std::string input;
    int16_t code;
    std::string output;
  };
  const Case cases[] = {
      {"AB", 0, framed("AB")},
      {"", 0, framed("")},
      {" ~\x7f", 0, framed(" ~\x7f")},
      {"A\x80"
       "B",
       12, framed("AB")},
      {"A\tB", 12, framed("AB")},
      {"A\rB\n", 12, framed("AB")},
      {std::string("A\0B", 3), 12, framed("AB")},
      {"\xff\x1f", 12, framed("")},
      {tok(4388, {"12"}) + "AB", 0, framed("AB")},
      {tok(4388) + "AB", 0, framed("AB")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(test::readable(c.input));
    const test::RunResult got = test::convert(*state, box, c.input);
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(Bytes{got.output}, Bytes{c.output});
    EXPECT_FALSE(got.intermediate_exists);
    EXPECT_EQ(got.progress, every_second_percent());
    expect_no_leaks();
  }
}

// What a document converts to behind a letter of text, with that letter taken out again.
std::string without_leading_letter(std::string output) {
  if (output.size() > 5 && output[5] == 'Z') output.erase(5, 1);
  return output;
}

// Anything at the start other than a whole token of code 4388 is read again by the driver loop
// as if the probe had not looked: the document converts as it does behind a letter of text.
TEST_F(DriverTest, AnythingButTheLeadingTokenIsGivenBackToTheDriverLoop) {
  const std::string cut = std::string{test::ESC, test::GS} + test::token_chars(4388);
  const std::string inputs[] = {
      tok(12744) + "AB",
      tok(4389, {"3"}) + "AB",
      tok(29896, {"3"}) + "AB",
      cut.substr(0, 1),
      cut.substr(0, 2),
      cut.substr(0, 4),
      cut,
      "X4388",
  };
  for (const std::string& input : inputs) {
    SCOPED_TRACE(test::readable(input));
    const test::RunResult behind_text = test::convert(*state, box, "Z" + input);
    const test::RunResult at_start = test::convert(*state, box, input);
    EXPECT_EQ(at_start.code, behind_text.code);
    EXPECT_EQ(Bytes{at_start.output}, Bytes{without_leading_letter(behind_text.output)});
    expect_no_leaks();
  }
}

TEST_F(DriverTest, AnEscapeWithoutTokenMarkEndsTheRunWithFive) {
  const test::RunResult got = test::convert(*state, box, "AB\x1bXCD");
  EXPECT_EQ(got.code, 5);
  EXPECT_TRUE(got.output_exists);
  EXPECT_EQ(Bytes{got.output}, Bytes{""}) << "nothing had reached the file yet";
  EXPECT_TRUE(got.intermediate_exists);
  EXPECT_LT(got.progress.size(), 51u) << "no finishing steps";
  expect_clean_run_after("a malformed escape");
}

TEST_F(DriverTest, ACancelDeletesTheOutputOnlyWhenTheRunWouldBeZero) {
  struct Case {
    std::string input;
    int16_t cancel_at;
    int16_t code;
    bool output_kept;
  };
  const Case cases[] = {
      {"AB", 0, 13, false},   // at the very first call
      {"AB", 1, 13, false},   // while reading
      {"AB", 50, 13, false},  // at 100 percent
      {"A\tB", 0, 12, true},  // dropped input: 12 and the file stays
      {text(5000), 25, 13, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << test::readable(c.input.substr(0, 8)) << " cancel at " << c.cancel_at);
    test::RunOptions options;
    options.cancel_at_call = c.cancel_at;
    const test::RunResult got = test::convert(*state, box, c.input, options);
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.output_exists, c.output_kept);
    EXPECT_FALSE(got.intermediate_exists) << "a cancelled run still goes to its end";
    EXPECT_EQ(got.progress, every_second_percent()) << "a cancel does not stop the reports";
    expect_clean_run_after("a cancel");
  }
}

// Each failure of the set-up, the loop and the completion, with what it leaves on disk.
// nullopt: no Navy DIF file.
struct FailureCase {
  const char* what;
  std::string input;
  FaultOp op;
  int nth;
  FaultKind kind;
  bool persistent;
  int16_t code;
  std::optional<std::string> output;
  bool intermediate_kept;
};

TEST_F(DriverTest, EveryFailureGivesItsCodeAndLeavesWhatItShould) {
  const std::string start = csi("1$K");
  const FailureCase cases[] = {
      {"work buffer", "AB", FaultOp::alloc, 1, FaultKind::fail, false, 8, std::nullopt, true},
      {"Navy DIF file cannot be created", "AB", FaultOp::open, 1, FaultKind::fail, false, 1,
       std::nullopt, true},
      {"intermediate file cannot be opened", "AB", FaultOp::open, 2, FaultKind::fail, false, 3, "",
       true},
      {"stream buffers at every size", "AB", FaultOp::alloc, 2, FaultKind::fail, true, 8, "", true},
      {"pushback store", "AB", FaultOp::alloc, 5, FaultKind::fail, true, 8, "", true},
      {"first read", "AB", FaultOp::read, 1, FaultKind::fail, false, 8, "", true},
      {"a text byte's write", text(20000), FaultOp::write, 1, FaultKind::fail, false, 4, "", true},
      {"a later text byte's write", text(30000), FaultOp::write, 2, FaultKind::fail, false, 4,
       start + text(8192 - 5), true},
      {"the document end's write", text(3 * 8192 - 10), FaultOp::write, 2, FaultKind::fail, false,
       4, start + text(8192 - 5), true},
      {"a read in the driver loop", text(20000), FaultOp::read, 2, FaultKind::fail, false, 2, "",
       true},
      {"a read in the leading-token probe", "A", FaultOp::read, 2, FaultKind::fail, false, 13,
       std::nullopt, false},
      {"a write that stores nothing", text(20000), FaultOp::write, 1, FaultKind::store_nothing,
       false, 13, std::nullopt, false},
      {"the final flush", "AB", FaultOp::write, 1, FaultKind::fail, false, 13, std::nullopt, false},
      {"the final flush stores part", "AB", FaultOp::write, 1, FaultKind::store_part, false, 13,
       std::nullopt, false},
      {"the final flush with input dropped", "A\tB", FaultOp::write, 1, FaultKind::fail, false, 13,
       std::nullopt, false},
      {"deleting the intermediate file", "AB", FaultOp::remove, 1, FaultKind::fail, false, 0,
       framed("AB"), true},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    platform::fault_arm(c.op, c.nth, c.kind, c.persistent);
    const test::RunResult got = test::convert(*state, box, c.input);
    EXPECT_TRUE(platform::fault_fired());
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.output_exists, c.output.has_value());
    if (c.output.has_value()) {
      EXPECT_EQ(Bytes{got.output}, Bytes{*c.output});
    }
    EXPECT_EQ(got.intermediate_exists, c.intermediate_kept);
    if (completed(got.code)) {
      EXPECT_EQ(got.progress, every_second_percent());
    }
    platform::fault_clear();
    if (got.intermediate_exists) platform::file_delete(box.path("JQR99INT.TMP").c_str());
    expect_clean_run_after(c.what);
  }
}

TEST_F(DriverTest, AnExceptionListThatCannotBeOpenedStopsBeforeTheOutputIsCreated) {
  const std::string missing_dir = box.path("NO-SUCH-DIR") + "/LIST.LST";
  test::RunOptions options;
  options.extra_options = "/PE=" + missing_dir;
  const test::RunResult got = test::convert(*state, box, "AB", options);
  EXPECT_EQ(got.code, 6);
  EXPECT_FALSE(got.output_exists);
  EXPECT_TRUE(got.intermediate_exists);
  expect_clean_run_after("a missing exception list directory");
}

// Creating the output empties it, so an output that is the intermediate file under any name
// would destroy the input before it is read.  Such a run is refused with 1 before either file
// or the exception list is touched.
TEST_F(DriverTest, AnOutputThatIsTheIntermediateFileIsRefusedBeforeAnythingIsTouched) {
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    const char* output;                                        // the output's name in the sandbox
    void (*make)(const fs::path& in, const fs::path& output);  // how it names the input
  };
  const Case cases[] = {
      {"the same path", "IN.INT", [](const fs::path&, const fs::path&) {}},
      {"a link to the input", "LINK.DIF",
       [](const fs::path& in, const fs::path& out) { fs::create_symlink(in, out); }},
      {"a hard link", "HARD.DIF",
       [](const fs::path& in, const fs::path& out) { fs::create_hard_link(in, out); }},
      {"the input a link to the output", "TARGET.DIF",
       [](const fs::path& in, const fs::path& out) {
         fs::rename(in, out);
         fs::create_symlink(out, in);
       }},
  };
  const std::string document = "AB" + tok("QQX");
  const std::string list_option = "/PE=" + box.path("LIST.LST");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    box.write("IN.INT", document);
    const fs::path in = box.path("IN.INT"), out = box.path(c.output);
    c.make(in, out);
    const int16_t code =
        run_conversion(*state, in.c_str(), out.c_str(), "", list_option.c_str(), nullptr);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(Bytes{box.read("IN.INT")}, Bytes{document}) << "the input is whole";
    EXPECT_TRUE(fs::exists(fs::symlink_status(out))) << "the output's name is still there";
    EXPECT_FALSE(box.exists("LIST.LST")) << "the list is not created either";
    expect_no_leaks();
    for (const char* name : {"IN.INT", "LINK.DIF", "HARD.DIF", "TARGET.DIF"}) {
      fs::remove(box.path(name));
    }
  }
  // A different file of the same contents is a different file.
  box.write("IN.INT", document);
  box.write("COPY.DIF", document);
  const std::string in = box.path("IN.INT"), out = box.path("COPY.DIF");
  EXPECT_EQ(run_conversion(*state, in.c_str(), out.c_str(), "", "", nullptr), 0);
  EXPECT_EQ(Bytes{box.read("COPY.DIF")}, Bytes{framed("AB")});
}

TEST_F(DriverTest, ACancelledRunThatCannotOpenItsInputReturnsThree) {
  platform::fault_arm(FaultOp::open, 2);
  test::RunOptions options;
  options.cancel_at_call = 0;
  const test::RunResult got = test::convert(*state, box, "AB", options);
  EXPECT_EQ(got.code, 3);
  EXPECT_TRUE(got.output_exists) << "an empty Navy DIF file, created the step before";
  EXPECT_EQ(got.progress, std::vector<int16_t>{0});
  expect_clean_run_after("a cancelled run that failed");
}

// Out of memory at the smallest heap that still converts, and just below it.
TEST_F(DriverTest, TheSmallestHeapStillConvertsAndBelowItTheRunEndsWithEight) {
  const std::string input = text(30000);
  struct Case {
    int32_t heap_bytes;
    int16_t code;
  };
  for (const Case& c : {Case{7776, 0}, Case{7768, 8}, Case{504, 8}}) {
    SCOPED_TRACE(c.heap_bytes);
    ASSERT_TRUE(platform::heap_set_capacity(state->heap, c.heap_bytes));
    const test::RunResult got = test::convert(*state, box, input);
    EXPECT_EQ(got.code, c.code);
    if (c.code == 0) {
      EXPECT_EQ(Bytes{got.output}, Bytes{framed(input)});
    }
    if (c.code == 8) {
      EXPECT_TRUE(got.intermediate_exists);
    }
    expect_no_leaks();
    ASSERT_TRUE(platform::heap_set_capacity(state->heap, platform::kArenaBytes));
  }
}

// The option paths and the spill registry outlive a run; the per-run values start again.
TEST_F(DriverTest, WhatOutlivesARunAndWhatStartsAgain) {
  const int16_t held = spill_create(*state, 512);
  ASSERT_EQ(held, 0);
  SpillBuffer* const buffer = state->spills.slots[held];
  state->layout.current_column = 40;
  state->tabs.count = 9;
  state->header_state = 2;
  state->text_start_pending = 0;
  state->warning_flag = 1;
  state->abort_flag = 1;
  test::RunOptions options;
  options.extra_options = "/F=defs.lst";
  const test::RunResult got = test::convert(*state, box, "A#B", options);
  EXPECT_EQ(got.code, 0) << "neither flag carries over";
  EXPECT_EQ(Bytes{got.output}, Bytes{framed("A#B")}) << "no header open, so no '#' tripling";
  EXPECT_EQ(state->layout.current_column, 4);
  EXPECT_EQ(state->tabs.count, 5);
  EXPECT_EQ(state->spills.live, 1);
  EXPECT_EQ(state->spills.slots[held], buffer) << "a run does not clear the registry";
  EXPECT_EQ(test::convert(*state, box, "CD").code, 0);
  EXPECT_STREQ(state->options.f_option_path, "defs.lst");
  EXPECT_EQ(state->options.flags, 0x191) << "the flags are rebuilt on every run: /V /N /T=";
  spill_free(*state, held);
}

// Every heap block, open, read, write and delete of a whole run made to fail in turn, once and
// from then on: a result that the failure tables allow, what they say stays on disk, nothing
// leaked, and a clean run after it.
TEST_F(DriverTest, FaultSweepOverAWholeRun) {
  const std::string body = text(20000);
  const std::string input = tok(4388, {"7"}) + body;
  struct Plan {
    FaultOp op;
    FaultKind kind;
  };
  const Plan plans[] = {
      {FaultOp::alloc, FaultKind::fail},          {FaultOp::open, FaultKind::fail},
      {FaultOp::read, FaultKind::fail},           {FaultOp::read, FaultKind::store_nothing},
      {FaultOp::read, FaultKind::store_part},     {FaultOp::write, FaultKind::fail},
      {FaultOp::write, FaultKind::store_nothing}, {FaultOp::write, FaultKind::store_part},
      {FaultOp::seek, FaultKind::fail},           {FaultOp::remove, FaultKind::fail},
  };
  for (const Plan& plan : plans) {
    for (bool persistent : {false, true}) {
      for (int nth = 1;; ++nth) {
        SCOPED_TRACE(testing::Message() << "op " << static_cast<int>(plan.op) << " kind "
                                        << static_cast<int>(plan.kind) << " call " << nth
                                        << (persistent ? " on" : " once"));
        platform::file_delete(box.path("OUT.DIF").c_str());
        platform::fault_arm(plan.op, nth, plan.kind, persistent);
        const test::RunResult got = test::convert(*state, box, input);
        const bool fired = platform::fault_fired();
        platform::fault_clear();
        const std::vector<int16_t> allowed = {0, 1, 2, 3, 4, 8, 13};
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), got.code), allowed.end()) << got.code;
        // From a read on that never stores a byte, the file cannot be told from one that
        // ends there: the document is what was read up to then.
        const bool reads_nothing =
            plan.op == FaultOp::read && plan.kind == FaultKind::store_nothing && persistent;
        if (got.code == 0) {
          std::string expected = framed(body);
          if (reads_nothing && got.output.size() >= 10) {
            expected = framed(body.substr(0, got.output.size() - 10));
          }
          EXPECT_TRUE(got.output == expected) << test::readable(got.output.substr(0, 40));
        }
        if (plan.op != FaultOp::remove) {
          EXPECT_EQ(got.intermediate_exists, !completed(got.code));
          if (got.code == 13 || got.code == 1) {
            EXPECT_FALSE(got.output_exists);
          }
          if (got.code == 3 || got.code == 8 || got.code == 4 || got.code == 2) {
            EXPECT_TRUE(got.output_exists || got.code == 8);
          }
        }
        if (got.code != 0 && got.code != 13) {
          EXPECT_TRUE(fired);
        }
        expect_no_leaks();
        if (::testing::Test::HasFailure()) return;
        if (!fired) break;
      }
    }
  }
  expect_clean_run_after("the sweep");
}

}  // namespace
}  // namespace jqr
