// The command options: flags, paths and the version text.

#include "host/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/sandbox.h"

namespace jqr {
namespace {

// Parses `args` (as writable copies, since parsing raises letters in place) into `s`.
std::vector<std::string> parse(ConversionState& s, std::vector<std::string> args) {
  // The pointers refer to the buffers inside `args`, so the vector must not grow or be reassigned
  // until the parse is over. Returning it lets a caller see what the parse changed in place.
  std::vector<char*> pointers;
  for (std::string& a : args) pointers.push_back(a.data());
  // Zero is expected for every list passed here, a refused path included, so callers learn of a
  // refusal only from the field it leaves empty.
  EXPECT_EQ(parse_options(s, static_cast<int16_t>(pointers.size()), pointers.data()), 0);
  return args;
}

struct FlagCase {
  std::vector<std::string> args;
  int16_t flags;
};

TEST(ParseOptions, FlagsFollowTheTableInOrder) {
  // Each row gives the whole flag word, not just the bits an option adds. With no arguments it is
  // 0x01; /I replaces that bit with 0x02, and a later /B sets it again. So /I then /B gives 0x03,
  // while /B then /i ends at 0x02.
  const FlagCase cases[] = {
      {{}, 0x01},
      {{"/pc"}, 0x29},
      {{"/PE", "/PC"}, 0x29},
      {{"/PC", "/PE"}, 0x29},
      {{"/PEX"}, 0x09},
      {{"/P", "/X", "", "PE"}, 0x01},
      {{"/I"}, 0x02},
      {{"/I", "/B"}, 0x03},
      {{"/B", "/i"}, 0x02},
      {{"/d", "/o", "/n"}, 0xC5},
      {{"/V1"}, 0x101},
      {{"/f=x"}, 0x201},
      {{"/t=x"}, 0x11},
      {{"/pe=x"}, 0x09},
  };
  for (const FlagCase& c : cases) {
    auto s = test::fresh_state();
    // No row expects 0x7FFF, so a bit left over from before the parse makes the comparison fail.
    s->options.flags = 0x7FFF;  // rebuilt on every parse
    parse(*s, c.args);
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(s->options.flags, c.flags) << shown;
  }
}

TEST(ParseOptions, OnlyTheFirstThreeCharactersAreRaisedAndTheChangeStays) {
  auto s = test::fresh_state();
  // The third character differs in each argument: "=" has no capital, "a" is also the first
  // character of the version text, and 0xE9 lies outside ASCII and must stay as it is.
  const auto args = parse(*s, {"/t=c:\\tmp\\", "/vabc", "/x\xe9y"});
  EXPECT_EQ(args[0], "/T=c:\\tmp\\");
  EXPECT_EQ(args[1], "/VAbc");
  EXPECT_EQ(args[2], "/X\xe9y");
  EXPECT_STREQ(s->options.intermediate_path, "c:\\tmp\\JQR99INT.TMP");
  EXPECT_STREQ(s->options.version_text, "Abc");
}

// One argument and all three paths expected after it, so a row also shows that the two options it
// does not name keep their defaults.
struct PathCase {
  std::string arg;
  std::string intermediate, exception_list, f_option;
};

TEST(ParseOptions, PathsTakeTheWholeValueAndATrailingSeparatorNamesTheDefaultFile) {
  // An empty value gives an empty path, not the default name. A separator inside the value, as in
  // "a/b", appends nothing; only one at the end does.
  const PathCase cases[] = {
      {"/PE=C:\\LISTS\\", "JQR99INT.TMP", "C:\\LISTS\\EXCEPT.LST", "JQRDEF.LST"},
      {"/PE=C:\\LISTS", "JQR99INT.TMP", "C:\\LISTS", "JQRDEF.LST"},
      {"/T=/tmp/doc.int", "/tmp/doc.int", "EXCEPT.LST", "JQRDEF.LST"},
      {"/T=D:\\", "D:\\JQR99INT.TMP", "EXCEPT.LST", "JQRDEF.LST"},
      {"/F=\\", "JQR99INT.TMP", "EXCEPT.LST", "\\JQRDEF.LST"},
      {"/T=", "", "EXCEPT.LST", "JQRDEF.LST"},
      {"/PE=", "JQR99INT.TMP", "", "JQRDEF.LST"},
      // This platform's own separator names a directory just as the backslash does.
      {"/PE=lists/", "JQR99INT.TMP", "lists/EXCEPT.LST", "JQRDEF.LST"},
      {"/T=sub/", "sub/JQR99INT.TMP", "EXCEPT.LST", "JQRDEF.LST"},
      {"/F=dir/", "JQR99INT.TMP", "EXCEPT.LST", "dir/JQRDEF.LST"},
      {"/T=/", "/JQR99INT.TMP", "EXCEPT.LST", "JQRDEF.LST"},
      {"/PE=a/b", "JQR99INT.TMP", "a/b", "JQRDEF.LST"},
  };
  for (const PathCase& c : cases) {
    // Paths survive from one parse to the next, so a shared state would carry one row's path into
    // the next row's defaults.
    auto s = test::fresh_state();
    parse(*s, {c.arg});
    EXPECT_EQ(s->options.intermediate_path, c.intermediate) << c.arg;
    EXPECT_EQ(s->options.exception_list_path, c.exception_list) << c.arg;
    EXPECT_EQ(s->options.f_option_path, c.f_option) << c.arg;
  }
}

// A cut path could name another file; a value that does not fit is refused instead.
TEST(ParseOptions, OverlongPathsAreRefusedNotCut) {
  const int limit = kPathCapacity - 1;
  const std::string longest(limit, 'p');
  const std::string too_long(limit + 1, 'p');
  struct Case {
    std::string prefix, default_name;
    // Returns a pointer into the given state, so the same checks can run on each of the three path
    // fields.
    char* (*field)(ConversionState&);
  };
  const Case cases[] = {
      {"/T=", "JQR99INT.TMP", [](ConversionState& s) { return s.options.intermediate_path; }},
      {"/PE=", "EXCEPT.LST", [](ConversionState& s) { return s.options.exception_list_path; }},
      {"/F=", "JQRDEF.LST", [](ConversionState& s) { return s.options.f_option_path; }},
  };
  for (const Case& c : cases) {
    auto s = test::fresh_state();
    parse(*s, {c.prefix + longest});
    EXPECT_EQ(std::string(c.field(*s)), longest) << c.prefix << " keeps the whole limit";
    // The field still holds the longest path from the parse before, so the empty result shows that
    // a refusal clears the old value.
    parse(*s, {c.prefix + too_long});
    EXPECT_EQ(std::string(c.field(*s)), "") << c.prefix;

    // A directory that leaves room for exactly the default name, and one character less.
    const std::string fits(limit - c.default_name.size() - 1, 'd');
    for (const std::string separator : {"\\", "/"}) {
      parse(*s, {c.prefix + fits + separator});
      // For "JQR99INT.TMP", 12 characters, the directory has limit - 13; with the separator and
      // the name the path is exactly `limit` long. The extra "d" below makes it limit + 1.
      EXPECT_EQ(std::string(c.field(*s)), fits + separator + c.default_name) << c.prefix;
      parse(*s, {c.prefix + fits + "d" + separator});
      EXPECT_EQ(std::string(c.field(*s)), "") << c.prefix << " with no room for the default name";
    }
  }
}

TEST(ParseOptions, VersionTextIsCutToSevenCharactersWithItsFirstRaised) {
  auto s = test::fresh_state();
  parse(*s, {"/Vabcdefghij"});
  EXPECT_STREQ(s->options.version_text, "Abcdefg");
  // The same state still holds "Abcdefg", so a bare /V must empty the text.
  parse(*s, {"/V"});
  EXPECT_STREQ(s->options.version_text, "");
  parse(*s, {"/v2"});
  EXPECT_STREQ(s->options.version_text, "2");
}

TEST(ParseOptions, PathsAndVersionOutliveAParseThatDoesNotSetThem) {
  auto s = test::fresh_state();
  parse(*s, {"/T=first.int", "/PE=first.lst", "/F=first.def", "/V7"});
  parse(*s, {"/B"});
  EXPECT_STREQ(s->options.intermediate_path, "first.int");
  EXPECT_STREQ(s->options.exception_list_path, "first.lst");
  EXPECT_STREQ(s->options.f_option_path, "first.def");
  EXPECT_STREQ(s->options.version_text, "7");
  // The flags do not persist as the paths do: the bits 0x10, 0x08, 0x200 and 0x100 that the first
  // parse's options set are gone.
  EXPECT_EQ(s->options.flags, 0x01);

  parse(*s, {"/T=sub/"});
  parse(*s, {});
  EXPECT_STREQ(s->options.intermediate_path, "sub/JQR99INT.TMP") << "a directory's file stays too";
}

}  // namespace
}  // namespace jqr
