// convert and batch given a file that is not an intermediate file: the readable notation and a
// Navy DIF document are refused with what to do instead, and nothing is written.
#include <gtest/gtest.h>

#include "program_fixture.h"
#include "support/notation.h"

namespace jqr::test {
namespace {

constexpr int kUsage = 64;
const char kNotation[] = "# a letter\n\"Dear reader,\" {HNL}\n{BBT} \"Thank you.\" {EBT}\n";
const char kNotationHint[] =
    " is the readable notation, not an intermediate file: run 'jqr18t encode' first, which "
    "writes the intermediate file\n";
const char kDifHint[] =
    " is already a Navy DIF document: there is nothing to convert (look at it with 'jqr18t "
    "show')\n";

struct WrongInput {
  const char* name;
  const char* file;
  std::string bytes;
  const char* hint;
};

class InputKindTest : public ProgramTest {
 protected:
  const WrongInput wrong_[3] = {
      {"notation by its name", "letter.jqn", "\"Dear reader,\" {HNL}\n", kNotationHint},
      {"notation by its bytes", "letter.txt", kNotation, kNotationHint},
      {"a Navy DIF document", "done.int", framed("Dear reader," + esc("E")), kDifHint},
  };
};

TEST_F(InputKindTest, ConvertRefusesItAndLeavesTheOutputAsItWas) {
  for (const WrongInput& w : wrong_) {
    SCOPED_TRACE(w.name);
    write(w.file, w.bytes);
    write("letter.dif", "a good document");
    const ProgramRun r = run({"convert", w.file, "letter.dif"});
    EXPECT_EQ(r.status, kUsage);
    EXPECT_EQ(r.err, "jqr18t: '" + std::string(w.file) + "'" + w.hint);
    EXPECT_EQ(read("letter.dif"), "a good document");
    EXPECT_EQ(read(w.file), w.bytes) << "the input is kept";
  }
}

TEST_F(InputKindTest, BatchRefusesItBeforeMakingItsFolder) {
  write("good.int", "Dear reader," + tok("HNL"));
  for (const WrongInput& w : wrong_) {
    SCOPED_TRACE(w.name);
    write(w.file, w.bytes);
    const ProgramRun r = run({"batch", "-o", "out", "good.int", w.file});
    EXPECT_EQ(r.status, kUsage);
    EXPECT_EQ(r.err, "jqr18t: '" + std::string(w.file) + "'" + w.hint);
    EXPECT_FALSE(exists("out"));
  }
}

// A preview of the notation converts it as convert would, and is refused in the same one line.
TEST_F(InputKindTest, APreviewOfTheNotationIsRefusedInOneLine) {
  for (const char* view : {"--preview", "--html"}) {
    SCOPED_TRACE(view);
    write("letter.jqn", "\"Dear reader,\" {HNL}\n");
    const ProgramRun r = run({"show", view, "letter.jqn", "-o", "view.out"});
    EXPECT_EQ(r.status, kUsage);
    EXPECT_EQ(r.err, "jqr18t: 'letter.jqn'" + std::string(kNotationHint));
    EXPECT_FALSE(exists("view.out"));
  }
}

// Standard input is copied before it is converted, and its copy looked at.
TEST_F(InputKindTest, ConvertRefusesItOnStandardInput) {
  for (const WrongInput& w : wrong_) {
    if (std::string(w.file).ends_with(".jqn")) continue;  // a name says nothing on a pipe
    SCOPED_TRACE(w.name);
    const ProgramRun r = run({"convert", "-", "out.dif"}, w.bytes);
    EXPECT_EQ(r.status, kUsage);
    EXPECT_EQ(r.err, "jqr18t: standard input" + std::string(w.hint));
    EXPECT_FALSE(exists("out.dif"));
  }
}

// Plain text that looks a little like the notation, and a document that opens with a token,
// are intermediate files all the same.
TEST_F(InputKindTest, IntermediateFilesThatLookLikeItAreConverted) {
  const std::string documents[] = {
      "# Minutes\n\"Present\": the chair {and} the clerk\n",
      "Total {12 items} \"quoted\"\n",
      tok("DID", {"1"}) + "Dear reader,",
  };
  for (const std::string& doc : documents) {
    SCOPED_TRACE(doc);
    write("doc.int", doc);
    const ProgramRun r = run({"convert", "-q", "doc.int", "doc.dif"});
    EXPECT_TRUE(r.status == 0 || r.status == 12) << r.err;
    EXPECT_TRUE(exists("doc.dif"));
  }
}

}  // namespace
}  // namespace jqr::test
