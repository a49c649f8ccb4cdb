// How a file name's bytes are shown as text: in a title or a page, and in a one-line message.
#include "common/display_name.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/messages.h"

namespace jqr::cli {
namespace {

constexpr const char* kR = "\xEF\xBF\xBD";  // U+FFFD

struct NameCase {
  std::string name;     // the bytes
  std::string display;  // for a title or a web page
  std::string message;  // for a message
};

std::string r(int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += kR;
  return out;
}

// A title or a page shows each stray byte as U+FFFD; a message writes it as an escape, so that
// two names that differ only there give two lines.
TEST(DisplayName, EachByteOutsideWellFormedUtf8BecomesOneReplacementOrOneEscape) {
  const NameCase cases[] = {
      {"letter.dif", "letter.dif", "letter.dif"},
      {"caf\xC3\xA9.dif", "caf\xC3\xA9.dif", "caf\xC3\xA9.dif"},     // UTF-8 stays
      {"caf\xE9.dif", "caf" + r(1) + ".dif", "caf\\xe9.dif"},        // Latin-1
      {"caf\xFF.dif", "caf" + r(1) + ".dif", "caf\\xff.dif"},        // another byte
      {"\xF0\x9F\x93\x84", "\xF0\x9F\x93\x84", "\xF0\x9F\x93\x84"},  // four bytes
      {"\xC0\xAF", r(2), "\\xc0\\xaf"},                              // an overlong '/'
      {"\xE0\x80\xAF", r(3), "\\xe0\\x80\\xaf"},                     // overlong in three bytes
      {"\xED\xA0\x80", r(3), "\\xed\\xa0\\x80"},                     // a surrogate
      {"\xF4\x90\x80\x80", r(4), "\\xf4\\x90\\x80\\x80"},            // past U+10FFFF
      {"\xF5\x80\x80\x80", r(4), "\\xf5\\x80\\x80\\x80"},            // no such lead byte
      {"a\xE2\x82", "a" + r(2), "a\\xe2\\x82"},                      // cut off at the end
      {"\xE2\x82"
       "b",
       r(2) + "b", "\\xe2\\x82b"},      // cut off by an ASCII byte
      {"\x80x", r(1) + "x", "\\x80x"},  // a lone continuation byte
      {"a\nb", "a\nb", "a\\nb"},
      {"a\\nb", "a\\nb", "a\\\\nb"},     // a backslash and an n, not a newline
      {"a\\xe9", "a\\xe9", "a\\\\xe9"},  // nor a stray byte
      {"tab\there\r", "tab\there\r", "tab\\there\\r"},
      {"\x1b[31mred", "\x1b[31mred", "\\x1b[31mred"},
      {std::string("nul\0x", 5), std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\x7f", "del\\x7f"},
      {"csi\xC2\x9B"
       "2J",
       "csi\xC2\x9B"
       "2J",
       "csi\\u009b2J"},                                  // C1, as UTF-8
      {"nbsp\xC2\xA0", "nbsp\xC2\xA0", "nbsp\xC2\xA0"},  // past C1: a character
      {"\x9b"
       "2J",
       r(1) + "2J", "\\x9b2J"},  // C1 as a raw byte
  };
  std::set<std::string> names, messages;
  for (const NameCase& c : cases) {
    EXPECT_EQ(display_name(c.name), c.display) << c.message;
    EXPECT_EQ(message_name(c.name), c.message) << c.message;
    EXPECT_EQ(display_name(c.message), c.message) << "valid UTF-8";
    names.insert(c.name);
    messages.insert(c.message);
  }
  EXPECT_EQ(messages.size(), names.size()) << "no two names give one message";
}

TEST(DisplayName, AMessageNamingAnyFileIsOneLineOfUtf8) {
  const std::string name = "../odd\n\x1b]0;title\x07\xE9\xC2\x85.int";
  const std::string quoted = quoted_path(name, false);
  EXPECT_EQ(quoted, "'../odd\\n\\x1b]0;title\\x07\\xe9\\u0085.int'");
  ResultContext context;
  context.input = name;
  context.output = name;
  for (const int16_t code : {2, 3, 5, 12}) {
    const std::string line = describe_result(code, context);
    EXPECT_EQ(line.find_first_of(std::string("\n\r\x1b\x07", 4)), std::string::npos) << line;
    EXPECT_EQ(display_name(line), line) << "valid UTF-8";
  }
  EXPECT_EQ(quoted_path("-", false), "standard input");
}

}  // namespace
}  // namespace jqr::cli
