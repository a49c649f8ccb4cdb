// Token parameter fields, token skipping and token codes, read from real streams.
#include "input/fields.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "input/pushback.h"
#include "input/reader.h"
#include "platform/heap.h"
#include "support/notation.h"
#include "support/sandbox.h"
#include "support/streams.h"

namespace jqr {
namespace {

using test::ESC;
using test::GS;
using test::RS;
using test::US;

// Feeds raw bytes through real input streams and checks how token fields are read, how token
// remainders are skipped and how three characters pack into a token code. Field and skip tests
// open an input, call the readers, then drain the reader, since a right value with the wrong bytes
// left behind would still upset the next read. A US ends a field and is consumed, while an RS
// stays pending until a skip takes it. One test runs whole conversions instead and compares result
// code and output. The token code tests need no streams.
class FieldsTest : public test::ConversionTest {
 protected:
  void TearDown() override {
    // The streams are built on the base fixture's state and box, so they must go before the base
    // tears down.
    streams_.reset();
    test::ConversionTest::TearDown();
  }

  void open(const std::string& input) {
    // Without this reset the new streams would be built while the old ones still exist, because
    // assignment destroys the old object only afterwards.
    streams_.reset();
    streams_ = std::make_unique<test::Streams>(*state, box, input);
    ASSERT_TRUE(streams_->ready());
  }

  // Everything the reader still delivers, pushed-back bytes first.
  std::string rest() {
    std::string bytes;
    // The wider type keeps byte 255 apart from the -1 that marks the end. The loop drains the
    // input, so values must be read before calling this.
    for (int16_t b = next_input_byte(*state); b >= 0; b = next_input_byte(*state)) {
      bytes.push_back(static_cast<char>(b));
    }
    return bytes;
  }

