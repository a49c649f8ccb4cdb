// jqr18t batch: documents converted in parallel, failures among them, the summary and the exit
// status, Ctrl-C, what it waits for to make its outputs durable, and resuming a killed batch.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "jqr18t.h"
#include "program_fixture.h"
#include "support/notation.h"
#include "support/random_documents.h"

namespace jqr::test {
namespace {

// Runs the batch command as a separate process and judges it from outside: by its exit status, its
// standard error or terminal screen, and the files it leaves. A test typically lays down inputs
// with write_inputs, hands the returned names to batch, and reads what appears under out/. Tests
// that need a terminal, an environment or a hook while the program runs build their own argument
// list instead. Expected bytes come from the notation helpers or from running convert on the same
// document alone. Rounds of one test share a work folder, so out is removed before a round that
// must not see earlier outputs.
struct Input {
  std::string name;
  std::string bytes;  // not written when it is "missing"
};

// A marker compared by value with Input::bytes, so a document whose real content is this same word
// cannot be set up through write_inputs.
const std::string kMissing = "missing";

class BatchTest : public ProgramTest {
 protected:
  // Returns the names in the order given, including those of files it did not write, so that batch
  // is also asked for files that are not there. The order matters: the exit status follows the
  // first failure in it.
  std::vector<std::string> write_inputs(const std::vector<Input>& inputs) const {
    std::vector<std::string> names;
    for (const Input& in : inputs) {
      if (in.bytes != kMissing) write(in.name, in.bytes);
      names.push_back(in.name);
    }
    return names;
  }

