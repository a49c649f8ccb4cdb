// The jqr18t program run as a user runs it: each option of convert, the exit status and the
// message of each failure, what is left on disk, standard input and output, progress and
// Ctrl-C.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <tuple>

#include "jqr18t.h"
#include "program_fixture.h"
#include "support/notation.h"
#include "support/sandbox.h"

namespace jqr::test {
namespace {

namespace fs = std::filesystem;

// The shortest plain document and its expected Navy DIF form. The tests that care about delivery,
// permissions or deletion rather than conversion use this pair, so a mismatch in them points at
// the handling of files and not at the filter's rules.
const std::string kAB = "AB";
const std::string kABConverted = framed("AB");

// An unknown token between two words, and what each way of reporting it leaves.
const std::string kUnknown = "A" + tok("QQX", {"7"}) + "B";

struct OptionCase {
  const char* name;
  std::vector<std::string> args;  // the input is doc.int
  std::string output_file;        // where the Navy DIF document is expected
  std::string output;             // its exact bytes
  std::string list_file;          // an exception list expected to name <QQX>, or empty
  bool input_kept;
};

class ConvertOptions : public ProgramTest, public ::testing::WithParamInterface<OptionCase> {};

// Each case runs in the fixture's working folder on the same input, kUnknown, so the expected
// output depends on the options alone: framed("AB") where the unknown token is dropped,
// framed("A<QQX> B") where it is marked in the text. Standard error must stay empty even though a
// token was dropped.
TEST_P(ConvertOptions, WritesTheDocumentAndLeavesTheExpectedFiles) {
  const OptionCase& c = GetParam();
  write("doc.int", kUnknown);
  // The case with lists/EXCEPT.LST needs its folder before the run, because a missing list folder
  // is an error (exit status 6 in the failure cases below). create_directories accepts a folder
  // that already exists, so the cases with a bare file name pass through here unharmed.
  std::filesystem::create_directories(std::filesystem::path(at(c.list_file)).parent_path());
  std::vector<std::string> args{"convert"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const ProgramRun r = run(args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "") << "a successful run off a terminal prints nothing";
  EXPECT_EQ(Bytes{read(c.output_file)}, Bytes{c.output});
  EXPECT_EQ(exists("doc.int"), c.input_kept);
  if (!c.list_file.empty()) {
    EXPECT_NE(read(c.list_file).find("<QQX>"), std::string::npos) << read(c.list_file);
  }
  // A default list left in the working folder fails each case that did not ask for it there. This
  // includes the two "lists/" cases: a list written to EXCEPT.LST instead of lists/EXCEPT.LST is
  // caught here as well as by the read above.
  EXPECT_FALSE(exists("EXCEPT.LST") && c.list_file != "EXCEPT.LST");
}

// Several cases pair a named option with its raw spelling and expect the same result: --mark with
// -O /pc, and --list-file lists/ with --option /PE=lists/. A list path ending in a slash means a
// folder, in which the default name EXCEPT.LST is used; a path without one is the list file
// itself. hand_over is the one case whose input is gone afterwards.
INSTANTIATE_TEST_SUITE_P(
    Options, ConvertOptions,
    ::testing::Values(
        OptionCase{"default_output", {"doc.int"}, "doc.dif", framed("AB"), "", true},
        OptionCase{"named_output", {"doc.int", "out.dif"}, "out.dif", framed("AB"), "", true},
        OptionCase{
            "output_option", {"-o", "out.dif", "doc.int"}, "out.dif", framed("AB"), "", true},
        OptionCase{"output_option_after",
                   {"doc.int", "--output", "out.dif"},
                   "out.dif",
                   framed("AB"),
                   "",
                   true},
        OptionCase{"mark_inline", {"--mark", "doc.int"}, "doc.dif", framed("A<QQX> B"), "", true},
        OptionCase{"raw_option", {"-O", "/pc", "doc.int"}, "doc.dif", framed("A<QQX> B"), "", true},
        OptionCase{
            "list_default", {"--list", "doc.int"}, "doc.dif", framed("AB"), "EXCEPT.LST", true},
        OptionCase{"list_file",
                   {"--list-file", "tokens.lst", "doc.int"},
                   "doc.dif",
                   framed("AB"),
                   "tokens.lst",
                   true},
        OptionCase{"list_into_a_directory",
                   {"--list-file", "lists/", "doc.int"},
                   "doc.dif",
                   framed("AB"),
                   "lists/EXCEPT.LST",
                   true},
        OptionCase{"raw_list_into_a_directory",
                   {"--option", "/PE=lists/", "doc.int"},
                   "doc.dif",
                   framed("AB"),
                   "lists/EXCEPT.LST",
                   true},
        OptionCase{"raw_list_path",
                   {"--option", "/PE=raw.lst", "doc.int"},
                   "doc.dif",
                   framed("AB"),
                   "raw.lst",
                   true},
        OptionCase{"version_text",
                   {"--version-text", "2.1", "doc.int"},
                   "doc.dif",
                   framed("AB"),
                   "",
                   true},
        OptionCase{"hand_over", {"--hand-over", "doc.int"}, "doc.dif", framed("AB"), "", false},
        OptionCase{"no_sync", {"--no-sync", "doc.int"}, "doc.dif", framed("AB"), "", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The output is produced under a private path and put in place later, so the list could easily
// name that path. It must name letter.dif as the user gave it, and contain neither the TMPDIR path
// nor the .jqr18t- prefix that private folders beside the output carry.
TEST_F(ProgramTest, ExceptionListNamesTheOutputNotThePrivateCopy) {
  write("doc.int", kUnknown);
  ASSERT_EQ(run({"convert", "--list-file", "t.lst", "doc.int", "letter.dif"}).status, 0);
  const std::string list = read("t.lst");
  EXPECT_NE(list.find("letter.dif"), std::string::npos) << list;
  EXPECT_EQ(list.find(tmp()), std::string::npos) << list;
  EXPECT_EQ(list.find(".jqr18t-"), std::string::npos) << list;
}

struct FailureCase {
  const char* name;
  std::string input;              // written to doc.int unless empty
  std::vector<std::string> args;  // after "convert"
  int status;
  std::string message;  // the whole first line of standard error, after "jqr18t: "
  bool output_left;     // doc.dif exists afterwards
};

// One run for each FailureCase. The message is compared as the whole of standard error, so a
// second line, a missing newline or a changed word fails the case; a change to the program's
// wording has to be made in the table too.
class ConvertFailures : public ProgramTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ConvertFailures, ExitWithTheResultCodeAndOneClearLine) {
  const FailureCase& c = GetParam();
  // An empty input means that no doc.int is made at all. The cases missing_input and
  // input_is_a_directory rely on this: they name another path and have no document that could be
  // converted by mistake.
  if (!c.input.empty()) write("doc.int", c.input);
  // The folder is made for each case, though two use it: adir as the input gives status 3, and
  // adir as the output gives status 1.
  fs::create_directory(at("adir"));
  std::vector<std::string> args{"convert"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const ProgramRun r = run(args);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(r.err, "jqr18t: " + c.message + "\n");
  // This looks at the default name doc.dif, whatever output the case names. It is expected once,
  // for dropped_byte: a run with warnings exits with 12 and still delivers its document, so a
  // nonzero status alone does not mean that no output was written.
  EXPECT_EQ(exists("doc.dif"), c.output_left);
  if (!c.input.empty()) {
    EXPECT_EQ(read("doc.int"), c.input) << "the input is kept";
  }
}

// Offsets in messages count from zero: in "AB" ESC "X" the ESC follows bytes 0 and 1, so it is
// byte 2 (0x2). The header and tab-stop inputs are split into several literals because a hex
// escape takes every hex digit after it: "\x1f" followed directly by 0 would be read as one longer
// escape. In output_is_the_input the output is spelled ./doc.int, so comparing the two names as
// text would not find the clash.
INSTANTIATE_TEST_SUITE_P(
    Failures, ConvertFailures,
    ::testing::Values(
        FailureCase{"missing_input",
                    "",
                    {"missing.int", "doc.dif"},
                    3,
                    "cannot open intermediate file 'missing.int': No such file or directory",
                    false},
        FailureCase{"input_is_a_directory",
                    "",
                    {"adir", "doc.dif"},
                    3,
                    "cannot open intermediate file 'adir': Is a directory",
                    false},
        FailureCase{"malformed_escape",
                    "AB\x1bX",
                    {"doc.int"},
                    5,
                    "'doc.int' is not a valid intermediate file: the ESC at byte 2 (0x2) is not "
                    "followed by GS (look at it with 'jqr18t show'): \"AB\" >>ESC<< \"X\"",
                    false},
        FailureCase{"dropped_byte",
                    "A\tB",
                    {"doc.int"},
                    12,
                    "converted 'doc.int' to 'doc.dif' with warnings: input was dropped (bytes "
                    "outside the printable range or malformed tokens; the count is not known)",
                    true},
        FailureCase{"output_directory_missing",
                    "AB",
                    {"doc.int", "nowhere/doc.dif"},
                    1,
                    "cannot create Navy DIF file 'nowhere/doc.dif': No such file or directory",
                    false},
        FailureCase{"output_is_a_directory",
                    "AB",
                    {"doc.int", "adir"},
                    1,
                    "cannot create Navy DIF file 'adir': Is a directory",
                    false},
        FailureCase{"list_directory_missing",
                    kUnknown,
                    {"--list-file", "no/t.lst", "doc.int"},
                    6,
                    "cannot open exception list 'no/t.lst': No such file or directory",
                    false},
        FailureCase{"header_cut_off",
                    "\x1b\x1dHF20\x1f"
                    "0\x1f"
                    "1\x1f",
                    {"doc.int"},
                    2,
                    "cannot read intermediate file 'doc.int': it may end inside a header, footer "
                    "or tab-stop definition whose fields never come (is it cut off?)",
                    false},
        FailureCase{"tab_stops_cut_off",
                    "\x1b\x1dSTB0\x1f"
                    "0\x1f",
                    {"doc.int"},
                    2,
                    "cannot read intermediate file 'doc.int': it may end inside a header, footer "
                    "or tab-stop definition whose fields never come (is it cut off?)",
                    false},
        FailureCase{"output_is_the_input",
                    "AB",
                    {"doc.int", "./doc.int"},
                    64,
                    "the output './doc.int' is the input file; name another output",
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

// An output whose folder takes no new file (as /proc takes none, even from root) is refused
// for what it is, not for a file that would be missing; the system's words follow.
TEST_F(ProgramTest, AnOutputWhoseFolderTakesNoNewFileSaysSo) {
  write("doc.int", kAB);
  // The first path exists and the second does not. Both must give the same explanation, so the
  // message cannot depend on whether the output was there before.
  for (const std::string output : {"/proc/version", "/proc/jqr18t-no-such.dif"}) {
    SCOPED_TRACE(output);
    const ProgramRun r = run({"convert", "doc.int", "-o", output});
    EXPECT_EQ(r.status, 1);
    const std::string told =
        "jqr18t: cannot create Navy DIF file '" + output + "': its folder cannot hold a new file: ";
    // Only the beginning is compared, because the system's own error text follows it and may
    // differ between the two paths. The newline count below then makes sure that the whole message
    // is still one line.
    EXPECT_EQ(r.err.substr(0, told.size()), told) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

// A document from an earlier run has to outlive a later run that fails. The malformed escape stops
// the conversion with status 5, and doc.dif must still hold its old text, neither emptied nor
// partly overwritten.
TEST_F(ProgramTest, ExistingDestinationSurvivesAFailedRun) {
  write("doc.int", "AB\x1bX");
  write("doc.dif", "the earlier document");
  EXPECT_EQ(run({"convert", "doc.int"}).status, 5);
  EXPECT_EQ(read("doc.dif"), "the earlier document");
}

// The counterpart of the test above: when the run succeeds, the old text is replaced whole. The
// comparison is exact, so any remains of the longer earlier text after the new document would
// show.
TEST_F(ProgramTest, ExistingDestinationIsReplacedBySuccess) {
  write("doc.int", kAB);
  write("doc.dif", "the earlier document");
  EXPECT_EQ(run({"convert", "doc.int"}).status, 0);
  EXPECT_EQ(Bytes{read("doc.dif")}, Bytes{kABConverted});
}

// The filter gives the code of a heap too small for an input whose first read fails: the line
// says both, so that whoever reads it looks at the input too.
TEST_F(ProgramTest, AFirstReadThatFailsIsNamedBesideWorkingMemory) {
  // On Linux /proc/self/mem can be opened by its own process, but reading at offset 0 fails
  // because nothing is mapped at that address. This gives an input that passes the opening and
  // fails at its first read, which a missing file or a folder could not do.
  const ProgramRun r = run({"convert", "/proc/self/mem", "out.dif"});
  EXPECT_EQ(r.status, 8) << r.err;
  EXPECT_EQ(r.err,
            "jqr18t: the filter ran out of working memory converting '/proc/self/mem', or its "
            "first read of the input failed; 'out.dif' was not written\n");
  EXPECT_FALSE(exists("out.dif"));
}

// An output named by an empty string is a mistake, not a wish for the default name.
TEST_F(ProgramTest, AnEmptyOutputNameIsRefused) {
  write("doc.int", kAB);
  // The empty name is tried as the second argument and as the value of -o, since the two reach the
  // program by different ways. The absence of doc.dif shows that the empty name did not fall back
  // to the default one.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"convert", "doc.int", ""},
        std::vector<std::string>{"convert", "doc.int", "-o", ""}}) {
    const ProgramRun r = run(args);
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.err, "jqr18t: the output's name is empty; name a file, or - for standard output\n");
    EXPECT_FALSE(exists("doc.dif"));
  }
}

// Deleting the input depends on the output being in place. The malformed escape ends the run with
// status 5 before that, so the input must still exist although its deletion was asked for.
TEST_F(ProgramTest, HandOverKeepsTheInputWhenTheRunFails) {
  write("doc.int", "AB\x1bX");
  EXPECT_EQ(run({"convert", "--hand-over", "doc.int"}).status, 5);
  EXPECT_TRUE(exists("doc.int"));
  EXPECT_FALSE(exists("doc.dif"));
}

// Both names are refused together instead of one winning over the other, and neither file is made.
// Status 64 is the one the tests here expect for mistakes in the command line.
TEST_F(ProgramTest, OutputIsNamedOnceNotAsArgumentAndOptionBoth) {
  write("doc.int", "AB");
  const ProgramRun both = run({"convert", "-o", "a.dif", "doc.int", "b.dif"});
  EXPECT_EQ(both.status, 64);
  EXPECT_EQ(both.err, "jqr18t: convert takes its output once: as OUTPUT or with -o\n");
  EXPECT_FALSE(exists("a.dif"));
  EXPECT_FALSE(exists("b.dif"));
}

TEST_F(ProgramTest, StandardInputToStandardOutput) {
  const ProgramRun r = run({"convert", "-", "-"}, kAB);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Bytes{r.out}, Bytes{kABConverted});
}

// With "-" as the input there is no file name from which a default output name could be made, so
// the document goes to standard output. The line-end token HNL also shows that real conversion
// takes place on this path: it comes out as the control sequence and the escape given in the
// expected bytes.
TEST_F(ProgramTest, StandardInputDefaultsToStandardOutput) {
  const ProgramRun r = run({"convert", "-"}, "A" + tok("HNL") + "B");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Bytes{r.out}, Bytes{framed("A" + csi("1$J") + esc("E") + "B")});
}

TEST_F(ProgramTest, FullStandardOutputIsAWriteError) {
  write("doc.int", kAB);
  // This local hides the fixture's spec() function for the rest of the test, so the arguments, the
  // working folder and TMPDIR are filled in by hand. Leaving out cwd or tmpdir would lose the
  // fixture's folders for this run.
  ProgramSpec spec;
  spec.args = {"convert", "doc.int", "-"};
  spec.cwd = work();
  spec.tmpdir = tmp();
  // On Linux each write to /dev/full fails with "No space left on device", which gives a full disk
  // without filling one.
  spec.stdout_path = "/dev/full";
  const ProgramRun r = run_program(spec);
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err,
            "jqr18t: cannot write the Navy DIF output to standard output: No space left on "
            "device\n");
}

TEST_F(ProgramTest, StandardOutputWithoutAReaderIsAWriteError) {
  write("doc.int", kAB);
  ProgramSpec s = spec({"convert", "doc.int", "-"});
  // Writing to a pipe that nobody reads raises SIGPIPE, whose default action ends the process
  // without a word. The expected status 4 and the "Broken pipe" message therefore also show that
  // the program outlives the signal and reports the failed write itself.
  s.stdout_unread = true;
  const ProgramRun r = run_program(s);
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, "jqr18t: cannot write the Navy DIF output to standard output: Broken pipe\n");
}

// Standard input is the one input still copied, into a private directory under TMPDIR.
TEST_F(ProgramTest, APrivateCopyThatCannotBeWrittenSaysWhatToDo) {
  // The input of 10000 bytes is larger than the limit of 4096 set on the next line, so the private
  // copy of standard input fails part way. The limit would also raise SIGXFSZ, which kills a
  // process by default; the program has to get past that to print its message.
  ProgramSpec s = spec({"convert", "-", "doc.dif"}, std::string(10000, 'x'));
  s.file_size_limit = 4096;
  const ProgramRun r = run_program(s);
  EXPECT_EQ(r.status, 4);
  // rfind with a start position of 0 can match only at the beginning, so a result of 0 means
  // "starts with". The private folder has a name that differs from run to run, so the test fixes
  // the beginning and the end of the message and leaves out the part between them.
  EXPECT_EQ(r.err.rfind("jqr18t: cannot copy the input in the private directory '" + tmp(), 0), 0u)
      << r.err;
  EXPECT_TRUE(r.err.ends_with(": File too large (point TMPDIR elsewhere)\n")) << r.err;
  EXPECT_FALSE(exists("doc.dif"));
}

// Inside a header every '#' is written three times, so this output outgrows its input.
TEST_F(ProgramTest, AFailedWriteOfTheFilterAbortsAndLeavesNothing) {
  // The 3000 '#' characters become 9000 bytes of output, well over the limit of 4096, while the
  // input itself is written by the fixture before the limited program starts. The write that fails
  // is thus the filter's write of the output and not a step before it.
  write("doc.int",
        tok("HF2", {"0", "0", "1", "1", "1", "1"}) + std::string(3000, '#') + tok("HFX"));
  write("doc.dif", "the earlier document");
  ProgramSpec s = spec({"convert", "doc.int"});
  s.file_size_limit = 4096;
  const ProgramRun r = run_program(s);
  // Status 13 is shared with cancelled runs; the message tells the two apart, "aborted by a failed
  // write" here and "cancelled" after Ctrl-C.
  EXPECT_EQ(r.status, 13);
  EXPECT_EQ(r.err,
            "jqr18t: conversion of 'doc.int' aborted by a failed write; nothing was left at "
            "'doc.dif'\n");
  EXPECT_EQ(read("doc.dif"), "the earlier document");
}

TEST_F(ProgramTest, AnExceptionListThatCannotBeWrittenEndsTheRun) {
  std::string doc;
  // The list must pass the limit of 4096 bytes while the rest of the run stays below it. That
  // needs 7 bytes for each entry: 660 times 7 is 4620, but 660 times 6 is 3960 and would still
  // fit. Lowering the count can make the test miss the failure altogether.
  for (int i = 0; i < 660; ++i) doc += tok("QQX");  // each listed in more bytes than it takes
  write("doc.int", doc);
  ProgramSpec s = spec({"convert", "--list-file", "t.lst", "doc.int"});
  s.file_size_limit = 4096;
  const ProgramRun r = run_program(s);
  // A list that cannot be opened gives 6, as in list_directory_missing; a list that opens and then
  // cannot be written gives 7. In both cases the document is withheld, because its list would be
  // missing or cut short.
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.err, "jqr18t: cannot write exception list 't.lst'; 'doc.dif' was not written\n");
  EXPECT_FALSE(exists("doc.dif"));
}

// Every path reaches the filter whole, however long.
TEST_F(ProgramTest, PathsOfAnyLength) {
  // The folder part comes to 183 characters: 91 and a slash, then 90 and a slash. Each name stays
  // below the usual limit of 255 for one path component, so the file system accepts the path and
  // only a fixed buffer in the program could cut it.
  const std::string deep = "d" + std::string(90, 'e') + "/" + std::string(90, 'f') + "/";
  write(deep + "doc.int", kUnknown);
  const ProgramRun r =
      run({"convert", "--list-file", deep + "tokens.lst", deep + "doc.int", deep + "out.dif"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Bytes{read(deep + "out.dif")}, Bytes{framed("AB")});
  EXPECT_NE(read(deep + "tokens.lst").find("<QQX>"), std::string::npos);
  // No output is named here, so this checks that the default name is made from the whole long
  // path: gone.dif has to appear in the same deep folder as gone.int, and the handed-over input
  // has to be the one that goes.
  write(deep + "gone.int", kAB);
  EXPECT_EQ(run({"convert", "--hand-over", deep + "gone.int"}).status, 0);
  EXPECT_FALSE(exists(deep + "gone.int"));
  EXPECT_TRUE(exists(deep + "gone.dif"));
}

// What the library itself makes of `doc`, to hold the program's output against.
std::string library_output(const std::string& doc, const std::string& options = {}) {
  Sandbox box;
  // A conversion is created and freed within each call, so options given for one expected document
  // cannot carry over into the next. The tests use this function in place of fixed bytes where the
  // document is too large to write out.
  JqrtConversion* conversion = jqrt_create();
  const RunResult r = convert(conversion, box, doc,
                              {.extra_options = options, .version = {}, .cancel_at_call = -1});
  jqrt_free(conversion);
  return r.output;
}

// Returns `piece` joined to itself `times` times without a separator, and an empty string when
// `times` is zero or less. Callers that need spaces put them into the piece, as in "alpha ".
std::string repeat(const std::string& piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// Three columns, each far longer than the 511 bytes a column keeps in memory: every one of
// them spills to a temporary file while the block is read.
std::string spilling_columns_document() {
  std::string doc = "Intro" + tok(19587, {"1", "3", "1", "20"}) + tok(13410);
  // Each column is closed by its own tok(2152), the last one included. The sizes are 6 times
  // 40000, or 240000 bytes, for alpha and for gamma, and 5 times 40000, or 200000 bytes, for beta.
  // Different words let a test see which column a piece of output came from.
  for (const char* word : {"alpha ", "beta ", "gamma "}) doc += repeat(word, 40000) + tok(2152);
  return doc + tok(13413) + "Outro";
}

// Gives the bare names in a folder, hidden ones included, without "." and "..". They are sorted
// because the iterator returns entries in no fixed order and the tests compare whole vectors. A
// path that is missing or is not a folder makes the iterator throw, which fails the calling test.
std::vector<std::string> names_in(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Recognises the temporary files by both ends of the name. JQR99INT.TMP fits the pattern too but
// is left out, so that finding it alone does not count as proof that a column spilled.
bool is_spill_file(const std::string& name) {
  return name.starts_with("JQ") && name.ends_with(".TMP") && name != "JQR99INT.TMP";
}

// A file as the user sees it: the same inode with no other name, and the same bytes.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  // The number of hard links. If the program gave the input a second name and did not remove it,
  // the count would be 2 instead of 1, even though the inode and the bytes were unchanged.
  nlink_t links = 0;
  std::string bytes;
  bool operator==(const FileIdentity&) const = default;
};

// A path that cannot be examined gives the default identity, all zeros and no bytes. Two missing
// files therefore compare equal, so a test that compares identities should also show that the file
// exists, by its link count or by the names in its folder. Symbolic links are followed.
FileIdentity identity_of(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  std::ifstream in(path, std::ios::binary);
  return {info.st_dev, info.st_ino, info.st_nlink,
          std::string(std::istreambuf_iterator<char>(in), {})};
}

// GoogleTest finds this function by the namespace of its argument and uses it to print a failed
// comparison, so it has to stay in the same namespace as FileIdentity. It gives the size in place
// of the content, which for some inputs here runs to millions of bytes.
void PrintTo(const FileIdentity& f, std::ostream* os) {
  *os << "inode " << f.inode << ", " << f.links << " links, " << f.bytes.size() << " bytes";
}

// A folder on another file system than the sandbox's, removed with the object; empty when
// /dev/shm is on the same one.
class ForeignFolder {
 public:
  // path_ stays empty when either stat fails, when both folders are on one device, or when the new
  // folder cannot be made. Callers must test path() before they build names from it: "" +
  // "/doc.int" would be a file at the root.
  explicit ForeignFolder(const std::string& beside) {
    struct stat here, shm;
    if (::stat(beside.c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 ||
        here.st_dev == shm.st_dev) {
      return;
    }
    // mkdtemp replaces the six X characters in place, hence the string that can be changed and
    // pattern.data(). path_ is set only after success, so the destructor never removes a folder
    // that this object did not make.
    std::string pattern = "/dev/shm/jqr18t-convert-test-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ForeignFolder() {
    if (!path_.empty()) fs::remove_all(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The filter reads the user's file where it lies: a TMPDIR that cannot hold a copy, or no room
// for one at all, changes nothing, and the input is the same file afterwards.
struct NoCopyCase {
  const char* name;
  std::string tmpdir;    // empty: the fixture's
  long file_size_limit;  // below the input's size, above the output's
};

class ConvertWithoutACopy : public ProgramTest, public ::testing::WithParamInterface<NoCopyCase> {};

TEST_P(ConvertWithoutACopy, ConvertsTheInputWhereItIs) {
  const NoCopyCase& c = GetParam();
  // Unknown tokens are dropped without a word: a large input, a small output.
  const std::string doc = "Text" + repeat(tok("QQX", {"1"}), 2000) + "end";
  write("in/doc.int", doc);
  fs::create_directory(at("out"));
  ProgramSpec s = spec({"convert", "in/doc.int", "out/doc.dif"});
  if (!c.tmpdir.empty()) s.tmpdir = c.tmpdir;
  // Two of the cases pass 0, which sets no limit: with a real limit of zero bytes their output
  // could not be written at all.
  s.file_size_limit = c.file_size_limit;
  const FileIdentity before = identity_of(at("in/doc.int"));
  const ProgramRun r = run_program(s);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(same_bytes(read("out/doc.dif"), library_output(doc)));
  EXPECT_EQ(identity_of(at("in/doc.int")), before);
  // This guards the comparison above. If the input had not been found, identity_of would have
  // given an empty identity both times and the two would have matched; one link proves that a real
  // file was examined.
  EXPECT_EQ(before.links, 1u);
  EXPECT_EQ(names_in(at("in")), std::vector<std::string>{"doc.int"});
  EXPECT_EQ(names_in(at("out")), std::vector<std::string>{"doc.dif"});
}

// The three environments fail a copy in different ways: a folder that does not exist and cannot be
// made under /proc, a TMPDIR that exists but is a device and not a folder, and a usable TMPDIR
// where a file of the input's size is not allowed.
INSTANTIATE_TEST_SUITE_P(Environments, ConvertWithoutACopy,
                         ::testing::Values(NoCopyCase{"tmpdir_missing", "/proc/no-such-folder", 0},
                                           NoCopyCase{"tmpdir_is_a_file", "/dev/null", 0},
                                           NoCopyCase{"no_room_for_a_copy", "", 4096}),
                         [](const auto& info) { return std::string(info.param.name); });

// The column blocks' temporary files are made beside the file the filter reads: in the private
// folder inside the output's folder, never in the input's folder or in TMPDIR.
TEST_F(ProgramTest, SpillFilesStayInThePrivateFolderBesideTheOutput) {
  const std::string doc = spilling_columns_document();
  write("in/doc.int", doc);
  fs::create_directory(at("out"));
  std::vector<std::string> input_folder, tmpdir, output_folder, spill_files;
  ProgramSpec s = spec({"convert", "--progress-fd", "3", "in/doc.int", "out/doc.dif"});
  // The hook runs while the program is held, in the middle of the conversion, and only collects
  // names; the checks follow once the run is over. It writes into the vectors by reference, so
  // they must outlive run_program.
  s.while_held = [&](pid_t, int) {
    input_folder = names_in(at("in"));
    tmpdir = names_in(tmp());
    output_folder = names_in(at("out"));
    for (const std::string& name : output_folder) {
      // Every entry in the output folder is opened as a folder. That holds while the run is held,
      // because doc.dif is not there yet; a plain file at this point would make the iterator
      // throw.
      for (const std::string& inside : names_in(at("out/" + name))) {
        if (is_spill_file(inside)) spill_files.push_back(inside);
      }
    }
  };
  const ProgramRun r = run_program(s);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(input_folder, std::vector<std::string>{"doc.int"});
  EXPECT_EQ(tmpdir, std::vector<std::string>{});
  // ASSERT and not EXPECT, because the next line reads output_folder[0], which does not exist in
  // an empty vector.
  ASSERT_EQ(output_folder.size(), 1u);
  EXPECT_TRUE(output_folder[0].starts_with(".jqr18t-")) << output_folder[0];
  EXPECT_FALSE(spill_files.empty()) << "the block was being read while the run was held";
  const std::string expected = library_output(doc);
  // Makes sure that the text of the third column reached the expected document. Without this, an
  // expected output that had lost the columns could equal the program's output and the test would
  // prove nothing about them.
  ASSERT_NE(expected.find("gamma"), std::string::npos);
  EXPECT_TRUE(same_bytes(read("out/doc.dif"), expected));
  EXPECT_EQ(names_in(at("in")), std::vector<std::string>{"doc.int"});
  EXPECT_EQ(names_in(at("out")), std::vector<std::string>{"doc.dif"});
}

// Across file systems the input cannot be linked by a second name; a symbolic link stands for
// it, and a handed-over input still goes once the output is in place.
struct FileSystemCase {
  const char* name;
  bool input_elsewhere;  // else the output is
  bool hand_over;
};

class ConvertAcrossFileSystems : public ProgramTest,
                                 public ::testing::WithParamInterface<FileSystemCase> {};

TEST_P(ConvertAcrossFileSystems, GivesTheBytesOfTheLibrary) {
  const FileSystemCase& c = GetParam();
  const ForeignFolder foreign(work());
  if (foreign.path().empty()) GTEST_SKIP() << "/dev/shm is on the sandbox's file system";
  const std::string doc = spilling_columns_document();
  // One of the two files lies in the foreign folder and the other in the sandbox, so the run
  // crosses file systems in every case, in one direction or the other. Both paths are absolute, or
  // made by at(), as the foreign folder is outside the working folder.
  const std::string input = c.input_elsewhere ? foreign.path() + "/doc.int" : at("doc.int");
  const std::string output = c.input_elsewhere ? at("doc.dif") : foreign.path() + "/doc.dif";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file. identity_of on the next line thus sees the complete document; a named stream could still
  // hold bytes in its buffer.
  std::ofstream(input, std::ios::binary) << doc;
  const FileIdentity before = identity_of(input);
  std::vector<std::string> args{"convert", "-q", input, output};
  if (c.hand_over) args.insert(args.begin() + 1, "--hand-over");
  const ProgramRun r = run(args);
  EXPECT_EQ(r.status, 0) << r.err;
  std::ifstream in(output, std::ios::binary);
  EXPECT_TRUE(same_bytes(std::string(std::istreambuf_iterator<char>(in), {}), library_output(doc)));
  if (c.hand_over) {
    EXPECT_FALSE(fs::exists(input));
  } else {
    EXPECT_EQ(identity_of(input), before);
  }
  // The foreign folder should hold just what the user would expect: doc.dif when the output goes
  // there, doc.int when the input stays there, and nothing when the input was handed over from
  // there. Any private folder or link left behind makes the lists differ.
  std::vector<std::string> foreign_left{"doc.dif"};
  if (c.input_elsewhere)
    foreign_left = c.hand_over ? std::vector<std::string>{} : std::vector<std::string>{"doc.int"};
  EXPECT_EQ(names_in(foreign.path()), foreign_left) << "nothing private left there";
}

INSTANTIATE_TEST_SUITE_P(Directions, ConvertAcrossFileSystems,
                         ::testing::Values(FileSystemCase{"input_elsewhere", true, false},
                                           FileSystemCase{"output_elsewhere", false, false},
                                           FileSystemCase{"handed_over_from_elsewhere", true, true},
                                           FileSystemCase{"handed_over_to_elsewhere", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Declared here because the table of failed runs below uses it before its definition, which stands
// beside the tests of interruption.
std::string long_document();

// However a run fails, the destination keeps what it held, the input is the same file, and no
// private file is left in either folder (nor in TMPDIR: the fixture looks).  Handed over, the
// input stays just the same: it goes only once its output is in place.
struct FailedRunCase {
  const char* name;
  std::string input;
  std::vector<std::string> options;  // before the input and the output
  int status;
  long file_size_limit;
  int signal;  // sent while the run is held at 10 percent, or 0
};

// The bool of each tuple adds --hand-over, so the six failures run twice, twelve tests in all. The
// expectations are the same for both: a failed run has to look alike on disk whether or not the
// input was handed over.
class ConvertFailedRun : public ProgramTest,
                         public ::testing::WithParamInterface<std::tuple<FailedRunCase, bool>> {};

TEST_P(ConvertFailedRun, LeavesTheDestinationAndNothingPrivate) {
  const FailedRunCase& c = std::get<0>(GetParam());
  const bool hand_over = std::get<1>(GetParam());
  write("in/doc.int", c.input);
  write("out/doc.dif", "the earlier document");
  const FileIdentity before = identity_of(at("in/doc.int"));
  std::vector<std::string> args{"convert"};
  if (hand_over) args.push_back("--hand-over");
  args.insert(args.end(), c.options.begin(), c.options.end());
  args.insert(args.end(), {"in/doc.int", "out/doc.dif"});
  ProgramSpec s = spec(args);
  s.file_size_limit = c.file_size_limit;
  // Without a signal the hook stays unset and the run is not held. The signal goes out only once
  // the program has reported progress, so it arrives during the conversion and not while the
  // program is still starting.
  if (c.signal != 0) s.while_held = [&c](pid_t pid, int) { ::kill(pid, c.signal); };
  const ProgramRun r = run_program(s);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(read("out/doc.dif"), "the earlier document");
  EXPECT_EQ(identity_of(at("in/doc.int")), before);
  // Input and output have folders of their own, each expected to hold a single file, so a leftover
  // shows up whatever its name and the failing line tells which side it is on.
  EXPECT_EQ(names_in(at("in")), std::vector<std::string>{"doc.int"});
  EXPECT_EQ(names_in(at("out")), std::vector<std::string>{"doc.dif"});
}

// The first case puts 12000 bytes (6 times 2000) into a column before the malformed escape, so the
// failure comes after the column has spilled to a temporary file, which then has to be cleaned up.
// The three signal cases pass --progress-fd 3, as the other tests that act on a held run do.
// SIGINT, SIGTERM and SIGHUP must all end in the same orderly cancel with status 13.
INSTANTIATE_TEST_SUITE_P(
    Failures, ConvertFailedRun,
    ::testing::Combine(
        ::testing::Values(
            FailedRunCase{"malformed_escape_in_a_spilled_column",
                          "Intro" + tok(19587, {"1", "2", "1", "30"}) + tok(13410) +
                              repeat("alpha ", 2000) + "\x1bX",
                          {},
                          5,
                          0,
                          0},
            FailedRunCase{
                "exception_list_cannot_be_opened", kUnknown, {"--list-file", "no/t.lst"}, 6, 0, 0},
            // Inside a header every '#' is written three times: the output outgrows the limit.
            FailedRunCase{
                "output_cannot_be_written",
                tok("HF2", {"0", "0", "1", "1", "1", "1"}) + std::string(3000, '#') + tok("HFX"),
                {},
                13,
                4096,
                0},
            FailedRunCase{"interrupted_in_a_column_block",
                          spilling_columns_document(),
                          {"--progress-fd", "3"},
                          13,
                          0,
                          SIGINT},
            FailedRunCase{"terminated", long_document(), {"--progress-fd", "3"}, 13, 0, SIGTERM},
            FailedRunCase{"hung_up", long_document(), {"--progress-fd", "3"}, 13, 0, SIGHUP}),
        ::testing::Bool()),
    [](const auto& info) {
      // Test names within a suite must be unique or GoogleTest stops at registration, so the
      // second run of each case gets a suffix: hung_up and hung_up_handed_over.
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "_handed_over" : "");
    });

// The filter opens regular files only: a pipe named as the input is copied in as standard
// input is.
TEST_F(ProgramTest, AnInputThatIsNotARegularFileIsCopied) {
  const std::string doc = "A" + tok("HNL") + "B";
  const ProgramRun r = run({"convert", "/dev/stdin", "doc.dif"}, doc);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(same_bytes(read("doc.dif"), library_output(doc)));
}

TEST_F(ProgramTest, OutputGetsTheUsualPermissionsOrKeepsThoseItReplaces) {
  write("doc.int", kAB);
  ASSERT_EQ(run({"convert", "doc.int"}).status, 0);
  // umask has no call that only reads it: setting a new value returns the old one. The mask is
  // therefore set to 0 for a moment and put back on the next line. It belongs to the whole
  // process, so no other thread should create files in between.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat info;
  ASSERT_EQ(::stat(at("doc.dif").c_str(), &info), 0);
  // A new document gets what any ordinary program would give it: with a mask of 022, 0666 & ~022
  // is 0644. A file first made with narrower private permissions and then moved into place would
  // fail here.
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
  // With the common mask of 022, 0640 differs from the 0644 a new file would get, so the second
  // run shows whether the permissions were taken over from the replaced file or worked out afresh.
  ASSERT_EQ(::chmod(at("doc.dif").c_str(), 0640), 0);
  ASSERT_EQ(run({"convert", "doc.int"}).status, 0);
  ASSERT_EQ(::stat(at("doc.dif").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u) << "a replaced file keeps its permissions";
}

// Enough text that the conversion is still running when the signal arrives.
std::string long_document() {
  // The sentence has 44 characters, so the text alone comes to 8.8 million bytes, and the line-end
  // tokens bring the document to the 10.0 MB that the progress bar test expects on the screen. A
  // change to the line or to the count has to be matched there.
  std::string line = "The quick brown fox jumps over the lazy dog." + tok("HNL");
  std::string doc;
  doc.reserve(line.size() * 200000);
  for (int i = 0; i < 200000; ++i) doc += line;
  return doc;
}

// Runs the program and interrupts it while it is held at 10 percent.
ProgramRun interrupted_run(const ProgramSpec& base) {
  // Works on a copy, so the caller's spec is not changed, and replaces any hook it already had.
  // Both callers pass --progress-fd 3, like the other tests that act while the run is held.
  ProgramSpec s = base;
  s.while_held = [](pid_t pid, int) { ::kill(pid, SIGINT); };
  return run_program(s);
}

TEST_F(ProgramTest, InterruptCancelsAndLeavesNothing) {
  write("doc.int", long_document());
  write("doc.dif", "the earlier document");
  const ProgramRun r = interrupted_run(spec({"convert", "--progress-fd", "3", "doc.int"}));
  EXPECT_EQ(r.status, 13);
  EXPECT_EQ(r.err, "jqr18t: conversion of 'doc.int' cancelled; nothing was left at 'doc.dif'\n");
  EXPECT_EQ(read("doc.dif"), "the earlier document");
  EXPECT_TRUE(exists("doc.int"));
}

TEST_F(ProgramTest, InterruptWithWarningsStillLeavesNothing) {
  // The byte 0x01 lies outside the printable range, so it is dropped and counts as a warning,
  // which alone would give status 12 and leave a document. Cancelling has to win: status 13 and no
  // doc.dif.
  write("doc.int", "\x01" + long_document());
  const ProgramRun r = interrupted_run(spec({"convert", "--progress-fd", "3", "doc.int"}));
  EXPECT_EQ(r.status, 13);
  EXPECT_FALSE(exists("doc.dif"));
}

// Writes `bytes` into the FIFO at `path` once a reader has opened it (for a minute at most, so
// that a program that never opens it fails the test instead of holding it up).
void feed_fifo(const std::string& path, const std::string& bytes) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  int fd;
  // Opening a FIFO for writing without blocking fails with ENXIO as long as nobody has it open for
  // reading. That one error means "try again", every 5 milliseconds; any other error ends the loop
  // at once. A blocking open would hang the test if the program never opened the FIFO.
  while ((fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == ENXIO &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (fd < 0) return;
  ::fcntl(fd, F_SETFL, 0);
  // One call is enough for the two bytes that the tests send, and O_NONBLOCK was cleared just
  // before, so it waits for room if it must. The result is not examined here: lost bytes show up
  // as a wrong document in the test. Closing the descriptor then gives the program its end of
  // file.
  [[maybe_unused]] const ssize_t n = ::write(fd, bytes.data(), bytes.size());
  ::close(fd);
}

// Reads the FIFO at `path` to its end; once the first byte has come, `meanwhile` runs while the
// writer is held by the full pipe.  The bytes read.
std::string drain_fifo(const std::string& path, const std::function<void()>& meanwhile) {
  // Opening for reading without blocking succeeds at once, even with no writer, so the program can
  // later open its output without waiting for this thread.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  char byte;
  // Before a writer comes, read returns 0; with a writer but no data it returns -1. Neither is the
  // end here, so the loop waits for exactly one byte, the sign that delivery of the output has
  // begun.
  while (::read(fd, &byte, 1) != 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Called before anything more is read. A document of millions of bytes does not fit into the
  // pipe's buffer, so the program is stuck in its write and cannot reach the check of the input
  // until this returns and the draining goes on.
  meanwhile();
  ::fcntl(fd, F_SETFL, 0);
  // The byte taken by the waiting loop is the first of the document and is put back at the front.
  // The reads that follow block, so the loop ends when the writer closes the FIFO and not merely
  // when the pipe is empty for a moment.
  std::string bytes(1, byte);
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, size_t(n));
  ::close(fd);
  return bytes;
}

// --hand-over deletes a path that is itself a regular file and is still the file converted,
// unchanged, once a regular file holds its output; anything else stays, and the user is told
// why.  Each case names doc.int as the input.
enum class HandedOver {
  regular_file,
  link_to_a_file,
  link_to_a_fifo,
  fifo,
  replaced_meanwhile,
  grown_meanwhile,  // a writer still appends to it
  output_to_a_device,
  output_to_a_fifo,
};

struct HandOverCase {
  const char* name;
  HandedOver input;
  const char* kept_because;  // nullptr: doc.int goes
};

// Each of the eight inputs goes through convert and through batch, sixteen tests in all, because
// both commands offer --hand-over and must follow the same rules for what they delete.
class HandOver : public ProgramTest,
                 public ::testing::WithParamInterface<std::tuple<const char*, HandOverCase>> {};

TEST_P(HandOver, DeletesOnlyTheRegularFileThatWasConverted) {
  const std::string command = std::get<0>(GetParam());
  const HandOverCase& c = std::get<1>(GetParam());
  const bool batch = command == "batch";
  const std::string output = batch ? "out/doc.dif" : "doc.dif";
  fs::create_directory(at("out"));
  // The helper that feeds or drains a FIFO while the program runs. In each case the ASSERT lines
  // come before the thread is started: an early return with a running thread would destroy a
  // joinable std::thread, which ends the whole test program.
  std::thread beside;
  switch (c.input) {
    case HandedOver::regular_file:
      write("doc.int", kAB);
      break;
    case HandedOver::link_to_a_file:
      write("real.int", kAB);
      // The link's target is relative and is looked up from the folder of the link, so doc.int
      // leads to real.int beside it.
      ASSERT_EQ(::symlink("real.int", at("doc.int").c_str()), 0);
      break;
    case HandedOver::link_to_a_fifo:
      ASSERT_EQ(::mkfifo(at("real.int").c_str(), 0600), 0);
      ASSERT_EQ(::symlink("real.int", at("doc.int").c_str()), 0);
      beside = std::thread([this] { feed_fifo(at("real.int"), kAB); });
      break;
    case HandedOver::fifo:
      ASSERT_EQ(::mkfifo(at("doc.int").c_str(), 0600), 0);
      beside = std::thread([this] { feed_fifo(at("doc.int"), kAB); });
      break;
    case HandedOver::replaced_meanwhile:
      // The output is a FIFO whose reader, at the first byte, puts another file in the
      // input's place while the output is still being delivered.
      write("doc.int", long_document());
      write("other.int", "other");
      ASSERT_EQ(::mkfifo(at(output).c_str(), 0600), 0);
      beside = std::thread([this, output] {
        // rename puts the other file under the name doc.int in one step, so the name never goes
        // missing; what changes is the file behind it. Deleting by name at the end would destroy a
        // file that was never converted.
        drain_fifo(at(output), [this] { fs::rename(at("other.int"), at("doc.int")); });
      });
      break;
    case HandedOver::grown_meanwhile:
      write("doc.int", long_document());
      ASSERT_EQ(::mkfifo(at(output).c_str(), 0600), 0);
      beside = std::thread([this, output] {
        // Appending keeps the same inode, so comparing the file's identity alone would not notice
        // it. The size has grown, and the added text is not in the converted document.
        drain_fifo(at(output), [this] { std::ofstream(at("doc.int"), std::ios::app) << "more"; });
      });
      break;
    case HandedOver::output_to_a_device:
      write("doc.int", kAB);
      // batch takes an output folder and names the file itself, so the device has to be placed
      // behind that name with a symbolic link. convert can be given /dev/null directly, which the
      // choice of target below does.
      if (batch) {
        ASSERT_EQ(::symlink("/dev/null", at(output).c_str()), 0);
      }
      break;
    case HandedOver::output_to_a_fifo:
      write("doc.int", kAB);
      ASSERT_EQ(::mkfifo(at(output).c_str(), 0600), 0);
      beside = std::thread([this, output] { drain_fifo(at(output), [] {}); });
      break;
  }
  // Marks the cases whose output is a regular file that can be read back. For the others the path
  // is a device or a FIFO, and opening a FIFO to read it when no writer is left would block the
  // test.
  const bool into_a_file =
      c.input != HandedOver::output_to_a_device && c.input != HandedOver::output_to_a_fifo &&
      c.input != HandedOver::replaced_meanwhile && c.input != HandedOver::grown_meanwhile;
  const std::string target =
      c.input == HandedOver::output_to_a_device && !batch ? "/dev/null" : output;
  const ProgramRun r = batch ? run({"batch", "--hand-over", "-j", "1", "-o", "out", "doc.int"})
                             : run({"convert", "--hand-over", "doc.int", target});
  // Joined before any check, so that the helper has finished with the files and no failing check
  // can leave it running.
  if (beside.joinable()) beside.join();
  // Keeping the input is not a failure: the document was delivered, so the status stays 0 and the
  // reason is given as a note on standard error.
  EXPECT_EQ(r.status, 0) << r.err;
  if (into_a_file) {
    EXPECT_EQ(Bytes{read(output)}, Bytes{kABConverted});
  }
  if (c.kept_because == nullptr) {
    EXPECT_FALSE(exists("doc.int"));
    EXPECT_EQ(r.err.find("not deleted"), std::string::npos) << r.err;
    return;
  }
  EXPECT_TRUE(exists("doc.int")) << "the path stays";
  // The file that took the name during the run must still be there with its own content, not just
  // some file called doc.int.
  if (c.input == HandedOver::replaced_meanwhile) {
    EXPECT_EQ(read("doc.int"), "other");
  }
  // Neither the link nor the file it leads to may go. Deleting the target would lose the user's
  // document by a path that was never named on the command line.
  if (c.input == HandedOver::link_to_a_file) {
    EXPECT_EQ(read("real.int"), kAB);
  }
  if (c.input == HandedOver::link_to_a_fifo) {
    EXPECT_TRUE(exists("real.int"));
  }
  // The two commands word the note differently: batch puts it on an indented line of its own under
  // its other output, convert prints a message of the usual form. The text is searched for and not
  // compared whole, since batch reports more than this note.
  const std::string note =
      batch ? "\n  doc.int: not deleted (--hand-over): " + std::string(c.kept_because) + "\n"
            : "jqr18t: 'doc.int' was not deleted (--hand-over): " + std::string(c.kept_because) +
                  "\n";
  EXPECT_NE(r.err.find(note), std::string::npos) << r.err;
}

// HandOverCase keeps only a pointer to the reason, so these texts stand at namespace scope, where
// they last as long as the tests that read them. Each serves two cases: this one the device and
// the FIFO, the next one both links.
constexpr char kStreamKept[] =
    "its output went to a stream, a FIFO or a device, which keeps no document";
constexpr char kLinkKept[] =
    "it is a symbolic link; only a regular file named by its own path is deleted";

INSTANTIATE_TEST_SUITE_P(
    Inputs, HandOver,
    ::testing::Combine(
        ::testing::Values("convert", "batch"),
        ::testing::Values(
            HandOverCase{"regular_file", HandedOver::regular_file, nullptr},
            HandOverCase{"link_to_a_file", HandedOver::link_to_a_file, kLinkKept},
            HandOverCase{"link_to_a_fifo", HandedOver::link_to_a_fifo, kLinkKept},
            HandOverCase{"fifo", HandedOver::fifo, "it is not a regular file"},
            HandOverCase{"replaced_meanwhile", HandedOver::replaced_meanwhile,
                         "another file took its name during the run"},
            HandOverCase{"grown_meanwhile", HandedOver::grown_meanwhile,
                         "it changed during the run (is it still being written?); "
                         "only what was there when the run began was converted"},
            HandOverCase{"output_to_a_device", HandedOver::output_to_a_device, kStreamKept},
            HandOverCase{"output_to_a_fifo", HandedOver::output_to_a_fifo, kStreamKept})),
    [](const auto& info) {
      return std::string(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
    });

// The input is the file named as the argument: an option text that names another for the
// filter to read is refused, before anything is read, written or handed over.
class OptionNamingAnInput : public ProgramTest,
                            public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(OptionNamingAnInput, IsRefusedAndNothingIsTouched) {
  write("doc.int", kAB);
  // The second file really exists, so the refusal cannot come from a file that is missing; it has
  // to come from the option text naming an input.
  write("other.int", "other");
  fs::create_directory(at("out"));
  const ProgramRun r = run(GetParam());
  EXPECT_EQ(r.status, 64) << r.err;
  EXPECT_NE(r.err.find("names another file to convert; name the input as the argument instead\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  // Two of the commands also ask for --hand-over. The input must be unchanged all the same, since
  // nothing was converted.
  EXPECT_EQ(read("doc.int"), kAB);
  EXPECT_FALSE(exists("doc.dif"));
  EXPECT_FALSE(exists("out/doc.dif"));
}

// The option letter is tried in upper and in lower case, /T= and /t=, since a check for one
// spelling would let the other through to the filter. batch is included because it takes the same
// raw option text as convert.
INSTANTIATE_TEST_SUITE_P(Commands, OptionNamingAnInput,
                         ::testing::Values(std::vector<std::string>{"convert", "--hand-over", "-O",
                                                                    "/T=other.int", "doc.int"},
                                           std::vector<std::string>{"convert", "-O", "/t=other.int",
                                                                    "doc.int", "doc.dif"},
                                           std::vector<std::string>{"batch", "--hand-over", "-O",
                                                                    "/T=other.int", "-o", "out",
                                                                    "doc.int"}));

// An exception list that is the input would be appended to the document being read; one that
// is the output would be lost under it.
struct ListInTheWay {
  std::vector<std::string> args;
  const char* message;
};

class ListThatIsTheInputOrTheOutput : public ProgramTest,
                                      public ::testing::WithParamInterface<ListInTheWay> {};

TEST_P(ListThatIsTheInputOrTheOutput, IsRefusedBeforeAnythingIsWritten) {
  write("doc.int", kUnknown);
  std::vector<std::string> args{"convert"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  const ProgramRun r = run(args);
  EXPECT_EQ(r.status, 64) << r.err;
  EXPECT_EQ(r.err, "jqr18t: " + std::string(GetParam().message) + "\n");
  // The content is compared, not just the existence of the file: a list opened for appending would
  // leave doc.int in place with extra lines at its end.
  EXPECT_EQ(read("doc.int"), kUnknown);
  EXPECT_FALSE(exists("out.dif"));
}

// The second case spells the input as ./doc.int and uses a raw lower-case option, so neither the
// text of the name nor the way it was given can hide that it is the same file. In the third case
// out.dif does not exist yet, so the clash has to be found without an inode to compare.
INSTANTIATE_TEST_SUITE_P(
    Lists, ListThatIsTheInputOrTheOutput,
    ::testing::Values(
        ListInTheWay{{"--list-file", "doc.int", "doc.int", "out.dif"},
                     "the exception list 'doc.int' is the input file; name another list"},
        ListInTheWay{{"-O", "/pe=./doc.int", "doc.int", "out.dif"},
                     "the exception list './doc.int' is the input file; name another list"},
        ListInTheWay{{"--list-file", "out.dif", "doc.int", "out.dif"},
                     "the exception list 'out.dif' is the output; name another list"}));

// Standard output appended to the input itself (`>> doc.int`) would read back what it writes.
class StandardOutputOntoTheInput : public ProgramTest,
                                   public ::testing::WithParamInterface<std::vector<std::string>> {
};

TEST_P(StandardOutputOntoTheInput, IsRefusedAndTheInputStaysAsItWas) {
  write("doc.int", kAB);
  ProgramSpec s = spec(GetParam());
  s.stdout_path = at("doc.int");
  // Opened for appending, as the shell does for `>>`. Opening with truncation would empty doc.int
  // before the program even started, and there would be no input left to protect.
  s.stdout_appends = true;
  const ProgramRun r = run_program(s);
  EXPECT_EQ(r.status, 64) << r.err;
  EXPECT_EQ(r.err, "jqr18t: standard output is the input file 'doc.int'; name another output\n");
  EXPECT_EQ(read("doc.int"), kAB);
}

// show is included with convert because it also writes what it reads to standard output and would
// feed on its own text in the same way.
INSTANTIATE_TEST_SUITE_P(Commands, StandardOutputOntoTheInput,
                         ::testing::Values(std::vector<std::string>{"show", "doc.int"},
                                           std::vector<std::string>{"show", "--preview", "doc.int"},
                                           std::vector<std::string>{"convert", "doc.int", "-"},
                                           std::vector<std::string>{"convert", "--hand-over",
                                                                    "doc.int", "-"}));

// Standard input is no file: handed over, it is only told of.
TEST_F(ProgramTest, HandedOverStandardInputIsToldOfAndConverted) {
  const ProgramRun r = run({"convert", "--hand-over", "-", "doc.dif"}, kAB);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Bytes{read("doc.dif")}, Bytes{kABConverted});
  EXPECT_EQ(r.err,
            "jqr18t: standard input was not deleted (--hand-over): it is a stream, not a file\n");
}

// The conversion itself succeeds here and only the last step, writing to standard output, fails
// with status 4. The input must survive, since at that point it is the sole copy of the document.
TEST_F(ProgramTest, HandedOverInputIsKeptWhenTheOutputCannotBeDelivered) {
  write("doc.int", kAB);
  ProgramSpec s = spec({"convert", "--hand-over", "doc.int", "-"});
  s.stdout_path = "/dev/full";
  EXPECT_EQ(run_program(s).status, 4);
  EXPECT_TRUE(exists("doc.int"));
}

TEST_F(ProgramTest, ProgressBarOnATerminalEndsAtOneHundredPercent) {
  write("doc.int", long_document());
  ProgramSpec spec;
  spec.args = {"convert", "doc.int"};
  spec.cwd = work();
  spec.tmpdir = tmp();
  const TerminalRun r = run_in_terminal(spec);
  EXPECT_EQ(r.status, 0) << r.screen;
  EXPECT_NE(r.screen.find("doc.int ["), std::string::npos) << r.screen;
  // Each redraw of the bar starts with a carriage return, so the last such start is the final
  // state of the bar. The ASSERT after it is needed because substr would throw if the bar had
  // never been drawn.
  const size_t last_draw = r.screen.rfind("\rdoc.int [");
  ASSERT_NE(last_draw, std::string::npos);
  const std::string last = r.screen.substr(last_draw);
  EXPECT_NE(last.find("100 %"), std::string::npos) << last;
  EXPECT_NE(last.find("10.0 MB of 10.0 MB"), std::string::npos) << last;
  EXPECT_NE(last.find("/s"), std::string::npos) << last;
  // Searched for in the whole screen text and not in the last drawing: a bar that jumped straight
  // to its final state would pass the checks above and fail here.
  EXPECT_NE(r.screen.find(" 50 %"), std::string::npos) << "the bar moves through the steps";
}

TEST_F(ProgramTest, QuietAndPipesShowNoProgress) {
  write("doc.int", kAB);
  ProgramSpec spec;
  spec.args = {"convert", "--quiet", "doc.int"};
  spec.cwd = work();
  spec.tmpdir = tmp();
  // The terminal run shows that --quiet silences the bar where it would otherwise appear. The run
  // through a pipe at the end leaves --quiet out, to show that the bar stays away there by itself.
  const TerminalRun quiet = run_in_terminal(spec);
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.screen, "");
  EXPECT_EQ(run({"convert", "doc.int", "again.dif"}).err, "") << "no bar in a pipe";
}

TEST_F(ProgramTest, CtrlCOnTheTerminalCancels) {
  write("doc.int", long_document());
  ProgramSpec s = spec({"convert", "--progress-fd", "3", "doc.int"});
  s.while_held = [](pid_t, int terminal) {
    // Ctrl-C is sent as a key would send it: the byte 0x03 goes to the terminal, whose driver
    // turns it into SIGINT for the foreground process group. The process id is not used, so this
    // also covers how the program is attached to the terminal.
    const char ctrl_c = '\x03';
    ASSERT_EQ(::write(terminal, &ctrl_c, 1), 1);
  };
  const TerminalRun r = run_in_terminal(s);
  EXPECT_EQ(r.status, 13) << r.screen;
  // The run stops where it was, and the bar with it.
  const size_t last_draw = r.screen.rfind("\rdoc.int [");
  ASSERT_NE(last_draw, std::string::npos) << r.screen;
  // Cut at the end of the bar's own line. The error message printed after it contains "cancelled"
  // too, so without the cut this check would pass even if the bar said nothing.
  const std::string last = r.screen.substr(last_draw, r.screen.find('\n', last_draw) - last_draw);
  EXPECT_NE(last.find("cancelled"), std::string::npos) << "the bar says so: " << last;
  EXPECT_EQ(last.find("100 %"), std::string::npos) << last;
  EXPECT_NE(r.screen.find("cancelled; nothing was left at 'doc.dif'"), std::string::npos)
      << r.screen;
  EXPECT_FALSE(exists("doc.dif"));
}

TEST_F(ProgramTest, UsageErrorsAndHelp) {
  // Covers no command at all, a command without its input, two options that would both set the
  // option text, and an unknown command. All four are mistakes of usage with status 64; x.int need
  // not exist, because the refusal comes before it is opened.
  EXPECT_EQ(run({}).status, 64);
  EXPECT_EQ(run({"convert"}).status, 64);
  EXPECT_EQ(run({"convert", "--mark", "--list", "x.int"}).status, 64) << "one option text only";
  EXPECT_EQ(run({"frobnicate"}).status, 64);
  for (const char* command : {"convert", "show", "encode", "batch"}) {
    const ProgramRun help = run({command, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find(std::string("Usage: jqr18t ") + command), std::string::npos)
        << help.out;
    // The parser's own words for types, checks and exclusions are not for people.
    for (const char* jargon : {"ENUM", "TEXT REQUIRED", "Excludes:", "UINT", "->"}) {
      EXPECT_EQ(help.out.find(jargon), std::string::npos) << command << ": " << jargon;
    }
  }
  const ProgramRun show_help = run({"show", "--help"});
  // The spacing between the option and its description is part of the expected text, so a change
  // in the column layout of the help has to be followed here.
  EXPECT_NE(show_help.out.find("--color WHEN                auto (on a terminal), always or never"),
            std::string::npos)
      << show_help.out;
  const ProgramRun batch_help = run({"batch", "--help"});
  EXPECT_NE(batch_help.out.find("-j,--jobs N "), std::string::npos) << batch_help.out;
  const ProgramRun version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("jqr18t ", 0), 0u) << version.out;
}

// A TMPDIR of any length is where the private folders go: standard input is copied there, and
// nothing goes to /tmp instead.
TEST_F(ProgramTest, ALongTmpdirIsUsedAsItIs) {
  // The part below the working folder is 241 characters long, 120 and a slash and 120 again, while
  // each name stays within the limit for one path component. A program that kept TMPDIR in a short
  // buffer would fail or go elsewhere.
  const std::string tmpdir = at(std::string(120, 't') + "/" + std::string(120, 'u'));
  fs::create_directories(tmpdir);
  std::vector<std::string> in_tmpdir;
  ProgramSpec s = spec({"convert", "--progress-fd", "3", "-", "-o", "doc.dif"},
                       repeat("Text" + tok("HNL"), 20000));
  s.tmpdir = tmpdir;
  // The folder is looked at while the run is held, because the copy exists only during the run:
  // the check after the run expects the same folder to be empty again.
  s.while_held = [&](pid_t, int) { in_tmpdir = names_in(tmpdir); };
  const ProgramRun r = run_program(s);
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(in_tmpdir.size(), 1u) << "the copy of standard input was made elsewhere";
  // In TMPDIR the private folder's name has no leading dot, unlike the .jqr18t- folder made beside
  // an output.
  EXPECT_TRUE(in_tmpdir[0].starts_with("jqr18t-")) << in_tmpdir[0];
  EXPECT_EQ(names_in(tmpdir), std::vector<std::string>{});
  EXPECT_TRUE(exists("doc.dif"));
}

// Run from a folder that was removed, a command cannot tell where a relative output or list
// would be: it says so and writes nothing anywhere, neither beside the root nor at it.
struct LostFolderCase {
  const char* name;
  std::vector<std::string> args;  // a relative OUT or LIST stands for the name under test
  int status;
  std::string message;
};

class FromARemovedFolder : public ProgramTest,
                           public ::testing::WithParamInterface<LostFolderCase> {};

TEST_P(FromARemovedFolder, NothingIsWrittenAndTheMessageSaysWhy) {
  const LostFolderCase& c = GetParam();
  write("doc.int", kAB);
  fs::create_directory(at("gone"));
  // The process id makes the name unlike that of any other run of the tests, so a file found at
  // the root under this name comes from this run and can be removed.
  const std::string name = "jqr18t-lost-folder-" + std::to_string(::getpid());
  std::vector<std::string> args;
  for (const std::string& a : c.args) {
    // The input is given by its absolute path, since a relative one could not be found from a
    // removed folder. OUT and LIST become relative names, which is what the case is about.
    args.push_back(a == "IN" ? at("doc.int") : a == "OUT" ? name + ".dif" : a == "LIST" ? name : a);
  }
  ProgramSpec s = spec(args);
  s.cwd = at("gone");
  // The shell starts in the folder, removes it from under itself and then replaces itself with the
  // program: after `sh -c` and the script, the first word is $0, the program, and the rest are $@,
  // its arguments. exec keeps the process, so the exit status seen is the program's own.
  s.prefix = {"/bin/sh", "-c", "rmdir \"$PWD\" && exec \"$0\" \"$@\""};
  const ProgramRun r = run_program(s);
  // A current folder that cannot be found might be taken as empty, which would turn "name" into
  // "/name". Hence the look at the root for both spellings, and in the working folder too.
  // Leftovers are removed at once so that they cannot disturb a later run.
  for (const std::string& leftover : {"/" + name + ".dif", "/" + name, at(name + ".dif")}) {
    EXPECT_FALSE(fs::exists(leftover)) << leftover;
    fs::remove(leftover);
  }
  EXPECT_EQ(r.status, c.status) << r.err;
  std::string expected = c.message;
  // Replaces every NAME with the real one. The loop ends because the replacement is in lower case
  // apart from its digits and so never contains NAME itself. Within the loop, `at` is a position
  // and hides the fixture's function of that name.
  for (size_t at = expected.find("NAME"); at != std::string::npos; at = expected.find("NAME")) {
    expected.replace(at, 4, name);
  }
  EXPECT_EQ(r.err, expected);
  EXPECT_EQ(read("doc.int"), kAB);
}

// convert_list sends its document to standard output, so the list is the one relative name in that
// run and the status 6 must come from it. The other two cases have a relative output file and a
// relative output folder, both with status 1.
INSTANTIATE_TEST_SUITE_P(
    Commands, FromARemovedFolder,
    ::testing::Values(
        LostFolderCase{"convert_output",
                       {"convert", "IN", "OUT"},
                       1,
                       "jqr18t: cannot create Navy DIF file 'NAME.dif': the current folder cannot "
                       "be found: No such file or directory\n"},
        LostFolderCase{"convert_list",
                       {"convert", "--list-file", "LIST", "IN", "-o", "-"},
                       6,
                       "jqr18t: cannot open exception list 'NAME': the current folder cannot be "
                       "found: No such file or directory\n"},
        LostFolderCase{"batch_folder",
                       {"batch", "-o", "LIST", "IN"},
                       1,
                       "jqr18t: cannot create output directory 'NAME': the current folder cannot "
                       "be found: No such file or directory\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jqr::test
