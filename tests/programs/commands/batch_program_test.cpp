// jqr18t batch: documents converted in parallel, failures among them, the summary and the exit
// status, and Ctrl-C.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "jqr18t.h"
#include "program_fixture.h"
#include "support/notation.h"
#include "support/random_documents.h"

namespace jqr::test {
namespace {

struct Input {
  std::string name;
  std::string bytes;  // not written when it is "missing"
};

const std::string kMissing = "missing";

class BatchTest : public ProgramTest {
 protected:
  std::vector<std::string> write_inputs(const std::vector<Input>& inputs) const {
    std::vector<std::string> names;
    for (const Input& in : inputs) {
      if (in.bytes != kMissing) write(in.name, in.bytes);
      names.push_back(in.name);
    }
    return names;
  }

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
  for (const char* jobs : {"1", "3"}) {
    std::filesystem::remove_all(at("out"));
    const ProgramRun html = batch({"--html", "-j", jobs}, files);
    EXPECT_EQ(html.status, 5) << html.err;
    for (const char* name : {"one", "two"}) {
      const std::string expected =
          run({"show", "--html", "out/" + std::string(name) + ".dif"}).out;
      EXPECT_EQ(read("out/" + std::string(name) + ".html"), expected) << name;
    }
    EXPECT_FALSE(exists("out/bad.html")) << "no page for a document that did not convert";
    const ProgramRun pdf = batch({"--pdf", "-j", jobs}, files);
    EXPECT_EQ(pdf.status, 5) << pdf.err;
    for (const char* name : {"one", "two"}) {
      const std::string page = read("out/" + std::string(name) + ".pdf");
      EXPECT_TRUE(page.starts_with("%PDF-")) << name;
      EXPECT_TRUE(page.ends_with("%%EOF\n")) << name;
    }
    EXPECT_FALSE(exists("out/bad.pdf"));
  }
  EXPECT_EQ(batch({"--pdf", "--html"}, files).status, 64);
}

TEST_F(BatchTest, APageThatCannotBePutInPlaceFailsItsDocumentWhole) {
  const auto files = write_inputs({{"one.int", "A"}, {"two.int", "B"}});
  std::filesystem::create_directories(at("out/one.pdf"));
  const ProgramRun r = batch({"--pdf"}, files);
  EXPECT_EQ(r.status, JQRT_CANNOT_CREATE) << r.err;
  EXPECT_NE(r.err.find("1 failed"), std::string::npos) << r.err;
  EXPECT_FALSE(exists("out/one.dif")) << "its output waits for a run that can write both";
  EXPECT_TRUE(exists("out/two.dif"));
  EXPECT_TRUE(exists("out/two.pdf"));
}

TEST_F(BatchTest, FailuresAmongTheInputsAreSummarisedAndTheOthersConverted) {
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
    EXPECT_EQ(r.err,
              "jqr18t: 6 documents: 3 converted, 1 with warnings, 2 failed\n"
              "  gone.int: cannot open intermediate file 'gone.int': No such file or directory "
              "(3)\n"
              "  bad.int: 'bad.int' is not a valid intermediate file: the ESC at byte 1 (0x1) is "
              "not followed by GS (look at it with 'jqr18t show'): \"A\" >>ESC<< \"X\" (5)\n");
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
        alone.insert(alone.begin() + 2, {"--list-file", "alone/" + name + ".lst"});
      } else {
        alone.insert(alone.begin() + 2, "--mark");
      }
      std::filesystem::create_directories(at("alone"));
      const ProgramRun one = run(alone);
      EXPECT_EQ(exists("out/" + name + ".dif"), exists("alone/" + name + ".dif")) << name;
      EXPECT_TRUE(same_bytes(read("out/" + name + ".dif"), read("alone/" + name + ".dif"))) << name;
      EXPECT_EQ(read("out/" + name + ".lst"), read("alone/" + name + ".lst")) << name;
      const bool failed = one.status != 0 && one.status != 12;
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
  write("out/a.dif", "old");
  ASSERT_EQ(::chmod(at("out/a.dif").c_str(), 0640), 0);
  const ProgramRun r = batch({"--hand-over"}, files);
  EXPECT_EQ(r.status, 5) << r.err;
  EXPECT_EQ(Bytes{read("out/a.dif")}, Bytes{framed("AB")});
  struct stat info;
  ASSERT_EQ(::stat(at("out/a.dif").c_str(), &info), 0);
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
  std::vector<std::string> files{"docs/link.int", "alias/real.int"};
  struct stat here, shm;
  std::string elsewhere;
  if (::stat(work().c_str(), &here) == 0 && ::stat("/dev/shm", &shm) == 0 &&
      here.st_dev != shm.st_dev) {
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
  EXPECT_EQ(some_warned.err, "jqr18t: 2 documents: 1 converted, 1 with warnings, 0 failed\n");
}

TEST_F(BatchTest, ConversionOptionsReachEveryDocument) {
  const std::string unknown = "A" + tok("QQX") + "B";
  const auto files = write_inputs({{"a.int", unknown}, {"b.int", unknown}});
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
  for (int i = 0; i < 400000; ++i) doc += line;
  const auto files = write_inputs({{"a.int", doc}, {"b.int", doc}, {"c.int", doc}});
  bool typed = false;
  // One at a time: Ctrl-C comes as the bar first shows, before the first has ended, and the
  // last is surely not started.
  const TerminalRun r =
      run_in_terminal(spec({"batch", "-j", "1", "-o", "out", "a.int", "b.int", "c.int"}),
                      [&](const std::string& screen) -> char {
                        if (typed || screen.find("0/3") == std::string::npos) {
                          return 0;
                        }
                        typed = true;
                        return '\x03';
                      });
  ASSERT_TRUE(typed);
  EXPECT_EQ(r.status, 13) << r.screen;
  EXPECT_NE(r.screen.find("not started (cancelled)"), std::string::npos) << r.screen;
  EXPECT_FALSE(exists("out/c.dif"));
}

// Three at once: whichever conversions had begun are cancelled, the others not started; an
// output in place is whole, and nothing private is left.
TEST_F(BatchTest, CtrlCCancelsConversionsRunningOnEveryThread) {
  std::string doc;
  for (int i = 0; i < 400000; ++i)
    doc += "The quick brown fox jumps over the lazy dog." + tok("HNL");
  const auto files = write_inputs({{"a.int", doc}, {"b.int", doc}, {"c.int", doc}});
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
  EXPECT_EQ(r.status, 13) << r.screen;
  const std::string whole = read("whole.dif");
  for (const char* name : {"out/a.dif", "out/b.dif", "out/c.dif"}) {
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

}  // namespace
}  // namespace jqr::test