  // Options go before the files, and the output directory is fixed to out, which is where the
  // checks look. A test that needs another directory calls run itself.
  ProgramRun batch(std::vector<std::string> options, const std::vector<std::string>& files) {
    std::vector<std::string> args{"batch", "-o", "out"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), files.begin(), files.end());
    return run(args);
  }
};

TEST_F(BatchTest, ThePageOfEveryConvertedDocumentBesideItsOutput) {
  const auto files = write_inputs({{"one.int", "A" + tok("BBT") + "B" + tok("EBT")},
                                   {"bad.int", "A\x1bX"},
                                   {"two.int", "C" + tok("HNL") + "D"}});
  // One job converts the three documents one after another; three jobs can take them all at once.
  // The results must not differ.
  for (const char* jobs : {"1", "3"}) {
    std::filesystem::remove_all(at("out"));
    const ProgramRun html = batch({"--html", "-j", jobs}, files);
    // 5 is the status of bad.int, whose ESC is not followed by GS. The run still converts the
    // documents on both sides of it.
    EXPECT_EQ(html.status, 5) << html.err;
    for (const char* name : {"one", "two"}) {
      // The reference page is made from the .dif that this batch has just written, so this has to
      // run after the batch and before out is removed again.
      const std::string expected = run({"show", "--html", "out/" + std::string(name) + ".dif"}).out;
      EXPECT_EQ(read("out/" + std::string(name) + ".html"), expected) << name;
    }
    EXPECT_FALSE(exists("out/bad.html")) << "no page for a document that did not convert";
    // out is not cleared here, so this run replaces the .dif files of the --html run and adds its
    // pages beside the earlier ones.
    const ProgramRun pdf = batch({"--pdf", "-j", jobs}, files);
    EXPECT_EQ(pdf.status, 5) << pdf.err;
    for (const char* name : {"one", "two"}) {
      const std::string page = read("out/" + std::string(name) + ".pdf");
      EXPECT_TRUE(page.starts_with("%PDF-")) << name;
      EXPECT_TRUE(page.ends_with("%%EOF\n")) << name;
    }
    EXPECT_FALSE(exists("out/bad.pdf"));
  }
  // One page format at a time: asking for both is a usage error, 64, even though the files
  // themselves are the same as above.
  EXPECT_EQ(batch({"--pdf", "--html"}, files).status, 64);
}

TEST_F(BatchTest, APageThatCannotBePutInPlaceCostsItsDocumentNothingElse) {
  const auto files = write_inputs({{"one.int", "A"}, {"two.int", "B"}});
  // A directory already holding the page's name makes putting the page in place fail, while the
  // .dif beside it is unaffected.
  std::filesystem::create_directories(at("out/one.pdf"));
  const ProgramRun r = batch({"--pdf"}, files);
  EXPECT_EQ(r.status, JQRT_CANNOT_CREATE) << "the page's failure: " << r.err;
  // A lost page has its own count: both documents are still converted and none failed, yet the
  // exit status is no longer 0.
  EXPECT_NE(r.err.find("2 converted, 0 with warnings, 0 failed, 1 page not written"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("  one.int: cannot write the page 'out/one.pdf': Is a directory (page, "
                       "1)\n"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(exists("out/one.dif")) << "converted, whatever became of its page";
  EXPECT_TRUE(exists("out/two.dif"));
  EXPECT_TRUE(exists("out/two.pdf"));
}

TEST_F(BatchTest, FailuresAmongTheInputsAreSummarisedAndTheOthersConverted) {
  // One input for each outcome: a missing file (3), a malformed one (5), a tab that is dropped
  // with a warning (12), and an empty file, which is a valid document. gone.int stands before
  // bad.int, so the batch must exit with 3 and not 5.
  const auto files = write_inputs({{"one.int", "A" + tok("HNL") + "B"},
                                   {"gone.int", kMissing},
                                   {"two.int", "AB"},
                                   {"bad.int", "A\x1bX"},
                                   {"warn.int", "A\tB"},
                                   {"three.int", ""}});
  for (const char* jobs : {"1", "4"}) {
    std::filesystem::remove_all(at("out"));
    const ProgramRun r = batch({"-j", jobs}, files);
    EXPECT_EQ(r.status, 3) << "the first failure in the order given: " << r.err;
    // The whole text is compared, for one job and for four, so the summary may not depend on which
    // document ends first. Byte offsets count from 0: in "A", ESC, "X" the ESC is at byte 1.
    EXPECT_EQ(r.err,
              "jqr18t: 6 documents: 3 converted, 1 with warnings, 2 failed\n"
              "  gone.int: cannot open intermediate file 'gone.int': No such file or directory "
              "(3)\n"
              "  bad.int: 'bad.int' is not a valid intermediate file: the ESC at byte 1 (0x1) is "
              "not followed by GS (look at it with 'jqr18t show'): \"A\" >>ESC<< \"X\" (5)\n"
              "  warn.int: converted 'warn.int' to 'out/warn.dif' with warnings: input was "
              "dropped (bytes outside the printable range or malformed tokens; the count is not "
              "known) (12)\n");
    EXPECT_EQ(Bytes{read("out/one.dif")}, Bytes{framed("A" + csi("1$J") + esc("E") + "B")});
    EXPECT_EQ(Bytes{read("out/two.dif")}, Bytes{framed("AB")});
    EXPECT_EQ(Bytes{read("out/three.dif")}, Bytes{framed("")});
    EXPECT_TRUE(exists("out/warn.dif"));
    EXPECT_FALSE(exists("out/gone.dif"));
    EXPECT_FALSE(exists("out/bad.dif"));
    EXPECT_TRUE(exists("one.int")) << "inputs are kept";
  }
}

// Many documents on many threads, each through the conversion object of its thread, give the
// bytes and lists that converting each alone gives, whatever ran on that thread before.
TEST_F(BatchTest, EveryDocumentConvertsAsConvertAloneConvertsIt) {
  std::vector<Input> inputs;
  for (uint32_t seed = 1; seed <= 48; ++seed) {
    // Sizes are mixed so that threads pass from short documents to long ones and back: seed 1
    // gives 397, seed 47 gives 4859, and the eight multiples of 6 give 60000. Those multiples are
    // even, so the long documents are all dense ones.
    const size_t size = seed % 6 == 0 ? 60000 : 300 + seed * 97;
    inputs.push_back({"in/doc" + std::to_string(seed) + ".int",
                      seed % 2 ? random_document(seed, size) : random_dense_document(seed, size)});
  }
  const auto files = write_inputs(inputs);
  for (const char* option : {"--list", "--mark"}) {
    SCOPED_TRACE(option);
    std::filesystem::remove_all(at("out"));
    const ProgramRun all = batch({"-q", "-j", "8", option}, files);
    for (const Input& in : inputs) {
      const std::string name = std::filesystem::path(in.name).stem().string();
      std::vector<std::string> alone{"convert", "-q", in.name, "alone/" + name + ".dif"};
      if (std::string(option) == "--list") {
        // Position 2 is just after "convert" and "-q", so the option stands before the file names.
        // batch derives the list's name from the document, whereas convert is told it, here the
        // matching name under alone/.
        alone.insert(alone.begin() + 2, {"--list-file", "alone/" + name + ".lst"});
      } else {
        alone.insert(alone.begin() + 2, "--mark");
      }
      std::filesystem::create_directories(at("alone"));
      const ProgramRun one = run(alone);
      // 12 means converted with warnings, so it counts as success. Random documents may really
      // fail, and then batch has to fail on the same ones.
      const bool failed = one.status != 0 && one.status != 12;
      EXPECT_EQ(exists("out/" + name + ".dif"), exists("alone/" + name + ".dif")) << name;
      EXPECT_TRUE(same_bytes(read("out/" + name + ".dif"), read("alone/" + name + ".dif"))) << name;
      // A document that failed leaves no list of its own, whatever the filter wrote of it.
      if (failed) {
        EXPECT_FALSE(exists("out/" + name + ".lst")) << name;
      } else {
        EXPECT_EQ(read("out/" + name + ".lst"), read("alone/" + name + ".lst")) << name;
      }
      // The two leading spaces and the colon match the start of a summary line and not a mention
      // of the name inside a message. With -q, documents with warnings are not listed, so a match
      // means failure.
      EXPECT_EQ(all.err.find("  " + in.name + ": ") != std::string::npos, failed)
          << name << ": a failed document, and only a failed one, is named in the summary\n"
          << all.err;
      EXPECT_EQ(read(in.name), in.bytes) << "the input is kept";
    }
    std::filesystem::remove_all(at("alone"));
  }
}

// --hand-over: the input of a document in place goes, the input of a failed one stays.  A
// replaced output keeps its permissions.
TEST_F(BatchTest, HandedOverInputsGoOnceTheirOutputIsInPlace) {
  const auto files = write_inputs({{"a.int", "AB"}, {"bad.int", "A\x1bX"}});
  // An older output with a mode of its own is put there first, so that the run has both content to
  // replace and permissions to carry over.
  write("out/a.dif", "old");
  ASSERT_EQ(::chmod(at("out/a.dif").c_str(), 0640), 0);
  const ProgramRun r = batch({"--hand-over"}, files);
  EXPECT_EQ(r.status, 5) << r.err;
  EXPECT_EQ(Bytes{read("out/a.dif")}, Bytes{framed("AB")});
  struct stat info;
  ASSERT_EQ(::stat(at("out/a.dif").c_str(), &info), 0);
  // The mask drops the file type bits of st_mode and leaves the permission bits to compare.
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_FALSE(exists("a.int"));
  EXPECT_TRUE(exists("bad.int"));
  EXPECT_FALSE(exists("out/bad.dif"));
}

// The filter reads each input through a link in the worker's folder: a hard link where the
// input's file system allows it (for a symbolic link among the inputs, to the file it names,
// since its relative target would name another file from there), a symbolic one across file
// systems.
TEST_F(BatchTest, InputsReachedThroughARelativeLinkOrFromAnotherFileSystemConvert) {
  write("docs/real.int", "AB");
  std::filesystem::create_directory_symlink("docs", at("alias"));
  std::filesystem::create_symlink("real.int", at("docs/link.int"));
  // Both paths lead to the same file, yet they must give two outputs, link.dif and real.dif: the
  // output is named after the path given, not after the file it resolves to.
  std::vector<std::string> files{"docs/link.int", "alias/real.int"};
  struct stat here, shm;
  std::string elsewhere;
  // Two paths are on different file systems when their st_dev differs. Where /dev/shm is absent or
  // on the same device, the third input is left out and the rest of the test still runs.
  if (::stat(work().c_str(), &here) == 0 && ::stat("/dev/shm", &shm) == 0 &&
      here.st_dev != shm.st_dev) {
    // The process id keeps test processes running at the same time from sharing this file, which
    // lies outside the work folder and is therefore removed by hand below.
    elsewhere = "/dev/shm/jqr18t-batch-test-" + std::to_string(::getpid()) + ".int";
    std::ofstream(elsewhere, std::ios::binary) << "CD";
    files.push_back(elsewhere);
  }
  const ProgramRun r = batch({"-q"}, files);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Bytes{read("out/link.dif")}, Bytes{framed("AB")});
  EXPECT_EQ(Bytes{read("out/real.dif")}, Bytes{framed("AB")});
  if (!elsewhere.empty()) {
    EXPECT_EQ(Bytes{read("out/" + std::filesystem::path(elsewhere).stem().string() + ".dif")},
              Bytes{framed("CD")});
    EXPECT_TRUE(std::filesystem::exists(elsewhere)) << "the input is kept";
    std::filesystem::remove(elsewhere);
  }
  EXPECT_EQ(read("docs/real.int"), "AB");
  EXPECT_TRUE(std::filesystem::is_symlink(at("docs/link.int")));
}

TEST_F(BatchTest, ExitStatusWithoutFailures) {
  const auto clean = write_inputs({{"a.int", "A"}, {"b.int", "B"}});
  const ProgramRun all_clean = batch({"-q"}, clean);
  EXPECT_EQ(all_clean.status, 0);
  EXPECT_EQ(all_clean.err, "") << "--quiet leaves out the summary when nothing failed";
  const auto warned = write_inputs({{"c.int", "A\x01"}, {"d.int", "D"}});
  const ProgramRun some_warned = batch({}, warned);
  EXPECT_EQ(some_warned.status, 12);
  EXPECT_EQ(some_warned.err,
            "jqr18t: 2 documents: 1 converted, 1 with warnings, 0 failed\n"
            "  c.int: converted 'c.int' to 'out/c.dif' with warnings: input was dropped (bytes "
            "outside the printable range or malformed tokens; the count is not known) (12)\n");
  // The same documents again, over outputs already there: --quiet changes what is printed, not the
  // status, which stays 12.
  const ProgramRun quiet = batch({"-q"}, warned);
  EXPECT_EQ(quiet.status, 12);
  EXPECT_EQ(quiet.err, "") << "--quiet leaves out the documents with warnings";
  // A single document also checks the wording, "1 document" and not "1 documents".
  const ProgramRun one = batch({}, {"d.int"});
  EXPECT_EQ(one.err, "jqr18t: 1 document: 1 converted, 0 with warnings, 0 failed\n");
}

TEST_F(BatchTest, ConversionOptionsReachEveryDocument) {
  const std::string unknown = "A" + tok("QQX") + "B";
  const auto files = write_inputs({{"a.int", unknown}, {"b.int", unknown}});
  // The second set adds --no-sync, which may change how outputs reach the disk but not one byte of
  // them. An unknown token that is marked is no warning either, hence status 0.
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"--mark"}, std::vector<std::string>{"--mark", "--no-sync"}}) {
    ASSERT_EQ(batch(options, files).status, 0);
    EXPECT_EQ(Bytes{read("out/a.dif")}, Bytes{framed("A<QQX> B")});
    EXPECT_EQ(Bytes{read("out/b.dif")}, Bytes{framed("A<QQX> B")});
    std::filesystem::remove_all(at("out"));
  }
  ASSERT_EQ(batch({"--list"}, files).status, 0);
  EXPECT_NE(read("out/a.lst").find("<QQX>"), std::string::npos) << "a list per document";
  EXPECT_NE(read("out/b.lst").find("<QQX>"), std::string::npos);
}

