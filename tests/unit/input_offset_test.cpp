// How far a conversion read: the whole file after a run that read it to its end, and the place of
// the ESC that GS did not follow after a run that ended with 5, wherever the ESC stands and
// whichever road (text, tokens, a column block, the buffer's edge) led the reader to it.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "host/entry.h"
#include "jqr18t.h"
#include "platform/heap.h"
#include "support/notation.h"
#include "support/random_documents.h"
#include "support/sandbox.h"

namespace jqr {
namespace {

using test::tok;

const std::string kCapture = tok(13410);
const std::string kColumnBreak = tok(2152);
const std::string kBlockEnd = tok(13413);
// Two columns at 1 to 4 and 5 to 8.
const std::string kTwoColumns = tok(19587, {"0", "2", "1", "4", "0", "5", "8", "0"});
// A heap that gives the stream buffers 2048 bytes each instead of 8192.
constexpr int32_t kSmallBufferHeap = 12864;

struct Object {
  JqrtConversion* conversion = jqrt_create();
  ~Object() { jqrt_free(conversion); }
  ConversionState& state() const { return state_of(conversion); }
};

class InputOffsetTest : public ::testing::Test {
 protected:
  void TearDown() override {
    test::expect_released(object.state());
    EXPECT_TRUE(box.temp_files().empty()) << "temporary spill files left behind";
  }

  // Limits the object's heap so that its stream buffers are small, as a host short of memory
  // gets them.
  void use_small_buffers() {
    ASSERT_TRUE(platform::heap_set_capacity(object.state().heap, kSmallBufferHeap));
  }

