// An ESC that GS does not follow, told by its place: convert, show's preview and batch name the
// byte's offset as od counts it and show the bytes around it on one line, whichever way the
// input reached the filter (a link, a copy of standard input or of a device).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program_fixture.h"
#include "support/notation.h"

namespace jqr::test {
namespace {

std::string letters(size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += static_cast<char>('A' + i % 26);
  return out;
}

// 1226 letters, a token and "xy" put the ESC at byte 1234.
const std::string kDeep = letters(1226) + tok("HNL") + "xy\x1b[1m more text here and more";
const std::string kTwoColumns = tok(19587, {"0", "2", "1", "4", "0", "5", "8", "0"});

struct Document {
  const char* name;
  std::string bytes;
  std::string place;  // what follows "the ESC at byte "
};

const Document kDocuments[] = {
    {"deep in the file", kDeep,
     "1234 (0x4d2) is not followed by GS (look at it with 'jqr18t show'): ... \"WXYZABCD\" "
     "{HNL} \"xy\" >>ESC<< \"[1m more text he\" ..."},
    {"last in the file", "AB\x1b",
     "2 (0x2) is not followed by GS (look at it with 'jqr18t show'): \"AB\" >>ESC<<"},
    {"first in the file", "\x1b" + letters(40),
     "0 (0x0) is not followed by GS (look at it with 'jqr18t show'): >>ESC<< "
     "\"ABCDEFGHIJKLMNOP\" ..."},
    {"last in a column block", kTwoColumns + tok(13410) + "AB\x1b",
     "30 (0x1e) is not followed by GS (look at it with 'jqr18t show'): ... US \"5\" US \"8\" "
     "US \"0\" US RS {BCM} \"AB\" >>ESC<<"},
};

struct Road {
  const char* name;
  std::vector<std::string> args;  // the document is doc.int, and standard input as well
  std::string shown;              // how the message names the input
};

const Road kRoads[] = {
    {"a named file", {"convert", "doc.int"}, "'doc.int'"},
    {"a handed-over file", {"convert", "--hand-over", "doc.int"}, "'doc.int'"},
    {"standard input", {"convert", "-", "doc.dif"}, "standard input"},
    {"a device, copied", {"convert", "/dev/stdin", "doc.dif"}, "'/dev/stdin'"},
    {"the preview", {"show", "-p", "doc.int"}, "'doc.int'"},
};

TEST_F(ProgramTest, AMalformedEscapeIsToldByItsPlaceAndTheBytesAroundIt) {
  for (const Document& d : kDocuments) {
    for (const Road& road : kRoads) {
      SCOPED_TRACE(std::string(d.name) + ", " + road.name);
      write("doc.int", d.bytes);
      const ProgramRun r = run(road.args, d.bytes);
      EXPECT_EQ(r.status, 5);
      EXPECT_EQ(r.err, "jqr18t: " + road.shown +
                           " is not a valid intermediate file: the ESC at byte " + d.place + "\n");
      EXPECT_EQ(read("doc.int"), d.bytes) << "the input is kept";
      EXPECT_FALSE(exists("doc.dif"));
    }
  }
}

TEST_F(ProgramTest, BatchNamesThePlaceInEachFailureLine) {
  write("deep.int", kDeep);
  write("end.int", "AB\x1b");
  write("good.int", "AB");
  const ProgramRun r = run({"batch", "-j", "2", "-o", "out", "deep.int", "good.int", "end.int"});
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.err,
            "jqr18t: 3 documents: 1 converted, 0 with warnings, 2 failed\n"
            "  deep.int: 'deep.int' is not a valid intermediate file: the ESC at byte " +
                kDocuments[0].place +
                " (5)\n"
                "  end.int: 'end.int' is not a valid intermediate file: the ESC at byte " +
                kDocuments[1].place + " (5)\n");
  EXPECT_EQ(Bytes{read("out/good.dif")}, Bytes{framed("AB")});
}

}  // namespace
}  // namespace jqr::test