TEST_F(BatchTest, InputsThatWouldShareAnOutputAreRefused) {
  // Outputs are named by the stem alone, so x/doc.int and y/doc.int both lead to out/doc.dif. The
  // clash is found before anything is converted, so neither document gets an output.
  const auto files = write_inputs({{"x/doc.int", "A"}, {"y/doc.int", "B"}});
  const ProgramRun r = run({"batch", "-o", "out/", "x/doc.int", "y/doc.int"});
  EXPECT_EQ(r.status, 64);
  EXPECT_NE(r.err.find("would both be converted to 'out/doc.dif'"), std::string::npos) << r.err;
  EXPECT_FALSE(exists("out/doc.dif"));
  EXPECT_EQ(batch({}, {"-"}).status, 64) << "standard input is not a batch document";
}

TEST_F(BatchTest, CtrlCCancelsEveryConversion) {
  std::string line = "The quick brown fox jumps over the lazy dog." + tok("HNL");
  std::string doc;
  // The sentence is 44 bytes long, so each document exceeds 17.6 million bytes, enough to keep the
  // first conversion busy when the bar appears.
  for (int i = 0; i < 400000; ++i) doc += line;
  const auto files = write_inputs({{"a.int", doc}, {"b.int", doc}, {"c.int", doc}});
  bool typed = false;
  // One at a time: Ctrl-C comes as the bar first shows, before the first has ended, and the
  // last is surely not started.
  const TerminalRun r =
      run_in_terminal(spec({"batch", "-j", "1", "-o", "out", "a.int", "b.int", "c.int"}),
                      [&](const std::string& screen) -> char {
                        // Returning 0 types nothing. The flag keeps the key from being typed again
                        // as the screen goes on being handed in with "0/3" still on it.
                        if (typed || screen.find("0/3") == std::string::npos) {
                          return 0;
                        }
                        typed = true;
                        return '\x03';
                      });
  // If the bar never showed 0/3, no Ctrl-C was sent and the checks below would prove nothing.
  ASSERT_TRUE(typed);
  EXPECT_EQ(r.status, 13) << r.screen;
  // Where interrupts may be lost and are typed again (kInterruptRepeat), the last document may
  // have begun before one was handed on; it is cancelled then, and still leaves no output.
  if (kInterruptRepeat.count() == 0) {
    EXPECT_NE(r.screen.find("not started (cancelled)"), std::string::npos) << r.screen;
  }
  EXPECT_FALSE(exists("out/c.dif"));
}

