// Header and footer blocks: the opening token's value sequences, the closing sequences and the
// page number mark, run on real streams; then the opening token bent out of shape.
#include "translate/headers_footers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "input/fields.h"
#include "output/writer.h"
#include "platform/faults.h"
#include "state/token_codes.h"
#include "unit/handler_harness.h"

namespace jqr {
namespace {

using test::Bytes;
using test::csi;
using test::token_rest;

constexpr uint16_t kHeaderOpen = token::kHeaderOpen;  // 29896
constexpr uint16_t kFooterOpen = 28872;
constexpr uint16_t kClose = 24776;
constexpr uint16_t kPageNumber = 14864;

const std::string kAfter = "after";
const std::string kUs{test::US};
const std::string kRs{test::RS};

// The sequences of an opening whose fields 3, 4 and 6 are `f3`, `f4` and `f6`.
std::string header_values(const std::string& f3, const std::string& f4, const std::string& f6) {
  return csi(f3 + "$P") + csi(f3 + "$V") + csi(f4 + "$Q") + csi(f4 + "$W") + csi(f6 + "$D");
}

std::string footer_values(const std::string& f3, const std::string& f4, const std::string& f6) {
  return csi(f3 + "$S") + csi(f3 + "$Y") + csi(f4 + "$T") + csi(f4 + "$Z") + csi(f6 + "$E");
}

class HeaderFooterTest : public test::HandlerTest {
 protected:
  test::HandlerOutcome open(uint16_t code, const std::string& input, int16_t state_before = 0,
                            int fail_write_at = 0) {
    return run({header_footer_open, code, input,
                [=](ConversionState& s) { s.header_state = state_before; }, fail_write_at});
  }
};

TEST_F(HeaderFooterTest, AnOpeningWritesFiveValueSequencesTheFlagSequenceAndTheOpening) {
  struct Case {
    const char* name;
    uint16_t code;
    std::string input;
    std::string output;
    int16_t state;
  };
  const Case cases[] = {
      {"header", kHeaderOpen, token_rest({"7", "8", "1", "2", "0", "3"}),
       header_values("1", "2", "3") + csi("6 F") + csi("1$]"), 1},
      {"header, flag 1", kHeaderOpen, token_rest({"7", "8", "1", "2", "1", "3"}),
       header_values("1", "2", "3") + csi("1$]"), 1},
      {"footer", kFooterOpen, token_rest({"7", "8", "1", "2", "0", "3"}),
       footer_values("1", "2", "3") + csi("6 F") + csi("1$^"), 2},
      {"fields copied whole", kHeaderOpen, token_rest({"", "", "12;3", "0", "1", "x y"}),
       header_values("12;3", "0", "x y") + csi("1$]"), 1},
      {"fields after the sixth produce nothing", kFooterOpen,
       token_rest({"7", "8", "1", "2", "1", "3", "44", "55"}),
       footer_values("1", "2", "3") + csi("1$^"), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = open(c.code, c.input + kAfter);
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.output, Bytes{c.output});
    EXPECT_EQ(got.rest, Bytes{kAfter});
    EXPECT_EQ(state->header_state, c.state);
  }
}

TEST_F(HeaderFooterTest, TheLastZeroOrTwoOfTheFlagFieldDecidesOnTheSixFSequence) {
  struct Case {
    std::string flag;
    bool six_f;
  };
  const Case cases[] = {{"0", true},  {"1", false},  {"2", false},  {"", false},
                        {"20", true}, {"02", false}, {"x0y", true}, {"0a1", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    const auto got = open(kHeaderOpen, token_rest({"7", "8", "1", "2", c.flag, "3"}));
    EXPECT_EQ(got.output,
              Bytes{header_values("1", "2", "3") + (c.six_f ? csi("6 F") : "") + csi("1$]")});
  }
}

TEST_F(HeaderFooterTest, AnOpeningWhileOneIsOpenReplacesTheStateWithoutClosingFirst) {
  const auto got = open(kFooterOpen, token_rest({"7", "8", "1", "2", "1", "3"}), 1);
  EXPECT_EQ(got.output, Bytes{footer_values("1", "2", "3") + csi("1$^")});
  EXPECT_EQ(state->header_state, 2);
}

// A token that breaks the opening's expectations converts what it has and is consumed through
// its own RS; nothing is read or written past the bytes taken in or the buffers.
TEST_F(HeaderFooterTest, AMisshapenOpeningConvertsWhatIsThereAndConsumesTheToken) {
  const std::string a196(196, 'a');
  const std::string b196(196, 'b');
  struct Case {
    const char* name;
    std::string input;
    std::string output;
  };
  const Case cases[] = {
      {"no fields", kRs, header_values("", "", "") + csi("1$]")},
      {"four fields", token_rest({"7", "8", "1", "2"}), header_values("1", "2", "") + csi("1$]")},
      {"field 6 ended by the RS",
       "7" + kUs + "8" + kUs + "1" + kUs + "2" + kUs + "0" + kUs + "3" + kRs,
       header_values("1", "2", "3") + csi("6 F") + csi("1$]")},
      // A nested token is part of the field it stands in; its RS does not end the opening.
      {"a nested token in field 4",
       token_rest({"7", "8", "1", "2" + test::tok("ABC") + "5", "0", "3"}),
       header_values("1", "2" + test::tok("ABC") + "5", "3") + csi("6 F") + csi("1$]")},
      {"field 3 filling the sequence buffer", token_rest({"7", "8", a196, "2", "1", "3"}),
       header_values(a196, "2", "3") + csi("1$]")},
      {"field 3 longer than the sequence buffer",
       token_rest({"7", "8", a196 + "cut", "2", "1", "3"}),
       header_values(a196, "2", "3") + csi("1$]")},
      // Only 500 bytes are kept: field 3 has no US among them, fields 4 to 6 are empty.
      {"field 3 past the work buffer", token_rest({"7", "8", std::string(600, 'a'), "2", "0", "3"}),
       header_values(a196, "", "") + csi("1$]")},
      {"field 6 across the end of the work buffer",
       token_rest({"7", "8", "1", "2", "0", std::string(600, 'b')}),
       header_values("1", "2", b196) + csi("6 F") + csi("1$]")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = open(kHeaderOpen, c.input + kAfter);
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.output, Bytes{c.output});
    EXPECT_EQ(got.rest, Bytes{kAfter});
    EXPECT_EQ(state->header_state, 1);
  }
}

TEST_F(HeaderFooterTest, AFailedOpeningReturnsItsCodeAndKeepsTheStateItHad) {
  const std::string input = token_rest({"7", "8", "1", "2", "0", "3"});
  // Each sequence is five bytes: a write fails at the first byte of each of the seven.
  for (int fail_at : {1, 6, 11, 16, 21, 26, 31}) {
    SCOPED_TRACE(fail_at);
    const auto got = open(kFooterOpen, input, 1, fail_at);
    EXPECT_EQ(got.result, 4);
    EXPECT_EQ(state->header_state, 1);
  }

  const auto read = run({header_footer_open, kHeaderOpen, input, {}, 0, /*fail_next_read=*/true});
  EXPECT_EQ(read.result, 2);
  EXPECT_EQ(read.output, Bytes{""});
  EXPECT_EQ(state->header_state, 0);

  // Cut off by the end of the input: the reader's spaces run out and the read fails.
  const auto cut = open(kHeaderOpen, "7" + kUs + "8" + kUs + "1");
  EXPECT_EQ(cut.result, 2);
  EXPECT_EQ(cut.output, Bytes{""});
  EXPECT_EQ(state->header_state, 0);

  const auto memory = run({header_footer_open, kHeaderOpen, input, [](ConversionState&) {
                             platform::fault_arm(platform::FaultOp::alloc, 1);
                           }});
  EXPECT_EQ(memory.result, 8);
  EXPECT_EQ(memory.output, Bytes{""});
  EXPECT_EQ(state->header_state, 0);
}

// The seven sequences of the opening below, each written alone and the token then consumed:
// what the opening must match when a write goes wrong in the middle of them.
const char* const kOpeningSequences[] = {"1$P", "1$V", "2$Q", "2$W", "3$D", "6 F", "1$]"};

int16_t write_opening_one_by_one(ConversionState& s, FileHandle, FileHandle, uint8_t*, uint16_t,
                                 const CommandRow&) {
  skip_token_rest(s);
  for (const char* body : kOpeningSequences) {
    const std::string sequence = csi(body);
    if (write_output_bytes(s, reinterpret_cast<const uint8_t*>(sequence.data()),
                           static_cast<int16_t>(sequence.size())) < 0) {
      return 4;
    }
  }
  return 0;
}

// A write that stores nothing is latched and the opening goes on: the sequences after the one
// that met it still go out, as they do when each has its write of its own, wherever in them
// the output buffers switch.
TEST_F(HeaderFooterTest, AWriteThatStoresNothingCostsTheOpeningOnlyTheSequenceThatMetIt) {
  const std::string input = token_rest({"7", "8", "1", "2", "0", "3"}) + kAfter;
  constexpr int16_t kBuffer = 64;
  for (int room : {1, 6, 27, 28, 30, 34, 35, 36, 40}) {
    SCOPED_TRACE(room);
    const auto fill_and_arm = [room](ConversionState& s) {
      const std::string filler(2 * kBuffer - room, '.');
      write_output_bytes(s, reinterpret_cast<const uint8_t*>(filler.data()),
                         static_cast<int16_t>(filler.size()));
      platform::fault_arm(platform::FaultOp::write, 1, platform::FaultKind::store_nothing);
    };
    const auto expected =
        run({write_opening_one_by_one, kHeaderOpen, input, fill_and_arm, 0, false, kBuffer});
    const auto got = run({header_footer_open, kHeaderOpen, input, fill_and_arm, 0, false, kBuffer});
    EXPECT_EQ(got.result, expected.result);
    EXPECT_EQ(got.output, expected.output);
    EXPECT_EQ(got.rest, Bytes{kAfter});
  }
}

TEST_F(HeaderFooterTest, AClosingWritesTheClosingOfWhatWasOpenedAndEndsTheBlock) {
  struct Case {
    int16_t state_before;
    std::string output;
  };
  const Case cases[] = {
      {1, csi("0$]") + csi("0 F")}, {2, csi("0$^") + csi("0 F")}, {0, csi("0$^") + csi("0 F")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state_before);
    const auto got = run({header_footer_close, kClose, token_rest({"5"}) + kAfter,
                          [&](ConversionState& s) { s.header_state = c.state_before; }});
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.output, Bytes{c.output});
    EXPECT_EQ(got.rest, Bytes{kAfter});
    EXPECT_EQ(state->header_state, 0);
  }
  for (int fail_at : {1, 6}) {
    SCOPED_TRACE(fail_at);
    const auto got = run({header_footer_close, kClose, kRs + kAfter,
                          [](ConversionState& s) { s.header_state = 2; }, fail_at});
    EXPECT_EQ(got.result, 4);
    EXPECT_EQ(got.rest, Bytes{kRs + kAfter}) << "the token is left unconsumed";
    EXPECT_EQ(state->header_state, 2);
  }
}

TEST_F(HeaderFooterTest, APageNumberMarkIsTwoHashesInsideABlockAndNothingOutside) {
  struct Case {
    int16_t header_state;
    std::string output;
  };
  const Case cases[] = {{0, ""}, {1, "##"}, {2, "##"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header_state);
    const auto got = run({page_number_mark, kPageNumber, token_rest({"3"}) + kAfter,
                          [&](ConversionState& s) { s.header_state = c.header_state; }});
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.output, Bytes{c.output});
    EXPECT_EQ(got.rest, Bytes{kAfter});
  }
  // A '#' that cannot be written is latched by the writer; the mark itself still succeeds.
  const auto failed = run({page_number_mark, kPageNumber, kRs + kAfter,
                           [](ConversionState& s) { s.header_state = 1; }, 1});
  EXPECT_EQ(failed.result, 0);
  EXPECT_EQ(failed.rest, Bytes{kAfter});
  EXPECT_EQ(state->abort_flag, 1);
}

TEST(JoinFieldTextTest, AppendsTheFieldAndTheSuffixBehindTheTextWithoutANewNul) {
  struct Case {
    const char* name;
    int16_t capacity;
    std::string field;  // as it stands in the work buffer
    int16_t field_size;
    std::string joined;
  };
  const Case cases[] = {
      {"field up to its US", 20, "cd" + kUs + "zz", 5, "abcd$P"},
      {"empty field", 20, kUs, 1, "ab$P"},
      {"field without a US ends at its size", 20, "cdef", 3, "abcde$P"},
      {"a long field is cut to keep the suffix", 6, "cdef" + kUs, 5, "abcd$P"},
      {"no room for the field at all", 4, "cd" + kUs, 3, "ab$P"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t buffer[24];
    std::memset(buffer, 0x55, sizeof buffer);
    std::memcpy(buffer, "ab", 3);
    const int16_t length = join_field_text(
        buffer, c.capacity, reinterpret_cast<const uint8_t*>(c.field.data()), c.field_size, "$P");
    ASSERT_EQ(length, static_cast<int16_t>(c.joined.size()));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), static_cast<size_t>(length)), c.joined);
    EXPECT_EQ(buffer[length], 0x55) << "no NUL written behind the text";
  }
}

}  // namespace
}  // namespace jqr
