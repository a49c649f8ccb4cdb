// jqr18t show and encode on the sample documents: the notation round trip through the real
// program, the preview, colour, and the errors of both commands.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <random>
#include <thread>

#include "jqr18t.h"
#include "program_fixture.h"
#include "support/notation.h"

namespace jqr::test {
namespace {

// Base names shared by three kinds of file: the notation in examples (.jqn), the rendered page
// beside it (.html), and the .int and .dif that prepare() makes in the test's own folder. A name
// added here therefore needs both its .jqn and its .html in examples.
const char* const kSamples[] = {"letter", "menu", "newsletter", "unknown-tokens"};

std::string sample_path(const std::string& name) {
  return std::string(JQR_SOURCE_DIR) + "/examples/" + name + ".jqn";
}

// The tests here start real processes and judge them by exit status, the two output streams and
// the files left behind. What they add to the base fixture is prepare(), which gives a test a
// sample in both of its encoded forms.
class ShowEncodeTest : public ProgramTest {
 protected:
  // Encodes and converts a sample; returns false when either step failed.
  bool prepare(const std::string& name) {
    // Leaves name.int and name.dif in the working folder; the second comes from convert, which is
    // given no output name and writes beside its input. The checks are EXPECT because ASSERT needs
    // a function returning void, so a caller wraps the returned bool in ASSERT_TRUE to stop there.
    const ProgramRun encoded = run({"encode", sample_path(name), "-o", name + ".int"});
    EXPECT_EQ(encoded.status, 0) << encoded.err;
    const ProgramRun converted = run({"convert", name + ".int"});
    EXPECT_EQ(converted.status, 0) << converted.err;
    return encoded.status == 0 && converted.status == 0;
  }
};

TEST_F(ShowEncodeTest, ShowThenEncodeGivesBackTheSamplesByteForByte) {
  for (const char* name : kSamples) {
    ASSERT_TRUE(prepare(name)) << name;
    // The two files hold different bytes for the same sample, so both the intermediate and the
    // Navy DIF view make the trip. No view is named, which leaves the choice to show, and encode
    // works from the notation alone.
    for (const std::string& file : {std::string(name) + ".int", std::string(name) + ".dif"}) {
      const ProgramRun shown = run({"show", file});
      ASSERT_EQ(shown.status, 0) << shown.err;
      const ProgramRun back = run({"encode", "-"}, shown.out);
      ASSERT_EQ(back.status, 0) << back.err;
      EXPECT_EQ(Bytes{back.out}, Bytes{read(file)}) << file;
    }
  }
}

TEST_F(ShowEncodeTest, ShowThenEncodeGivesBackRandomBytesInBothViews) {
  // The fixed seed makes a failing document come up again on the next run. Lengths start at 0, so
  // an empty document is allowed, and the bytes cover 0 to 255, including NUL and ESC.
  std::mt19937 rng(6);
  std::uniform_int_distribution<int> byte(0, 255), length(0, 2000);
  for (int i = 0; i < 20; ++i) {
    std::string doc;
    for (int n = length(rng); n > 0; --n) doc += static_cast<char>(byte(rng));
    if (i % 2 == 0) doc = "\x1b[1$K" + doc;  // looks like a Navy DIF document
    write("random.bin", doc);
    // Both views are forced on each document whatever its first bytes are. The documents with the
    // Navy DIF start are thus also read as intermediate, and the purely random ones as Navy DIF;
    // neither mismatch may lose a byte.
    for (const char* view : {"--intermediate", "--dif"}) {
      const ProgramRun shown = run({"show", view, "random.bin"});
      ASSERT_EQ(shown.status, 0) << shown.err;
      const ProgramRun back = run({"encode"}, shown.out);
      ASSERT_EQ(back.status, 0) << back.err << "\n" << shown.out;
      EXPECT_EQ(Bytes{back.out}, Bytes{doc}) << view;
    }
  }
}

TEST_F(ShowEncodeTest, PreviewOfTheLetter) {
  ASSERT_TRUE(prepare("letter"));
  const ProgramRun r = run({"show", "--preview", "letter.dif"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Each fragment is looked for on its own, so their order on the page is not checked. The
  // accented and Greek ones show that characters outside ASCII come out as UTF-8, and the line
  // with tabs that tab stops stay tabs.
  for (const char* expected :
       {"--- document start ---\n", "--- header ---\nHarbour Street Press\t\tPage <page>\n",
        "--- footer ---\n", "Zürich", "Dear Ms André,\n", "The Café on the Quay", "naïve",
        "Σ x, πr and Ω", "\tProofs\t2 copies\t£12½\n", "--- document end ---\n"}) {
    EXPECT_NE(r.out.find(expected), std::string::npos) << expected << "\n" << r.out;
  }
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "no colour in a pipe";
}

TEST_F(ShowEncodeTest, PreviewOfTheNewsletterShowsColumnsSideBySide) {
  ASSERT_TRUE(prepare("newsletter"));
  const ProgramRun r = run({"show", "-p", "newsletter.dif"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The run of spaces between the headings is part of what is searched for, so this pins the width
  // of the columns as well as their order. A change to the column layout shows up here first.
  EXPECT_NE(r.out.find("Tides                   Market                  Notices\n"),
            std::string::npos)
      << r.out;
}

TEST_F(ShowEncodeTest, PreviewOfAnIntermediateFileConvertsItFirst) {
  write("doc.int", "A" + tok("HNL") + "B");
  const ProgramRun r = run({"show", "-p", "doc.int"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The HNL token ends the line holding A, and the preview then marks where the text begins before
  // it goes on to B. The whole output is compared, so a stray byte anywhere fails.
  EXPECT_EQ(r.out, "--- document start ---\nA\n--- text ---\n\nB\n--- document end ---\n");
  EXPECT_FALSE(exists("doc.dif")) << "nothing is written beside it";
  EXPECT_TRUE(exists("doc.int"));
  // The tab is dropped by the conversion, so the preview reads AB. Status 12 reports that warning,
  // yet the preview is still written in full; a caller must not take a status other than 0 to mean
  // there is no output.
  const ProgramRun warned = run({"show", "-p", "-"}, "A\tB");
  EXPECT_EQ(warned.status, 12);
  EXPECT_EQ(warned.out, "--- document start ---\nAB\n--- document end ---\n");
  EXPECT_EQ(warned.err,
            "jqr18t: the preview of standard input shows a conversion with warnings: input was "
            "dropped\n");
}

TEST_F(ShowEncodeTest, PreviewOnATerminalShowsTheHeadlineInBold) {
  ASSERT_TRUE(prepare("newsletter"));
  const TerminalRun terminal = run_in_terminal(spec({"show", "-p", "newsletter.dif"}));
  EXPECT_EQ(terminal.status, 0);
  // 0;1 resets and turns bold on, and the 0 after the headline turns it off again, so the rest of
  // the line must be plain. No colour option is given: the terminal alone brings the sequences
  // out, where the letter's preview through a pipe has none.
  EXPECT_NE(terminal.screen.find("\x1b[0;1mHARBOUR NEWS\x1b[0m - spring issue"), std::string::npos)
      << terminal.screen;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(ShowEncodeTest, HtmlOfTheLetterIsWrittenWholeToItsFile) {
  ASSERT_TRUE(prepare("letter"));
  const ProgramRun r = run({"show", "--html", "letter.dif", "-o", "letter.html"});
  ASSERT_EQ(r.status, 0) << r.err;
  // With -o the page goes to the file alone: standard output stays empty, and so does standard
  // error, since nothing went wrong.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  const std::string page = read("letter.html");
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
  EXPECT_TRUE(page.ends_with("</html>\n"));
  EXPECT_TRUE(contains(page, "<title>letter.dif</title>"));
  EXPECT_TRUE(contains(page, "Page <span class=\"page-number\">1</span>"));
  EXPECT_TRUE(contains(page, "<u>The Café on the Quay</u>"));
  EXPECT_TRUE(contains(page, "<details class=\"unshown\">"));
}

TEST_F(ShowEncodeTest, TheRenderedSamplesInExamplesAreCurrent) {
  for (const char* name : kSamples) {
    ASSERT_TRUE(prepare(name)) << name;
    const ProgramRun r = run({"show", "--html", std::string(name) + ".dif"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::ifstream committed(std::string(JQR_SOURCE_DIR) + "/examples/" + name + ".html");
    // The page is compared whole with the one kept in the source tree, so a deliberate change to
    // the HTML has to come with freshly rendered examples. A file that cannot be opened reads as
    // an empty string and fails with the same advice.
    EXPECT_EQ(r.out, std::string(std::istreambuf_iterator<char>(committed), {}))
        << name << ": run scripts/render-examples.sh";
  }
}

TEST_F(ShowEncodeTest, HtmlOfAnIntermediateFileConvertsItFirst) {
  write("doc.int", tok("BBT") + "Bold" + tok("EBT"));
  const ProgramRun r = run({"show", "--html", "doc.int"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "<div class=\"line\"><b>Bold</b></div>")) << r.out;
  EXPECT_FALSE(exists("doc.dif"));
  // Without --marks the page shows the text as it is set; with it, places that have no visible
  // form, such as the start of the document, are named in data-mark attributes.
  const ProgramRun marked = run({"show", "--html", "--marks", "doc.int"});
  EXPECT_TRUE(contains(marked.out, "data-mark=\"document start, text start\"")) << marked.out;
}

TEST_F(ShowEncodeTest, HtmlOfBadInputSaysSoInOneLineOrMarksIt) {
  // In an intermediate file an ESC has to be followed by GS. Here X follows, so the conversion
  // stops with status 5, and there is nothing to draw a page from.
  write("broken.int", "A\x1bX");
  const ProgramRun broken = run({"show", "--html", "broken.int", "-o", "broken.html"});
  EXPECT_EQ(broken.status, 5);
  EXPECT_EQ(std::count(broken.err.begin(), broken.err.end(), '\n'), 1) << broken.err;
  EXPECT_FALSE(exists("broken.html")) << "no page for a document that did not convert";
  // The first fault is at byte 7: the start sequence takes bytes 0 to 4, "ok" takes 5 and 6, and
  // 0x90 comes next. The end sequence fills 8 to 12, and the second fault is the unfinished
  // sequence from byte 13. Unlike a failed conversion, faults in a Navy DIF document leave the
  // status at 0, and the page lists them.
  write("cut.dif", framed("ok\x90") + "\x1b[1");
  const ProgramRun cut = run({"show", "--html", "cut.dif", "-o", "cut.html"});
  EXPECT_EQ(cut.status, 0);
  EXPECT_EQ(cut.err,
            "jqr18t: 'cut.dif' has 2 places that could not be read as Navy DIF, the first at "
            "byte 7; the page marks and lists them\n");
  EXPECT_TRUE(contains(read("cut.html"), "<details class=\"faults\" open>"));
  write("old.html", "kept");
  EXPECT_EQ(run({"show", "--html", "broken.int", "-o", "old.html"}).status, 5);
  EXPECT_EQ(read("old.html"), "kept") << "a failed show leaves an existing page alone";
  const ProgramRun nowhere = run({"show", "--html", "cut.dif", "-o", "no/dir/page.html"});
  EXPECT_EQ(nowhere.status, 1);
  // Status 64 is for a command line that makes no sense, told apart from 5 for a bad document and
  // 1 for an output that cannot be created. --html and --preview exclude each other because they
  // ask for two different outputs.
  EXPECT_EQ(run({"show", "--marks", "cut.dif"}).status, 64) << "--marks needs --html";
  EXPECT_EQ(run({"show", "--html", "--preview", "cut.dif"}).status, 64);
}

TEST_F(ShowEncodeTest, ViewIsDetectedOrChosen) {
  write("doc.dif", framed("AB"));
  // The Navy DIF view puts the start sequence on a line of its own. The intermediate view of the
  // same bytes knows no such sequence, so "[1$K" runs on into the text AB as ordinary characters.
  EXPECT_EQ(run({"show", "doc.dif"}).out, "ESC \"[1$K\"\n\"AB\" ESC \"[0$K\"\n");
  EXPECT_EQ(run({"show", "--intermediate", "doc.dif"}).out, "ESC \"[1$KAB\" ESC \"[0$K\"\n");
  write("doc.int", tok("HNL"));
  EXPECT_EQ(run({"show", "doc.int"}).out, "{HNL}\n");
  EXPECT_EQ(run({"show", "-"}, "A\x82").out, "\"A\" 0x82\n");
}

TEST_F(ShowEncodeTest, ColourOnATerminalOrWhenAskedFor) {
  write("doc.int", tok("HNL"));
  // This output is captured, not shown on a terminal, so "always" has to override the plain output
  // that is otherwise given there.
  EXPECT_NE(run({"show", "--color", "always", "doc.int"}).out.find("\x1b["), std::string::npos);
  EXPECT_EQ(run({"show", "--color", "never", "doc.int"}).out, "{HNL}\n");
  const TerminalRun terminal = run_in_terminal(spec({"show", "doc.int"}));
  // 1;36 is bold cyan. The text searched for ends before the closing brace, so where the colour is
  // switched off again is left open.
  EXPECT_NE(terminal.screen.find("\x1b[1;36m{HNL"), std::string::npos) << terminal.screen;
}

// One run and what it must give. An empty message means that standard error is not compared, while
// the status is checked in every case. The input is passed to the program even when the arguments
// name a file.
struct ErrorCase {
  const char* name;
  std::vector<std::string> args;
  std::string input;  // standard input
  int status;
  std::string message;
};

// An output in a folder that takes no new file (as /proc takes none, even from root) is refused
// for what it is, not for a folder that would be missing, by show (a PDF too, through the same
// door; not run here, where the sanitizers add lines of their own to its errors) and by encode.
TEST_F(ShowEncodeTest, AnOutputWhoseFolderTakesNoNewFileSaysSo) {
  write("doc.int", "AB");
  write("doc.jqn", "\"AB\"\n");
  const std::string output = "/proc/jqr18t-no-such.out";
  // The first list spells out its type so that the braces are deduced as a list of string vectors;
  // the later ones then convert to it.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"show", "doc.int"},
                                               {"show", "-p", "doc.int"},
                                               {"show", "--html", "doc.int"},
                                               {"encode", "doc.jqn"}}) {
    std::vector<std::string> with_output = args;
    with_output.insert(with_output.end(), {"-o", output});
    SCOPED_TRACE(with_output[0] + " " + with_output[1]);
    const ProgramRun r = run(with_output);
    EXPECT_EQ(r.status, 1);
    // Just the start of the message is compared, because the reason after the colon comes from the
    // system. If the message is shorter than this, substr returns what there is and the comparison
    // fails without an exception.
    const std::string told =
        "jqr18t: cannot create '" + output + "': its folder cannot hold a new file: ";
    EXPECT_EQ(r.err.substr(0, told.size()), told) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  // A folder that is missing stays a folder that is missing.
  EXPECT_EQ(run({"show", "doc.int", "-o", "nowhere/doc.txt"}).err,
            "jqr18t: cannot create 'nowhere/doc.txt': No such file or directory\n");
}

TEST_F(ShowEncodeTest, ErrorsOfShowAndEncode) {
  write("doc.int", "AB");
  write("broken.int", "A\x1bX");
  // The error is expected at 2:9, counting lines and columns from 1: two spaces, {HNL} in columns
  // 3 to 7, a space, then oops at 9. The indentation is therefore part of the test.
  write("bad.jqn", "\"fine\"\n  {HNL} oops\n");
  // The quoted text after the open token would be swallowed by it. The message points at the brace
  // in 2:1, where the mistake is, and not at the end of the file, where it is noticed.
  write("open.jqn", "\"fine\"\n{HNL \"the rest of the letter\"\n");
  // Messages are compared whole, so an extra line fails a case too. In the one with unknown
  // tokens, HNX stands at 1:5 and again at 2:1 but is warned of once, at its first place; ZZZ at
  // 2:7 gets its own line, without a suggestion. The cases share one folder and run in order.
  const ErrorCase cases[] = {
      {"missing file",
       {"show", "nothing.dif"},
       "",
       3,
       "jqr18t: cannot open 'nothing.dif': No such file or directory\n"},
      {"preview of a malformed intermediate file",
       {"show", "-p", "broken.int"},
       "",
       5,
       "jqr18t: 'broken.int' is not a valid intermediate file: the ESC at byte 1 (0x1) is not "
       "followed by GS (look at it with 'jqr18t show'): \"A\" >>ESC<< \"X\"\n"},
      {"notation error",
       {"encode", "bad.jqn"},
       "",
       65,
       "jqr18t: bad.jqn:2:9: 'oops' is neither a byte name (ESC GS RS US TAB CR LF), a byte "
       "0xHH nor hexadecimal digits; put text in double quotes\n"},
      {"a token never closed, whose text would vanish",
       {"encode", "open.jqn"},
       "",
       65,
       "jqr18t: open.jqn:2:1: this token is never closed with '}'; a notation that ends inside "
       "a token on purpose ends with EOF\n"},
      {"a token name of two characters",
       {"encode", "-o", "short.int"},
       "{HN}",
       65,
       "jqr18t: <stdin>:1:1: the token name '{HN' has 2 characters before '}'; a token name has "
       "three (\\xHH for a byte that is not printable)\n"},
      {"a token name the filter does not know converts, with a warning",
       {"encode", "-o", "typo.int"},
       "\"a\" {HNX}\n{HNX} {ZZZ}",
       0,
       "jqr18t: <stdin>:1:5: warning: the filter does not know the token '{HNX' and drops it "
       "(convert --mark shows it); did you mean '{HNL'?\n"
       "jqr18t: <stdin>:2:7: warning: the filter does not know the token '{ZZZ' and drops it "
       "(convert --mark shows it)\n"},
      {"notation error on standard input",
       {"encode"},
       "\"open",
       65,
       "jqr18t: <stdin>:1:1: text in quotes is not closed on its line\n"},
      {"encode over its input",
       {"encode", "doc.int", "-o", "doc.int"},
       "",
       64,
       "jqr18t: the output 'doc.int' is the input file; name another output\n"},
      {"bad colour", {"show", "--color", "pink", "doc.int"}, "", 64, ""},
      // A folder is no input, as convert tells it (3).
      {"a folder to show",
       {"show", "afolder"},
       "",
       3,
       "jqr18t: cannot open 'afolder': Is a directory\n"},
      {"a folder to preview",
       {"show", "-p", "afolder"},
       "",
       3,
       "jqr18t: cannot open 'afolder': Is a directory\n"},
      {"a folder to encode",
       {"encode", "afolder", "-o", "f.int"},
       "",
       3,
       "jqr18t: cannot open 'afolder': Is a directory\n"},
      // A name is written escaped, so that the line stays one and a terminal acts on nothing.
      {"a name with a newline and an escape",
       {"encode", "e\nv\x1b[31m.jqn"},
       "",
       65,
       "jqr18t: e\\nv\\x1b[31m.jqn:1:1: the token name '{HN' has 2 characters before '}'; a token "
       "name has three (\\xHH for a byte that is not printable)\n"},
      // The two kinds encode writes and reads back are named for what they are.
      {"a Navy DIF document to encode",
       {"encode", "done.dif", "-o", "done.int"},
       "",
       65,
       "jqr18t: done.dif:1:1: unexpected byte 0x1B; a byte that is not printable is written 0x1B "
       "('done.dif' is a Navy DIF document, not the notation: look at it with 'jqr18t show')\n"},
      {"an intermediate file to encode",
       {"encode", "tok.int", "-o", "tok2.int"},
       "",
       65,
       "jqr18t: tok.int:1:2: unexpected byte 0x1B; a byte that is not printable is written 0x1B "
       "('tok.int' is an intermediate file, not the notation: look at it with 'jqr18t show', or "
       "convert it with 'jqr18t convert')\n"},
  };
  // The table above merely names these inputs; they have to exist before the loop below starts the
  // first run.
  std::filesystem::create_directory(at("afolder"));
  write("e\nv\x1b[31m.jqn", "{HN}");
  write("done.dif", "\x1b[1$KAB\x1b[0$K");
  // The leading A moves the ESC to column 2, so the expected position differs from done.dif, which
  // fails at 1:1 on its first byte.
  write("tok.int", "A\x1b\x1dHNL\x1e");
  for (const ErrorCase& c : cases) {
    const ProgramRun r = run(c.args, c.input);
    EXPECT_EQ(r.status, c.status) << c.name;
    // Without this test, the case for a bad colour would demand an empty standard error.
    if (!c.message.empty()) {
      EXPECT_EQ(r.err, c.message) << c.name;
    }
  }
  // bad.int and open.int are the names encode derives from its inputs when no -o is given;
  // short.int was asked for by name. The check has to follow the loop, once those runs are over.
  for (const char* nothing : {"bad.int", "open.int", "short.int"}) {
    EXPECT_FALSE(exists(nothing)) << "a failed encode writes nothing: " << nothing;
  }
  // A warning changes nothing in the file: the unknown tokens are written as given, each as ESC
  // GS, the name and RS, including the second HNX that was not warned of. Dropping them is left to
  // the conversion.
  EXPECT_EQ(Bytes{read("typo.int")}, Bytes{"a\x1b\x1dHNX\x1e\x1b\x1dHNX\x1e\x1b\x1dZZZ\x1e"});
  EXPECT_EQ(read("doc.int"), "AB");
}

// An output is written where its links lead: one that reaches the input by another spelling,
// a link or a linked folder is refused whatever the view, and the input keeps its bytes.
TEST_F(ShowEncodeTest, AnOutputThatIsTheInputByAnotherNameIsRefused) {
  const std::string doc = "\x1b[1$KAB\x1b[0$K";
  write("d/doc.dif", doc);
  write("d/doc.jqn", "\"AB\"\n");
  // A link's target is resolved from the folder that holds the link. The two made in the working
  // folder therefore name d, while d/link.int points at doc.jqn with no folder before it.
  std::filesystem::create_directory_symlink("d", at("linked"));
  std::filesystem::create_symlink("d/doc.dif", at("link.pdf"));
  std::filesystem::create_symlink("doc.jqn", at("d/link.int"));
  const std::vector<std::string> views[] = {
      {"show", "--pdf"}, {"show", "--html"}, {"show", "--preview"}, {"show"}};
  // Comparing names as text would miss all of these. In the last one, linked leads to d, the ..
  // goes from there up to the working folder, and d/./doc.dif comes back down to the input.
  for (const char* output : {"./d/doc.dif", "d/../d/doc.dif", "d//doc.dif", "link.pdf",
                             "linked/doc.dif", "linked/../d/./doc.dif"}) {
    // Each command line is a copy because the output is appended to it. In the plain view there is
    // no option, so args[1] in a failure message is then the input's name.
    for (std::vector<std::string> args : views) {
      args.insert(args.end(), {"d/doc.dif", "-o", output});
      const ProgramRun r = run(args);
      EXPECT_EQ(r.status, 64) << args[1] << " -o " << output << ": " << r.err;
      EXPECT_EQ(r.err, "jqr18t: the output '" + std::string(output) +
                           "' is the input file; name another output\n");
      // This one is an ASSERT: once the input has been overwritten, the remaining combinations
      // would run on a damaged document and say nothing useful.
      ASSERT_EQ(Bytes{read("d/doc.dif")}, Bytes{doc}) << args[1] << " -o " << output;
    }
  }
  for (const char* output : {"./d/doc.jqn", "d/link.int", "linked/doc.jqn"}) {
    EXPECT_EQ(run({"encode", "d/doc.jqn", "-o", output}).status, 64) << output;
    ASSERT_EQ(read("d/doc.jqn"), "\"AB\"\n") << output;
  }
  // The counterpart to the refusals: a linked folder is no reason to refuse as such, and the file
  // must appear in d, where the link leads.
  EXPECT_EQ(run({"show", "--pdf", "d/doc.dif", "-o", "linked/other.pdf"}).status, 0)
      << "another file of a linked folder is written";
  EXPECT_TRUE(exists("d/other.pdf"));
}

// An empty file named as a Navy DIF document is none, as check says; one that ends inside its
// first sequence is a Navy DIF document cut off, drawn as far as it goes and said to be cut.
TEST_F(ShowEncodeTest, AViewOfAnEmptyOrCutNavyDifFile) {
  write("empty.dif", "");
  write("empty.int", "");
  // The start sequence is ESC [ 1 $ K, five bytes. This file stops after three of them and cut2
  // after two; cut2 has no extension either, so its bytes alone must show what it is.
  write("cut.dif", "\x1b[1");
  write("cut2", "\x1b[");
  for (const char* view : {"--pdf", "--html", "--preview"}) {
    // The empty intermediate file further down does produce view.out. If that were left from the
    // previous view, the check that the empty Navy DIF file writes nothing would fail for the
    // wrong reason.
    std::filesystem::remove(at("view.out"));
    const ProgramRun empty = run({"show", view, "empty.dif", "-o", "view.out"});
    EXPECT_EQ(empty.status, 65) << view;
    EXPECT_EQ(empty.err, "jqr18t: 'empty.dif': it is empty, not a Navy DIF document\n") << view;
    EXPECT_FALSE(exists("view.out")) << view;
    const ProgramRun none = run({"show", view, "empty.int", "-o", "view.out"});
    EXPECT_EQ(none.status, 0) << view << ": an empty intermediate file converts: " << none.err;
    for (const char* cut : {"cut.dif", "cut2"}) {
      const ProgramRun r = run({"show", view, cut, "-o", "view.out"});
      EXPECT_EQ(r.status, 0) << view << " " << cut << ": " << r.err;
      // For the preview just the status is checked; the notice about the missing end sequence is
      // asked of the PDF and the HTML page.
      if (std::string(view) != "--preview") {
        EXPECT_NE(r.err.find("the document ends without its end sequence"), std::string::npos)
            << view << " " << cut << ": " << r.err;
      }
    }
  }
}

TEST_F(ShowEncodeTest, ShowWritesToAFileWhole) {
  write("doc.int", tok("HNL"));
  const ProgramRun shown = run({"show", "doc.int", "-o", "shown.txt"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  // The notation goes either to the file or to standard output, not to both.
  EXPECT_EQ(shown.out, "");
  EXPECT_EQ(read("shown.txt"), "{HNL}\n");
  const ProgramRun nowhere = run({"show", "doc.int", "-o", "no/such/dir/shown.txt"});
  EXPECT_EQ(nowhere.status, 1);
  EXPECT_EQ(nowhere.err,
            "jqr18t: cannot create 'no/such/dir/shown.txt': No such file or directory\n");
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
// The feature test has a branch of its own, so a compiler that does not know __has_feature does
// not have to parse the call.
constexpr bool kSanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

// The largest resident size of any program this test has run and waited for, in megabytes.
long peak_of_programs_mb() {
  // Starts at zero, so a failed call would read as 0 megabytes.
  struct rusage usage {};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  // Linux gives this in kilobytes, and the division rounds down: 33 000 becomes 32. The figure is
  // the largest single child waited for so far, not a sum, and it does not go down again when a
  // later program uses less.
  return usage.ru_maxrss / 1024;
}

TEST_F(ShowEncodeTest, EveryViewOfALongDocumentStreamsInBoundedMemory) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's shadow memory would be measured with it";
  ASSERT_TRUE(prepare("letter"));
  const std::string letter = read("letter.dif");
  std::string letters;
  // The copies are simply joined, so the file is many complete documents in a row, and every view
  // has to carry on past an end sequence.
  for (int i = 0; i < 20000; ++i) letters += letter;  // about 11 MB, some 4 700 pages
  write("letters.dif", letters);
  letters.clear();
  const struct {
    std::vector<std::string> args;
    long most_mb;
  } runs[] = {
      {{"show", "letters.dif", "-o", "letters.jqn"}, 32},
      {{"encode", "letters.jqn", "-o", "back.dif"}, 32},
      {{"show", "--preview", "letters.dif", "-o", "letters.txt"}, 64},
      {{"show", "--html", "letters.dif", "-o", "letters.html"}, 64},
      {{"show", "--pdf", "letters.dif", "-o", "letters.pdf"}, 64},
  };
  // The order matters twice. The peak measured does not fall, so the runs with the lower limit
  // must come before those with the higher one: a limit of 32 after a run that needed 50 would
  // fail whatever its own run used. And encode reads the letters.jqn that the first run writes.
  for (const auto& r : runs) {
    // The underscore keeps the variable from hiding the fixture's run(), which its own initialiser
    // calls.
    const ProgramRun run_ = run(r.args);
    ASSERT_EQ(run_.status, 0) << r.args[1] << ": " << run_.err;
    EXPECT_LE(peak_of_programs_mb(), r.most_mb) << r.args[0] << " " << r.args[1];
  }
  // Compares the length of the round trip and not the bytes; the tests on the samples and on
  // random documents compare those.
  EXPECT_EQ(std::filesystem::file_size(at("back.dif")), 20000 * letter.size());
  const std::string page = read("letters.html");
  EXPECT_TRUE(page.ends_with("</html>\n"));
  // The total is stated near the top of the page while the pages themselves are still streamed, so
  // it is checked against the number on a page section too.
  EXPECT_NE(page.find("data-pages=\"4688\""), std::string::npos);
  EXPECT_NE(page.find("<section class=\"page\" data-page=\"4688\""), std::string::npos);
  EXPECT_TRUE(read("letters.pdf").ends_with("%%EOF\n"));
}

TEST_F(ShowEncodeTest, APageFromAPipeIsThePageFromTheFile) {
  ASSERT_TRUE(prepare("letter"));
  const std::string from_file = run({"show", "--html", "letter.dif"}).out;
  const ProgramRun piped = run({"show", "--html", "-"}, read("letter.dif"));
  ASSERT_EQ(piped.status, 0) << piped.err;
  std::string expected = from_file;
  // The title is where the two pages may differ. The search includes </title> to find that place,
  // and the 10 is the length of "letter.dif", so the tag itself stays. Were the title missing,
  // replace would throw on the position npos.
  expected.replace(expected.find("letter.dif</title>"), 10, "standard input");
  EXPECT_EQ(piped.out, expected);
  ASSERT_EQ(::mkfifo(at("letter.pipe").c_str(), 0600), 0);
  // Opening a named pipe for writing waits until somebody opens it for reading, and run() does not
  // return before the program ends. The writer therefore needs a thread of its own. It sends the
  // intermediate form, so this also covers a conversion of input that cannot be read twice.
  std::thread feeder(
      [&] { std::ofstream(at("letter.pipe"), std::ios::binary) << read("letter.int"); });
  const ProgramRun named = run({"show", "--html", "letter.pipe"});
  feeder.join();
  ASSERT_EQ(named.status, 0) << named.err;
  expected = from_file;
  expected.replace(expected.find("letter.dif</title>"), 10, "letter.pipe");
  EXPECT_EQ(named.out, expected) << "an intermediate file read from a named pipe, converted";
}

TEST_F(ShowEncodeTest, ACancelWhileTheInputHasNotEndedLeavesNothing) {
  ASSERT_TRUE(prepare("letter"));
  ASSERT_EQ(::mkfifo(at("endless").c_str(), 0600), 0);
  for (const char* view : {"--preview", "--html", "--pdf"}) {
    // Started by hand because the test has to signal the process while it runs, which run() leaves
    // no room for. The child leaves through _exit, so a failed start does not run the test
    // program's own exit handlers a second time.
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir(work().c_str()) != 0) ::_exit(127);
      ::setenv("TMPDIR", tmp().c_str(), 1);
      ::execl(program_path(), "jqr18t", "show", view, "endless", "-o", "out", nullptr);
      ::_exit(127);
    }
    // This waits until the program has opened the pipe to read, so from here on it is known to be
    // running.
    const int writer = ::open(at("endless").c_str(), O_WRONLY);
    const std::string letter = read("letter.dif");
    ASSERT_EQ(::write(writer, letter.data(), letter.size()), static_cast<ssize_t>(letter.size()));
    // The writing end stays open, so after the letter the program sees no end of input and waits.
    // It is closed after waitpid for that reason: closing it sooner would let the program finish
    // normally instead of being cancelled.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // reading, waiting for more
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(writer);
    // The program must exit by itself with its own status. Being killed outright by SIGTERM would
    // not count, since it would then have had no chance to clear up.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == JQRT_ABORTED) << view << " " << status;
    EXPECT_FALSE(exists("out")) << view;
  }
}

TEST_F(ShowEncodeTest, AWriteThatFailsMidwayLeavesNothing) {
  ASSERT_TRUE(prepare("letter"));
  std::string letters;
  // Makes the input large enough for the output to outgrow the limit set below, after part of it
  // has already been written.
  for (int i = 0; i < 200; ++i) letters += read("letter.dif");
  write("letters.dif", letters);
  // The three runs share this output on purpose. It must still read "kept" after each, which shows
  // that the new content does not go into the existing file before it is complete.
  write("letters.html", "kept");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"show", "--html", "letters.dif", "-o", "letters.html"},
        std::vector<std::string>{"show", "--preview", "letters.dif", "-o", "letters.html"},
        std::vector<std::string>{"show", "letters.dif", "-o", "letters.html"}}) {
    ProgramSpec s = spec(args);
    // The limit applies to the program started from this spec; the test's own files were written
    // before it and without it. The write that crosses it fails with "File too large", which
    // stands in for other failures midway, such as a full disk.
    s.file_size_limit = 100000;
    const ProgramRun r = run_program(s);
    EXPECT_EQ(r.status, JQRT_WRITE_ERROR) << args[1];
    EXPECT_EQ(r.err, "jqr18t: cannot write 'letters.html': File too large\n") << args[1];
    EXPECT_EQ(read("letters.html"), "kept");
  }
}

TEST_F(ShowEncodeTest, EncodeWritesBesideItsInputOrToStandardOutput) {
  write("doc.jqn", "\"A\" {HNL} 0x82\n");
  ASSERT_EQ(run({"encode", "doc.jqn"}).status, 0);
  // The output is named after the input with .int in place of .jqn. The spaces between the items
  // are notation and leave no bytes behind.
  EXPECT_EQ(Bytes{read("doc.int")}, Bytes{"A" + tok("HNL") + "\x82"});
  // Without an input file there is no name to derive one from, so the bytes go to standard output.
  // TAB outside quotes is the name of a byte, not text.
  EXPECT_EQ(Bytes{run({"encode"}, "TAB \"x\"").out}, Bytes{"\tx"});
}

}  // namespace
}  // namespace jqr::test