// Three at once: whichever conversions had begun are cancelled, the others not started; an
// output in place is whole, and nothing private is left.
TEST_F(BatchTest, CtrlCCancelsConversionsRunningOnEveryThread) {
  std::string doc;
  for (int i = 0; i < 400000; ++i)
    doc += "The quick brown fox jumps over the lazy dog." + tok("HNL");
  const auto files = write_inputs({{"a.int", doc}, {"b.int", doc}, {"c.int", doc}});
  // The three inputs are identical, so one conversion done alone beforehand serves as the
  // reference for whichever outputs the cancelled batch leaves.
  ASSERT_EQ(run({"convert", "-q", "a.int", "whole.dif"}).status, 0);
  bool typed = false;
  const TerminalRun r =
      run_in_terminal(spec({"batch", "-j", "3", "-o", "out", "a.int", "b.int", "c.int"}),
                      [&](const std::string& screen) -> char {
                        if (typed || screen.find("0/3") == std::string::npos) return 0;
                        typed = true;
                        return '\x03';
                      });
  ASSERT_TRUE(typed);
  // Where interrupts may be lost or handed on late (kInterruptRepeat), three documents of this
  // size can all be converted before the program sees one; what is in place is whole either way.
  if (kInterruptRepeat.count() == 0 || r.status != 0) {
    EXPECT_EQ(r.status, 13) << r.screen;
  }
  const std::string whole = read("whole.dif");
  for (const char* name : {"out/a.dif", "out/b.dif", "out/c.dif"}) {
    // Which documents finished before the interrupt depends on timing, so a missing output is
    // accepted and a partial one is not.
    if (exists(name)) {
      EXPECT_TRUE(same_bytes(read(name), whole)) << name;
    }
  }
}

