// Whole documents through the entry point's routine: text, every fixed-sequence command, the
// literal byte, pass-throughs, extended characters, unknown and skip-listed tokens, in each of
// the three reporting modes, with the exception list file checked to the byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/notation.h"
#include "support/sandbox.h"

namespace jqr {
namespace {

using test::Bytes;
using test::csi;
using test::esc;
using test::tok;
using test::tok_raw;

const std::string kUs{test::US};
const std::string kTextStart = csi("1$J");

enum class Mode { silent, list_file, inline_marks };

// One stretch of the document: what the intermediate file holds, what the Navy DIF file gets for
// it, and, for a token without a command row, the characters that are reported.
struct Piece {
  std::string input;
  std::string output;
  std::string reported = {};
};

Piece text(const std::string& t) {
  return {t, t};
}
Piece command(const std::string& token, const std::string& output) {
  return {token, output};
}
Piece unknown(const std::string& token, const std::string& characters) {
  return {token, "", characters};
}

// Text before the first command that needs the text start, commands that may stand before it
// (and an unknown and a skip-listed token, which leave it pending), then every fixed sequence.
std::vector<Piece> letter() {
  return {
      command(tok(4388, {"7"}), ""),  // the leading token
      text("Memo "),
      command(tok(14863), csi("0$O")),
      command(tok(6436, {"2;3m", "9"}), csi("2;3m")),
      unknown(tok("ABC", {"12"}), "ABC"),
      command(tok(4595, {"5"}), ""),
      command(tok(10821), csi("0 F")),
      command(tok(8621, {"1"}), ""),  // skip-listed
      command(tok(12962), kTextStart + csi("4m")),
      text("Dear "),
      command(tok(20546), csi("1m")),
      text("Sir"),
      command(tok(20549), csi("22m")),
      command(tok(12965), csi("24m")),
      command(tok_raw(24311, "\xE9"), "\xE9"),
      command(tok_raw(24311, std::string{test::ESC}), std::string{test::ESC}),
      // The nested token goes with the unknown one, untranslated.
      unknown(tok_raw(20049, "1" + kUs + tok(17000, {"4"}) + "2" + kUs), "QRS"),
      command(tok(17000), csi("$H")),
      command(tok(3336), csi("$I")),
      command(tok(3347), csi("$a")),
      command(tok(10818), csi("2 F")),
      command(tok(18530), csi("1m")),
      command(tok(18533), csi("22m")),
      command(tok(15973), csi("29m")),
      command(tok(15970), csi("9m")),
      text("#1"),
      command(tok(25219), csi("6 F")),
      command(tok(20581), csi("0 F")),
      command(tok(19539), esc("K")),
      command(tok(19525), esc("L")),
      command(tok(19987), esc("L")),
      command(tok(19973), esc("K")),
      command(tok(16840), csi("0$J") + csi("1$J")),
      command(tok(16773), csi("0$J") + csi("1$J")),
      command(tok(16851), csi("0$J") + csi("1$J")),
      command(tok(4581, {"3"}), ""),
      command(tok(4388), ""),  // later in the file it is only skip-listed
      command(tok(6436, {"5C"}), csi("5C")),
      unknown(tok("abc"), "abc"),
      unknown(tok("ABC"), "ABC"),
      // Extended characters in all three sets, and a symbol byte.
      command(tok(19573, {"82", "E3", "9C"}),
              test::bytes({0xFF, 0xF1, 0xB1, 0xFF, 0x00, 0xFF, 0x26, 0x73, 0xFF, 0x00, 0xA3})),
      command(tok(24744, {"15"}), "\xA7"),
      text("End"),
  };
}

std::string list_header(const std::string& output_path) {
  return std::string("JQRTRANSLATOR Exception List \0", 30) + "\r\n" +
         std::string("For file ==> \0", 14) + output_path + "\r\n\r\n";
}

class DocumentMixTest : public test::ConversionTest {
 protected:
  test::RunOptions options_for(Mode mode) const {
    test::RunOptions options;
    if (mode == Mode::list_file) options.extra_options = "/PE=" + box.path("EXCEPT.LST");
    if (mode == Mode::inline_marks) options.extra_options = "/PC";
    return options;
  }

  static std::string intermediate(const std::vector<Piece>& pieces) {
    std::string out;
    for (const Piece& p : pieces) out += p.input;
    return out;
  }

  static std::string body(const std::vector<Piece>& pieces, Mode mode) {
    std::string out;
    for (const Piece& p : pieces) {
      out += p.output;
      if (mode == Mode::inline_marks && !p.reported.empty()) out += "<" + p.reported + "> ";
    }
    return out;
  }