  test::Sandbox box;
  Object object;
};

TEST_F(InputOffsetTest, IsZeroForNullAndBeforeAnyConversion) {
  EXPECT_EQ(jqrt_input_offset(nullptr), 0u);
  EXPECT_EQ(jqrt_input_offset(object.conversion), 0u);
}

std::string text(size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += static_cast<char>('a' + i % 26);
  return out;
}

// The malformed ESC stands between `before` and `after`.
struct EscapeCase {
  const char* name;
  std::string before;
  std::string after;
  bool small_buffers = false;
};

std::string with_gs_replaced(std::string token) {
  token[1] = 'X';
  return token;
}

const EscapeCase kEscapes[] = {
    {"first in the file", "", "XYZ"},
    {"the whole file", "", ""},
    {"last in the file", "AB", ""},
    {"in the middle of text", "Dear Sir,", "[1m more text"},
    {"after an ESC that opens a token", "A" + tok(12744), "X"},
    {"after a token with fields", tok(13938, {"20", "30"}) + "text", "X"},
    {"after a line end that looked at the byte after it", "A" + tok(12755), "X"},
    {"followed by another ESC", "A", "\x1bX"},
    {"after an unknown token", "A" + tok("QQX") + "B", "X"},
    {"after a column block", kTwoColumns + kCapture + "AB" + kColumnBreak + "CD" + kBlockEnd + "Z",
     "X text"},
    {"inside a column block", kTwoColumns + kCapture + "AB" + kColumnBreak + "CD", "X" + kBlockEnd},
    {"inside a column block, last in the file", kTwoColumns + kCapture + "AB", ""},
    {"inside a column block, one byte before the end", kTwoColumns + kCapture + "AB", "X"},
    {"inside a column block, three bytes before the end", kTwoColumns + kCapture + "AB", "XYZ"},
    // The block reads the token start, sees the code that ends it and hands the whole start back.
    {"opening a token that ends a column block", kTwoColumns + kCapture + "AB",
     with_gs_replaced(tok(17029)).substr(1) + "more"},
    {"last byte of the first input buffer", text(8191), "X"},
    {"first byte of the second input buffer", text(8192), "X"},
    {"last in a file of several buffers", text(20000), ""},
    {"last byte of a small buffer", text(2047), "X", true},
    {"first byte of the second small buffer", text(2048), "X", true},
    {"after tokens across small buffers", text(1500) + tok(12744) + text(1500) + tok(13938, {"2"}),
     "X", true},
};

TEST_F(InputOffsetTest, AfterAMalformedEscapeItIsTheOffsetOfItsEsc) {
  for (const EscapeCase& c : kEscapes) {
    SCOPED_TRACE(c.name);
    if (c.small_buffers) use_small_buffers();
    const test::RunResult r = test::convert(object.conversion, box, c.before + "\x1b" + c.after);
    EXPECT_EQ(r.code, JQRT_MALFORMED_ESCAPE);
    EXPECT_EQ(jqrt_input_offset(object.conversion), c.before.size());
    if (c.small_buffers) {
      EXPECT_EQ(object.state().reader.buffer_size, 2048) << "the case is about small buffers";
      ASSERT_TRUE(platform::heap_set_capacity(object.state().heap, platform::kArenaBytes));
    }
  }
}

TEST_F(InputOffsetTest, ARunThatReadsToTheEndConsumedTheWholeFile) {
  const std::vector<std::string> documents = {
      "",
      "AB",
      "A\tB",  // converted with a dropped byte
      text(8192),
      kTwoColumns + kCapture + "AB" + kColumnBreak + "CD" + kBlockEnd + "Z" + tok(12755),
      test::random_dense_document(4, 40000),
      test::random_header_document(5, 20000),
  };
  for (const bool small : {false, true}) {
    if (small) use_small_buffers();
    for (const std::string& document : documents) {
      SCOPED_TRACE(test::readable(document.substr(0, 30)) + (small ? " (small buffers)" : ""));
      const test::RunResult r = test::convert(object.conversion, box, document);
      EXPECT_TRUE(r.code == JQRT_OK || r.code == JQRT_CONVERTED_WARNINGS) << r.code;
      EXPECT_EQ(jqrt_input_offset(object.conversion), document.size());
    }
  }
  ASSERT_TRUE(platform::heap_set_capacity(object.state().heap, platform::kArenaBytes));
}

// Random documents end in every way: where one ends with 5, the offset names an ESC that GS
// does not follow; every other run that read to the end read the whole file.
TEST_F(InputOffsetTest, RandomDocumentsEndWhereTheOffsetSays) {
  int malformed = 0;
  for (uint32_t seed = 1; seed <= 150; ++seed) {
    const std::string document = test::random_document(seed, 200 + seed * 53);
    SCOPED_TRACE(seed);
    const test::RunResult r = test::convert(object.conversion, box, document);
    const uint64_t offset = jqrt_input_offset(object.conversion);
    if (r.code == JQRT_MALFORMED_ESCAPE) {
      ++malformed;
      ASSERT_LT(offset, document.size());
      EXPECT_EQ(document[offset], '\x1b');
      if (offset + 1 < document.size()) {
        EXPECT_NE(document[offset + 1], '\x1d');
      }
    } else {
      EXPECT_TRUE(r.code == JQRT_OK || r.code == JQRT_CONVERTED_WARNINGS) << r.code;
      EXPECT_EQ(offset, document.size());
    }
  }
  EXPECT_GT(malformed, 5) << "the documents must reach the case";
}

TEST_F(InputOffsetTest, ANewRunStartsFromZeroAndAMissingInputReadsNothing) {
  test::convert(object.conversion, box, "AB\x1bX");
  ASSERT_EQ(jqrt_input_offset(object.conversion), 2u);
  test::convert(object.conversion, box, text(100));
  EXPECT_EQ(jqrt_input_offset(object.conversion), 100u);
  JqrtRequest request{};
  const std::string missing = box.path("MISSING.INT"), out = box.path("OUT.DIF");
  request.intermediate_path = missing.c_str();
  request.output_path = out.c_str();
  EXPECT_EQ(jqrt_convert(object.conversion, &request), JQRT_CANNOT_OPEN);
  EXPECT_EQ(jqrt_input_offset(object.conversion), 0u);
}

// From the progress callback the count grows with the reports, never past the file, and ends
// at its size.
TEST_F(InputOffsetTest, WhileRunningItGrowsWithTheReports) {
  struct Watch {
    JqrtConversion* conversion;
    std::vector<uint64_t> seen;
  };
  Watch watch{object.conversion, {}};
  const std::string document = test::random_dense_document(9, 100000);
  box.write("DOC.INT", document);
  const std::string in = box.path("DOC.INT"), out = box.path("OUT.DIF");
  JqrtRequest request{};
  request.intermediate_path = in.c_str();
  request.output_path = out.c_str();
  request.progress_data = &watch;
  request.progress = [](void* data, int16_t) -> int16_t {
    auto* w = static_cast<Watch*>(data);
    w->seen.push_back(jqrt_input_offset(w->conversion));
    return 0;
  };
  const int16_t code = jqrt_convert(object.conversion, &request);
  ASSERT_TRUE(code == JQRT_OK || code == JQRT_CONVERTED_WARNINGS) << code;
  ASSERT_EQ(watch.seen.size(), 51u);
  EXPECT_EQ(watch.seen.front(), 0u);
  for (size_t i = 1; i < watch.seen.size(); ++i) {
    EXPECT_LE(watch.seen[i - 1], watch.seen[i]) << i;
    EXPECT_LE(watch.seen[i], document.size()) << i;
  }
  EXPECT_GT(watch.seen[25], document.size() / 3) << "halfway through the reports";
  EXPECT_LT(watch.seen[25], document.size() * 2 / 3);
  EXPECT_EQ(watch.seen.back(), document.size());
  EXPECT_EQ(jqrt_input_offset(object.conversion), document.size());
}

// Another thread may watch a conversion run: it sees the count grow, never past the file.
TEST_F(InputOffsetTest, AnotherThreadMayAskWhileItRuns) {
  const std::string document = test::random_dense_document(11, 300000);
  std::atomic<bool> done{false};
  std::vector<uint64_t> seen{0};  // each value the watcher saw change to
  std::thread watcher([&] {
    while (!done.load()) {
      const uint64_t now = jqrt_input_offset(object.conversion);
      if (now != seen.back()) seen.push_back(now);
    }
  });
  const test::RunResult r = test::convert(object.conversion, box, document);
  done.store(true);
  watcher.join();
  EXPECT_TRUE(r.code == JQRT_OK || r.code == JQRT_CONVERTED_WARNINGS) << r.code;
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]) << i;
  EXPECT_LE(seen.back(), document.size());
  EXPECT_EQ(jqrt_input_offset(object.conversion), document.size());
}

}  // namespace
}  // namespace jqr