TEST_F(BatchTest, ProgressBarOnATerminal) {
  const auto files = write_inputs({{"a.int", "AB"}, {"b.int", "CD"}});
  const TerminalRun r = run_in_terminal(spec({"batch", "-o", "out", "a.int", "b.int"}));
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.screen.find("100 %"), std::string::npos) << r.screen;
  EXPECT_NE(r.screen.find("2/2"), std::string::npos) << r.screen;
  EXPECT_NE(r.screen.find("2 documents: 2 converted"), std::string::npos) << r.screen;
}

TEST_F(BatchTest, SkipExistingLeavesTheOutputsThatAreThere) {
  const auto files = write_inputs({{"a.int", "AB"}, {"b.int", "CD"}, {"c.int", "EF"}});
  write("out/a.dif", "kept as it was");
  // The link's target does not exist. A check that followed the link would find nothing and
  // convert b.int; it has to count as already there.
  std::filesystem::create_symlink("nowhere.dif", at("out/b.dif"));  // there, as lstat sees it
  const ProgramRun r = batch({"--skip-existing"}, files);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "jqr18t: 3 documents: 1 converted, 0 with warnings, 0 failed, 2 skipped (output "
            "already there)\n");
  EXPECT_EQ(read("out/a.dif"), "kept as it was");
  EXPECT_TRUE(std::filesystem::is_symlink(at("out/b.dif")));
  EXPECT_EQ(Bytes{read("out/c.dif")}, Bytes{framed("EF")});
  // c.dif now exists from the first run, so the same command skips all three documents and still
  // ends with 0.
  const ProgramRun again = batch({"--skip-existing"}, files);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.err.find("0 converted, 0 with warnings, 0 failed, 3 skipped"), std::string::npos)
      << again.err;
  // The dangling link is taken away so that the plain run below meets an ordinary free name for
  // b.dif.
  std::filesystem::remove(at("out/b.dif"));
  EXPECT_EQ(batch({}, files).status, 0) << "without it every document is converted again";
  EXPECT_EQ(Bytes{read("out/a.dif")}, Bytes{framed("AB")});
}