  std::string list_of(const std::vector<Piece>& pieces) const {
    std::string out;
    for (const Piece& p : pieces) {
      if (!p.reported.empty()) out += "<" + p.reported + ">\r\n";
    }
    return out.empty() ? out : list_header(box.path("OUT.DIF")) + out;
  }
};

TEST_F(DocumentMixTest, ALetterConvertsToExactlyItsBytesInEachReportingMode) {
  const std::vector<Piece> pieces = letter();
  const struct {
    const char* name;
    Mode mode;
  } modes[] = {{"silent", Mode::silent},
               {"exception list", Mode::list_file},
               {"inline", Mode::inline_marks}};
  for (const auto& m : modes) {
    SCOPED_TRACE(m.name);
    std::filesystem::remove(box.path("EXCEPT.LST"));
    const test::RunResult got =
        test::convert(*state, box, intermediate(pieces), options_for(m.mode));
    EXPECT_EQ(got.code, 0);
    EXPECT_EQ(Bytes{got.output}, Bytes{test::framed(body(pieces, m.mode))});
    EXPECT_FALSE(got.intermediate_exists);
    EXPECT_EQ(box.exists("EXCEPT.LST"), m.mode == Mode::list_file);
    if (m.mode == Mode::list_file) {
      EXPECT_EQ(Bytes{box.read("EXCEPT.LST")}, Bytes{list_of(pieces)});
    }
  }
}

TEST_F(DocumentMixTest, TheTextStartStandsOnceRightBeforeTheFirstCommandThatNeedsIt) {
  const std::vector<Piece> pieces = letter();
  const std::string output = test::convert(*state, box, intermediate(pieces)).output;
  const std::string before = test::framed("").substr(0, 5) + "Memo " + csi("0$O") + csi("2;3m") +
                             csi("0 F") + kTextStart + csi("4m") + "Dear ";
  EXPECT_EQ(Bytes{output.substr(0, before.size())}, Bytes{before});
  // Later copies of it belong to the text restarts, each behind its own ESC "[0$J".
  const std::string restart = csi("0$J") + kTextStart;
  size_t copies = 0;
  for (size_t at = output.find(kTextStart); at != std::string::npos;
       at = output.find(kTextStart, at + 1)) {
    if (copies++ > 0) {
      EXPECT_GE(at, 5u);
      EXPECT_EQ(output.compare(at - 5, restart.size(), restart), 0) << "at " << at;
    }
  }
  EXPECT_EQ(copies, 4u);
}

TEST_F(DocumentMixTest, DocumentsWithoutACommandThatNeedsItNeverGetTheTextStart) {
  const std::vector<std::string> documents = {
      "",
      "plain text only",
      tok(13938, {"0", "0", "10", "65"}) + "x" + tok(12499, {"0", "0", "66", "0"}) + tok(4595) +
          tok("ABC") + tok(6436, {"1m"}) + tok(14864) + tok(8621),
  };
  const std::vector<std::string> bodies = {
      "",
      "plain text only",
      csi("10$@") + csi("65$A") + "x" + csi("66$L") + "<ABC> " + csi("1m"),
  };
  test::RunOptions inline_marks;
  inline_marks.extra_options = "/PC";
  for (size_t i = 0; i < documents.size(); ++i) {
    SCOPED_TRACE(test::readable(documents[i]));
    const test::RunResult got = test::convert(*state, box, documents[i], inline_marks);
    EXPECT_EQ(got.code, 0);
    EXPECT_EQ(Bytes{got.output}, Bytes{test::framed(bodies[i])});
  }
}

TEST_F(DocumentMixTest, EachConversionAppendsItsOwnHeaderAndEntriesToTheList) {
  const std::vector<Piece> first = letter();
  const std::vector<Piece> quiet = {text("nothing to report "),
                                    command(tok(17000), kTextStart + csi("$H"))};
  const std::vector<Piece> second = {unknown(tok("XYZ", {"1"}), "XYZ"), text("ok")};
  for (const auto* pieces : {&first, &quiet, &second}) {
    EXPECT_EQ(test::convert(*state, box, intermediate(*pieces), options_for(Mode::list_file)).code,
              0);
  }
  EXPECT_EQ(Bytes{box.read("EXCEPT.LST")}, Bytes{list_of(first) + list_of(second)});
}

TEST_F(DocumentMixTest, ASkipListedTokenEndsAtItsNestedTokensRsAndTheRestIsReadAsInput) {
  // The outer token's bytes after the nested RS come out as text, and its US and RS are stray
  // control bytes: the run completes with the warning.
  const std::string document =
      "a" + tok_raw(8399, "x" + kUs + tok(17000, {"4"}) + "tail" + kUs) + "b";
  for (Mode mode : {Mode::silent, Mode::list_file, Mode::inline_marks}) {
    const test::RunResult got = test::convert(*state, box, document, options_for(mode));
    EXPECT_EQ(got.code, 12);
    EXPECT_EQ(Bytes{got.output}, Bytes{test::framed("atailb")});
  }
  EXPECT_EQ(Bytes{box.read("EXCEPT.LST")}, Bytes{});
}

}  // namespace
}  // namespace jqr
