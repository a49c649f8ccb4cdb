// Hard and soft line ends, run on real streams: the next-line sequence, and the soft line end's
// single space decided from the byte last written and the byte that follows the token.
#include <gtest/gtest.h>

#include <string>

#include "output/backup.h"
#include "platform/faults.h"
#include "unit/handler_harness.h"

namespace jqr {
namespace {

using test::Bytes;
using test::csi;
using test::esc;
using test::token_rest;

constexpr uint16_t kSoftLineEnd = 12755;

const std::string kAfter = "after";
const std::string kUs{test::US};
const std::string kRs{test::RS};

void put_text(ConversionState& s, const std::string& text) {
  write_output_bytes(s, reinterpret_cast<const uint8_t*>(text.data()),
                     static_cast<int16_t>(text.size()));
}

// A line part-way along: a tab stop passed, the column well right of the margin.
void mid_line(ConversionState& s) {
  s.layout.left_margin = 10;
  s.layout.current_column = 33;
  s.tabs.index = 4;
}

class LineEndTest : public test::HandlerTest {};

TEST_F(LineEndTest, AHardLineEndWritesNextLineAndStartsTheLineAtTheLeftMargin) {
  for (uint16_t code : {uint16_t{12744}, uint16_t{13957}, uint16_t{20517}}) {
    SCOPED_TRACE(code);
    const auto got = run({next_line_command, code, token_rest({"4"}) + kAfter, mid_line});
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.output, Bytes{esc("E")});
    EXPECT_EQ(got.rest, Bytes{kAfter});
    EXPECT_EQ(state->layout.current_column, 10);
    EXPECT_EQ(state->tabs.index, 0);
  }
  // The line starts anew before the write, and a failed write leaves the token unread.
  const auto failed = run({next_line_command, 12744, kRs + kAfter, mid_line, 1});
  EXPECT_EQ(failed.result, 4);
  EXPECT_EQ(failed.rest, Bytes{kRs + kAfter});
  EXPECT_EQ(state->layout.current_column, 10);
  EXPECT_EQ(state->tabs.index, 0);
}

TEST_F(LineEndTest, ASoftLineEndLeavesExactlyOneSpaceBetweenTheWords) {
  struct Case {
    const char* name;
    std::string before;  // already written
    std::string input;   // from right after the token characters
    std::string output;
  };
  const Case cases[] = {
      {"after a word", "xyz", kRs, "xyz "},
      {"after a space", "xyz ", kRs, "xyz "},
      {"first field begins with a space", "xyz", token_rest({" 1"}), "xyz"},
      {"first field begins otherwise", "xyz", token_rest({"1 "}), "xyz "},
      {"after a sequence", csi("4m"), kRs, csi("4m") + " "},
      // The byte after the characters is a nested token's ESC: given back, it still opens a
      // level for the skip, so the outer RS ends the token.
      {"nested token first", "xyz", token_rest({test::tok("ABC", {"1"}) + "2"}), "xyz "},
      // Nothing to take back: nothing is written in its place, the following byte decides.
      {"nothing written yet", "", kRs, " "},
      {"nothing written yet, a space follows", "", token_rest({" "}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got =
        run({soft_line_end_command, kSoftLineEnd, c.input + kAfter, [&](ConversionState& s) {
               mid_line(s);
               put_text(s, c.before);
             }});
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.output, Bytes{c.output});
    EXPECT_EQ(got.rest, Bytes{kAfter});
    EXPECT_EQ(state->layout.current_column, 10) << "the space does not count a column";
    EXPECT_EQ(state->tabs.index, 0);
  }
}

// With 64-byte buffers the byte taken back lies in the other buffer, in memory or, once that
// buffer has gone to the file, read back from it; the space lands right behind it either way.
TEST_F(LineEndTest, ASoftLineEndLooksAtTheLastByteAcrossBuffersAndFromTheFile) {
  const std::string a64(64, 'a');
  const std::string b64(64, 'b');
  struct Case {
    const char* name;
    std::string before;
    int taken_back;  // by earlier take-backs, before the line end
    std::string output;
  };
  const Case cases[] = {
      {"into the held-back buffer", a64, 0, a64 + " "},
      {"into the held-back buffer after the first went out", a64 + b64, 0, a64 + b64 + " "},
      {"read back from the file", a64 + b64, 64, a64 + " "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got =
        run({soft_line_end_command, kSoftLineEnd, kRs + kAfter, [&](ConversionState& s) {
               put_text(s, c.before);
               for (int i = 0; i < c.taken_back; ++i) take_back_output_byte(s);
             }});
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.output, Bytes{c.output});
    EXPECT_EQ(got.rest, Bytes{kAfter});
    EXPECT_EQ(state->abort_flag, 0);
  }
}

TEST_F(LineEndTest, AFailedReadBackWritesNoStandInForTheLostByte) {
  const auto got = run({soft_line_end_command, kSoftLineEnd, kRs + kAfter, [](ConversionState& s) {
                          put_text(s, std::string(64, 'a') + std::string(64, 'b'));
                          for (int i = 0; i < 64; ++i) take_back_output_byte(s);
                          platform::fault_arm(platform::FaultOp::seek, 1);
                        }});
  EXPECT_EQ(got.result, 0);
  EXPECT_EQ(state->abort_flag, 1) << "the lost byte is latched as a write error";
  EXPECT_EQ(got.output.data.find('\xff'), std::string::npos);
  ASSERT_FALSE(got.output.data.empty());
  EXPECT_EQ(got.output.data.back(), ' ');
  EXPECT_EQ(got.rest, Bytes{kAfter});
}

TEST_F(LineEndTest, AFailedSoftLineEndReturnsItsCodeWithTheLineNotYetStarted) {
  // The read of the following byte empties the input buffer; the refill behind it fails.
  const auto read = run({soft_line_end_command, kSoftLineEnd, kRs,
                         [](ConversionState& s) {
                           mid_line(s);
                           put_text(s, "xyz");
                         },
                         0, /*fail_next_read=*/true});
  EXPECT_EQ(read.result, 2);
  EXPECT_EQ(read.output, Bytes{"xy"}) << "taken back, not yet written again";
  EXPECT_EQ(state->layout.current_column, 33);
  EXPECT_EQ(state->tabs.index, 4);

  // The space is the first byte of the handler's own that can reach the file.
  const auto write = run({soft_line_end_command, kSoftLineEnd, kRs + kAfter, mid_line, 1});
  EXPECT_EQ(write.result, 4);
  EXPECT_EQ(write.rest, Bytes{kRs + kAfter});
  EXPECT_EQ(state->layout.current_column, 33);
  EXPECT_EQ(state->tabs.index, 4);
}

}  // namespace
}  // namespace jqr