TEST_F(BatchTest, TheOutputDirectoryIsMadeButNotItsParentsAndOnlyForWork) {
  const auto files = write_inputs({{"a.int", "AB"}});
  // Only the last component of the path may be created: new is missing, so new/deeper fails with 1
  // and new is not made on the way.
  const ProgramRun no_parent = run({"batch", "-o", "new/deeper", "a.int"});
  EXPECT_EQ(no_parent.status, 1);
  EXPECT_EQ(no_parent.err,
            "jqr18t: cannot create output directory 'new/deeper': No such file or directory\n");
  EXPECT_FALSE(exists("new"));
  const ProgramRun nothing = run({"batch", "-o", "made", "missing.int"});
  EXPECT_EQ(nothing.status, 3);
  EXPECT_NE(nothing.err.find("  missing.int: cannot open intermediate file 'missing.int'"),
            std::string::npos)
      << nothing.err;
  EXPECT_FALSE(exists("made")) << "nothing to convert, so no directory";
  // One input that can be opened is enough for the directory to be made, and the missing one still
  // sets the status to 3.
  const ProgramRun made = run({"batch", "-o", "made", "a.int", "missing.int"});
  EXPECT_EQ(made.status, 3) << made.err;
  EXPECT_EQ(Bytes{read("made/a.dif")}, Bytes{framed("AB")});
}

// One line of the probe's log: the thread, the call, the path, and a rename's new name.
struct SyncCall {
  long thread = 0;
  std::string call, path, to;
};