  std::unique_ptr<test::Streams> streams_;
};

struct FieldCase {
  const char* name;
  std::string input;
  int16_t value;
  std::string left;  // what the reader delivers afterwards
};

// GoogleTest finds this by argument lookup and prints the case name in place of the struct's raw
// bytes.
void PrintTo(const FieldCase& c, std::ostream* os) {
  *os << c.name;
}

class DecimalFieldTest : public FieldsTest, public ::testing::WithParamInterface<FieldCase> {};
class HexFieldTest : public FieldsTest, public ::testing::WithParamInterface<FieldCase> {};

// Being strings, these can be joined to literals with +; adding a plain char to a literal would
// move a pointer instead.
const std::string kRs(1, RS);
const std::string kUs(1, US);

TEST_P(DecimalFieldTest, ValueAndWhatIsLeft) {
  open(GetParam().input);
  EXPECT_EQ(read_decimal_field(*state), GetParam().value);
  EXPECT_EQ(test::Bytes{rest()}, test::Bytes{GetParam().left});
}

// Values are kept to 16 bits and read as signed, so 40000 becomes 40000 - 65536 = -25536. A US
// delivers whatever was gathered, even 0 or a negative; before an RS only a positive value
// survives, and the rest become -1. A result of -1 is therefore ambiguous, as 65535 ended by a US
// gives it too. The "\xff" literal is split from "3" because the hex escape would otherwise
// swallow the digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecimalFieldTest,
    ::testing::Values(FieldCase{"digits_ended_by_us", "12" + kUs + "!", 12, "!"},
                      FieldCase{"digits_ended_by_rs_leave_the_rs", "12" + kRs + "!", 12, kRs + "!"},
                      FieldCase{"digits_ended_by_end_of_input", "12", 12, ""},
                      FieldCase{"empty_ended_by_us_is_zero", kUs + "!", 0, "!"},
                      FieldCase{"empty_ended_by_rs_has_no_value", kRs, -1, kRs},
                      FieldCase{"empty_at_end_of_input_has_no_value", "", -1, ""},
                      FieldCase{"zero_ended_by_us", "0" + kUs, 0, ""},
                      FieldCase{"zero_ended_by_rs_has_no_value", "0" + kRs, -1, kRs},
                      FieldCase{"minus_sign_dropped", "-7" + kUs, 7, ""},
                      FieldCase{"point_dropped", "1.5" + kUs, 15, ""},
                      FieldCase{"space_dropped", "1 000" + kUs, 1000, ""},
                      FieldCase{"letters_and_controls_dropped",
                                "1x" + std::string{ESC, GS} + "2\xff" + kUs, 12, ""},
                      FieldCase{"byte_255_is_not_end_of_input",
                                "\xff"
                                "3" +
                                    kUs,
                                3, ""},
                      FieldCase{"wraps_to_negative_ended_by_us", "40000" + kUs, -25536, ""},
                      FieldCase{"wrapped_negative_ended_by_rs_has_no_value", "40000" + kRs, -1,
                                kRs},
                      FieldCase{"65535_is_minus_one", "65535" + kUs, -1, ""},
                      FieldCase{"65536_wraps_to_zero", "65536" + kUs, 0, ""},
                      FieldCase{"hex_letters_are_not_digits", "1F" + kUs, 1, ""},
                      FieldCase{"largest_positive", "32767" + kRs, 32767, kRs}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(HexFieldTest, ValueAndWhatIsLeft) {
  open(GetParam().input);
  EXPECT_EQ(read_hex_field(*state), GetParam().value);
  EXPECT_EQ(test::Bytes{rest()}, test::Bytes{GetParam().left});
}

// Each digit shifts the value by four bits, so only the last four digits count: 12345 leaves
// 0x2345. With the top bit set the result is negative: 8000 gives -32768 before a US, but -1
// before an RS.
INSTANTIATE_TEST_SUITE_P(
    Cases, HexFieldTest,
    ::testing::Values(FieldCase{"upper_case", "1F" + kUs + "!", 31, "!"},
                      FieldCase{"lower_case", "1f" + kUs, 31, ""},
                      FieldCase{"ff", "ff" + kUs, 255, ""},
                      FieldCase{"g_is_dropped", "G1" + kUs, 1, ""},
                      FieldCase{"every_digit", "aBcD" + kUs, 0xABCD - 0x10000, ""},
                      FieldCase{"sign_bit_ended_by_us", "8000" + kUs, -32768, ""},
                      FieldCase{"sign_bit_ended_by_rs_has_no_value", "8000" + kRs, -1, kRs},
                      FieldCase{"high_digits_shift_out", "12345" + kUs, 0x2345, ""},
                      FieldCase{"empty_ended_by_rs", kRs + "!", -1, kRs + "!"},
                      FieldCase{"empty_ended_by_us", kUs, 0, ""},
                      FieldCase{"end_of_input", "7", 7, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FieldsTest, ReadersAfterTheRsGetNoValueAndTheTokenClosesOnce) {
  open("5" + kUs + kRs + "after");
  EXPECT_EQ(read_decimal_field(*state), 5);
  EXPECT_EQ(read_decimal_field(*state), -1);
  EXPECT_EQ(read_hex_field(*state), -1);
  EXPECT_EQ(read_decimal_field(*state), -1) << "the RS stays pending";
  // The skip finds the pending RS at once and consumes it, so the following text starts cleanly.
  EXPECT_EQ(skip_token_rest(*state), 0);
  EXPECT_EQ(rest(), "after");
}

TEST_F(FieldsTest, MillionsOfDigitsWrapInConstantMemory) {
  const std::string digits(3'000'000, '7');
  uint16_t expected = 0;
  // Cutting to 16 bits at every step gives the same result as cutting once at the end, since both
  // work modulo 65536.
  for (size_t i = 0; i < digits.size(); ++i) expected = static_cast<uint16_t>(expected * 10 + 7);
  open(digits + "9" + kUs + "!");
  expected = static_cast<uint16_t>(expected * 10 + 9);
  // Reset after opening, so that earlier peaks cannot hide an allocation made while the digits are
  // read.
  platform::heap_reset_high_water(state->heap);
  const int32_t before = platform::heap_high_water(state->heap);
  EXPECT_EQ(read_decimal_field(*state), static_cast<int16_t>(expected));
  EXPECT_EQ(platform::heap_high_water(state->heap), before);
  EXPECT_EQ(rest(), "!");
}

// 12 US, a nested token, 34 US RS, then text.
const std::string kNested = "12" + kUs + test::tok("ABC", {"5"}) + "34" + kUs + kRs + "text";

TEST_F(FieldsTest, SkipTokenRestStopsAtTheBalancingRs) {
  open(kNested);
  // The nested token's ESC opens a level that its own RS closes; the second RS then ends the skip.
  EXPECT_EQ(skip_token_rest(*state), 0);
  EXPECT_EQ(rest(), "text");
}

TEST_F(FieldsTest, SkipToRsStopsAtTheNestedTokensRs) {
  open(kNested);
  // No levels are counted here, so the first RS ends the skip even though it belongs to the nested
  // token.
  EXPECT_EQ(skip_to_rs(*state), 0);
  EXPECT_EQ(test::Bytes{rest()}, test::Bytes{"34" + kUs + kRs + "text"});
}

TEST_F(FieldsTest, EveryEscOpensALevelWithOrWithoutGs) {
  // The first RS closes the level opened by the bare ESC and the second closes the token. If only
  // ESC GS counted, an RS would be left before the text.
  open(std::string{ESC, 'x', RS, RS} + "text");
  skip_token_rest(*state);
  EXPECT_EQ(rest(), "text");
}

TEST_F(FieldsTest, SkipsStopAtEndOfInput) {
  open(std::string{ESC, ESC, 'a'});
  EXPECT_EQ(skip_token_rest(*state), 0);
  EXPECT_EQ(next_input_byte(*state), -1);
  open("abc");
  EXPECT_EQ(skip_to_rs(*state), 0);
  EXPECT_EQ(next_input_byte(*state), -1);
}

TEST_F(FieldsTest, NestingThousandsDeepIsSkippedWhole) {
  // More than 65,535 levels, so a 16-bit level counter would wrap, and recursing once per token
  // would strain the call stack.
  constexpr int kDepth = 100'000;
  std::string input;
  for (int i = 0; i < kDepth; ++i) input += std::string{ESC, GS} + "ABC1" + kUs;
  input += std::string(kDepth, RS);  // closes the nested tokens
  input += kRs + "text";             // closes the token being skipped
  open(input);
  skip_token_rest(*state);
  EXPECT_EQ(rest(), "text");
}

TEST_F(FieldsTest, PushedBackBytesAreReadFirst) {
  open(kUs + "tail");
  // Pushed-back bytes come out in the order they went in, giving 24 and not 42; the US from the
  // stream then ends the field.
  push_back_byte(*state, '4');
  push_back_byte(*state, '2');
  EXPECT_EQ(read_decimal_field(*state), 24);
  EXPECT_EQ(rest(), "tail");
}

// Whole runs over tokens that the end of the input cuts off, or that stretch the field readers
// and the skip: each ends with its result code and nothing left behind.
TEST_F(FieldsTest, CutAndOverlongTokensEndTheRunWithTheirResultCode) {
  std::string unclosed = std::string{ESC, GS} + "HNL";
  for (int i = 0; i < 100'000; ++i) unclosed += std::string{ESC, GS} + "ABC1" + kUs;
  const std::string digits(2'000'000, '7');
  uint16_t wrapped = 0;
  for (const char d : digits) wrapped = static_cast<uint16_t>(wrapped * 10 + (d - '0'));
  struct Case {
    const char* name;
    std::string input;
    int16_t code;
    std::string body;  // the Navy DIF file inside its frame
  };
  // The cut HNL tokens are still carried out although their RS never arrives, so all three expect
  // this output.
  const std::string next_line = test::csi("1$J") + test::esc("E");
  const Case cases[] = {
      {"cut inside a field", std::string{ESC, GS} + "HNL12", 0, next_line},
      {"cut inside a nested token",
       std::string{ESC, GS} + "HNL1" + std::string{ESC, GS} + "ABC2" + kUs, 0, next_line},
      {"100000 nested tokens never closed", unclosed, 0, next_line},
      {"a page length of two million digits", test::tok(12499, {"0", "0", digits, "0"}) + "x", 0,
       test::csi(std::to_string(static_cast<int16_t>(wrapped)) + "$L") + "x"},
  };
  // The rows share one state, so each run also shows that the previous one left nothing that
  // disturbs it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::RunResult run = test::convert(*state, box, c.input);
    EXPECT_EQ(run.code, c.code);
    EXPECT_EQ(test::Bytes{run.output}, test::Bytes{test::framed(c.body)});
    EXPECT_FALSE(run.intermediate_exists);
  }
  EXPECT_EQ(test::convert(*state, box, "ab" + std::string{ESC}).code, 5)
      << "an ESC as the last byte has no token mark";
}

struct CodeCase {
  uint8_t characters[3];
  uint16_t code;
};

TEST(TokenCodeTest, PacksTheThreeCharacters) {
  // The first two characters count from 64 and the third by its place in an alphabet where A is 1,
  // 0 is 27 and 9 is 36. They are ORed together at bits 0, 5 and 10: DID is 4 | 9 << 5 | 4 << 10 =
  // 4388. A first character below 64 goes negative and fills the high bits: '0' gives -16, or
  // 0xFFF0.
  const CodeCase cases[] = {
      {{'A', 'A', 'A'}, 1057},
      {{'Z', 'Z', 'Z'}, 27482},
      {{'D', 'I', 'D'}, 4388},
      {{'H', 'N', 'L'}, 12744},
      {{'A', 'A', '9'}, 33 | 36 << 10},
      {{'A', 'A', '0'}, 33 | 27 << 10},
      {{'A', '@', 'A'}, 1025},
      // Third characters outside the alphabet all count as a space.
      {{'A', 'A', ' '}, 33},
      {{'A', 'A', '?'}, 33},
      {{'A', 'A', 'a'}, 33},
      {{'A', 'A', 0}, 33},
      {{'A', 'A', 0xFF}, 33},
      // First and second characters outside 'A'-'Z' spill into the neighbouring bits.
      {{'0', 'A', 'A'}, 0xFFF0},
      {{'0', 'Z', '9'}, 0xFFF0 | 26 << 5 | 36 << 10},
      {{'a', 'A', 'A'}, 1057},
      {{'A', 'a', 'A'}, 1057},
      {{'A', 0, 'A'}, 0xFC01},
      {{0xFF, 'A', 'A'}, 0x04BF},
      {{0, 0, 0}, 0xFFC0},
  };
  for (const CodeCase& c : cases) {
    // The length is given because the characters have no terminator and may include zero bytes.
    EXPECT_EQ(token_code_of(c.characters), c.code)
        << test::readable(std::string(reinterpret_cast<const char*>(c.characters), 3));
  }
}

TEST(TokenCodeTest, AFirstCharacterBelow64SetsTheHighBits) {
  uint8_t characters[3] = {'0', 0, 0};
  for (int c1 = 0; c1 < 256; ++c1) {
    // Steps of 5 keep the loop short yet still reach both ends, 0 and 255.
    for (int c2 = 0; c2 < 256; c2 += 5) {
      characters[1] = static_cast<uint8_t>(c1);
      characters[2] = static_cast<uint8_t>(c2);
      // '0' alone contributes 65520, and ORing in the other characters can only add bits, so no
      // pair brings the code lower.
      ASSERT_GE(token_code_of(characters), 65520);
    }
  }
}

}  // namespace
}  // namespace jqr