// Keeps the order of the log, on which the before and after checks rely. Fields are split at white
// space, so a path with a space in it would be cut. A log that is not there gives an empty list,
// and a call without a second path leaves `to` empty.
std::vector<SyncCall> read_sync_log(const std::string& path) {
  std::vector<SyncCall> calls;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    SyncCall c;
    fields >> c.thread >> c.call >> c.path >> c.to;
    calls.push_back(c);
  }
  return calls;
}

// Each output (and its page) reaches the disk by itself (fdatasync, on the worker's thread)
// before it takes its name, and the directory after: nothing waits for the whole file system.
TEST_F(BatchTest, OutputsAreMadeDurableOneByOneNotWithTheWholeFileSystem) {
  std::vector<Input> inputs;
  for (int i = 0; i < 6; ++i) inputs.push_back({"d" + std::to_string(i) + ".int", "AB"});
  const auto files = write_inputs(inputs);
  for (const auto& [sync, pages] :
       {std::pair{true, false}, std::pair{true, true}, std::pair{false, false}}) {
    SCOPED_TRACE(std::string(sync ? "synced" : "--no-sync") + (pages ? ", with pages" : ""));
    std::filesystem::remove_all(at("out"));
    // Without this, calls logged in the round before could be taken for calls of this one.
    std::filesystem::remove(at("sync.log"));
    std::vector<std::string> args{"batch", "-j", "3", "-o", "out"};
    if (!sync) args.push_back("--no-sync");
    if (pages) args.push_back("--html");
    args.insert(args.end(), files.begin(), files.end());
    ProgramSpec s = spec(args);
    // LD_PRELOAD loads the probe library into the program ahead of the C library, which lets it
    // log the calls the program makes.
    s.environment = {{"LD_PRELOAD", JQR_SYNC_PROBE}, {"JQR_SYNC_LOG", at("sync.log")}};
    pid_t pid = 0;
    // The process id is also the thread id of the main thread on Linux, so a logged thread that
    // differs from it is another thread.
    s.while_running = [&pid](pid_t p) { pid = p; };
    const ProgramRun r = run_program(s);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<SyncCall> calls = read_sync_log(at("sync.log"));
    std::map<std::string, size_t> synced;  // staged path: index of its fdatasync
    // Positions are stored as i + 1, here and in the map, so that 0 can mean "not seen": a rename
    // on the first line of the log gives 1.
    size_t last_rename = 0, folder_synced = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
      const SyncCall& c = calls[i];
      EXPECT_NE(c.call, "syncfs");
      EXPECT_NE(c.call, "sync");
      if (c.call == "fdatasync") {
        synced[c.path] = i + 1;
        EXPECT_NE(c.thread, static_cast<long>(pid)) << "synced by a worker";
      }
      if (c.call == "fsync" && c.path == at("out")) folder_synced = i + 1;
      if (c.call != "rename") continue;
      last_rename = i + 1;
      // The map holds just the calls read so far, so this asks whether the file was synced earlier
      // in the log than its rename. With --no-sync the answer has to be no.
      EXPECT_EQ(synced.count(c.path) != 0, sync) << c.path << " before it became " << c.to;
    }
    // Six documents give 6 synced paths, 12 with their pages, and none with --no-sync.
    EXPECT_EQ(synced.size(), sync ? inputs.size() * (pages ? 2 : 1) : 0u);
    // Shows that the probe was at work: with an empty log, the --no-sync round would otherwise
    // pass without having tested anything.
    EXPECT_GT(last_rename, 0u);
    if (sync) {
      // Both variables keep the last occurrence, so a directory synced between two renames is not
      // enough; a sync has to follow the final one.
      EXPECT_GT(folder_synced, last_rename) << "the directory after the renames";
    } else {
      EXPECT_EQ(folder_synced, 0u);
    }
  }
}

// A batch killed with SIGKILL at random moments, over and over, and started again with
// --skip-existing: outputs appear only whole, the next run removes what the killed one left,
// and in the end every output is what converting its document alone gives.
TEST_F(BatchTest, KilledAtRandomMomentsAndResumedEveryOutputIsWhole) {
  using Clock = std::chrono::steady_clock;
  const ProgramRun letter =
      run({"encode", std::string(JQR_SOURCE_DIR) + "/examples/letter.jqn", "-o", "-"});
  ASSERT_EQ(letter.status, 0) << letter.err;
  std::vector<Input> inputs;
  for (int i = 0; i < 30; ++i) {
    // The number in the first line makes the documents differ, so an output holding another
    // document's bytes would be noticed.
    inputs.push_back({"in/letter" + std::to_string(i) + ".int",
                      "Letter " + std::to_string(i) + tok("HNL") + letter.out});
  }
  for (int i = 0; i < 3; ++i) {
    std::string big = "Volume " + std::to_string(i) + tok("HNL");
    while (big.size() < (3u << 20)) big += letter.out;
    // Each volume has at least 3 MiB (3 << 20 = 3145728 bytes), so that a kill can also land in
    // the middle of a long conversion.
    inputs.push_back({"in/volume" + std::to_string(i) + ".int", big});
  }
  const auto files = write_inputs(inputs);
  std::map<std::string, std::string> alone;  // output name: what convert alone writes
  for (const Input& in : inputs) {
    const ProgramRun one = run({"convert", in.name, "-"});
    ASSERT_EQ(one.status, 0) << one.err;
    alone[std::filesystem::path(in.name).stem().string() + ".dif"] = one.out;
  }
  std::vector<std::string> args{"batch", "-q", "--skip-existing", "-j", "4", "-o", "out"};
  args.insert(args.end(), files.begin(), files.end());
  const auto started = Clock::now();
  // This undisturbed run serves to measure the time a whole batch takes, which then bounds the
  // random delay before a kill.
  ASSERT_EQ(run(args).status, 0);
  const auto whole_run =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
  // Checks both directions: each expected output has the right bytes, and out holds no name beyond
  // the expected ones, so a leftover of a killed run fails here.
  const auto expect_all_whole = [&] {
    for (const auto& [name, bytes] : alone) {
      EXPECT_TRUE(same_bytes(read("out/" + name), bytes)) << name;
    }
    for (const auto& entry : std::filesystem::directory_iterator(at("out"))) {
      EXPECT_TRUE(alone.count(entry.path().filename().string())) << entry.path();
    }
  };
  std::filesystem::remove_all(at("out"));
  const unsigned seed = std::random_device{}();
  // Shown with a failure so that the same series of delays can be drawn again, though where a kill
  // lands still depends on the machine.
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<long> moment(0, whole_run.count());
  int kills = 0;
  // After a kill, out is left as it is and the next attempt resumes from it. Less work then
  // remains and the program may end before its delay is over, so there can be up to 200 attempts
  // for 20 kills.
  for (int attempt = 0; kills < 20 && attempt < 200; ++attempt) {
    const auto delay = std::chrono::microseconds(moment(random));
    ProgramSpec s = spec(args);
    s.while_running = [delay](pid_t pid) {
      std::this_thread::sleep_for(delay);
      ::kill(pid, SIGKILL);
    };
    const ProgramRun r = run_program(s);
    // A program ended by a signal is reported as 128 plus its number, here 128 + 9 = 137.
    if (r.status == 128 + SIGKILL) {
      ++kills;
      continue;
    }
    // It finished before the kill came: everything must be in place; start afresh.
    ASSERT_EQ(r.status, 0) << r.err;
    expect_all_whole();
    std::filesystem::remove_all(at("out"));
  }
  // Too few kills would mean that resuming was hardly tried, so the test fails instead of passing
  // on undisturbed runs.
  ASSERT_GE(kills, 20);
  // Runs to its end without a kill and has to finish whatever the last killed attempt left undone.
  const ProgramRun last = run(args);
  ASSERT_EQ(last.status, 0) << last.err;
  expect_all_whole();  // the fixture then looks for private folders left anywhere
}

}  // namespace
}  // namespace jqr::test
