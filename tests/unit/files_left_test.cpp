// What stays on disk after each result code: the intermediate file, the Navy DIF file (whole,
// cut short, empty or gone) and the exception list, the same through JQRT and through a
// conversion object.  docs/library.md gives this table; each of its lines is a row here.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/entry.h"
#include "jqr18t.h"
#include "platform/faults.h"
#include "platform/heap.h"
#include "support/notation.h"
#include "support/sandbox.h"

namespace jqr {
namespace {

using platform::FaultKind;
using platform::FaultOp;

enum class Input { kept, deleted, none };
enum class Output {
  whole,    // the converted document
  partial,  // what was written before the run ended: a beginning of the document, maybe none
  empty,    // created and nothing written
  none,     // not there
};
enum class List { written, empty, none };

// How a row brings its result about.
enum class Cause {
  document,    // the document alone
  cancel,      // the callback returns -1 at 10 percent
  stop,        // jqrt_stop at 10 percent (conversion objects only)
  fault,       // the Nth platform call of a kind fails or stores nothing
  no_input,    // the intermediate file is not there
  output_dir,  // the Navy DIF file is to go into a folder that does not exist
  list_dir,    // the exception list likewise
  small_heap,  // the heap holds `heap_bytes` only
  busy,        // the call comes from inside a running conversion's callback
};

struct Case {
  const char* name;
  std::string document;
  Cause cause;
  int16_t code;
  Input input;
  Output output;
  List list;
  FaultOp op = FaultOp::count_;
  int64_t nth = 0;
  FaultKind kind = FaultKind::fail;
  int32_t heap_bytes = 0;
};

std::string long_text() {
  std::string text;
  while (text.size() < 40000) text += "a line of plain text" + test::tok(12744);
  return text;
}

const std::string kUnknown = test::tok("QQX");

std::vector<Case> cases() {
  const std::string text = long_text();
  return {
      {"0: converted", "AB" + kUnknown, Cause::document, 0, Input::deleted, Output::whole,
       List::written},
      {"12: converted, input dropped", "A\tB", Cause::document, 12, Input::deleted, Output::whole,
       List::empty},
      {"13: cancelled", text, Cause::cancel, 13, Input::deleted, Output::none, List::empty},
      {"13: stopped", text, Cause::stop, 13, Input::kept, Output::none, List::empty},
      {"13: a write that stored nothing", text, Cause::fault, 13, Input::deleted, Output::none,
       List::empty, FaultOp::write, 1, FaultKind::store_nothing},
      {"1: no Navy DIF file", "AB", Cause::output_dir, 1, Input::kept, Output::none, List::empty},
      {"2: a read fails", text, Cause::fault, 2, Input::kept, Output::partial, List::empty,
       FaultOp::read, 2},
      {"3: no intermediate file", "", Cause::no_input, 3, Input::none, Output::empty, List::empty},
      {"4: a write fails", text, Cause::fault, 4, Input::kept, Output::partial, List::empty,
       FaultOp::write, 1},
      {"5: an ESC without GS", text + "\x1bX" + text, Cause::document, 5, Input::kept,
       Output::partial, List::empty},
      {"6: no exception list", "AB", Cause::list_dir, 6, Input::kept, Output::none, List::none},
      {"7: the list cannot be written", kUnknown + text, Cause::fault, 7, Input::kept,
       Output::partial, List::empty, FaultOp::write, 1},
      {"8: no work buffer", "AB", Cause::small_heap, 8, Input::kept, Output::none, List::none,
       FaultOp::count_, 0, FaultKind::fail, 300},
      {"8: no stream buffers", "AB", Cause::small_heap, 8, Input::kept, Output::empty, List::empty,
       FaultOp::count_, 0, FaultKind::fail, 2000},
      {"14: busy", "AB", Cause::busy, 14, Input::kept, Output::none, List::none},
  };
}

struct Paths {
  std::string in, out, list, options;
};

struct Host {
  const Case* c;
  JqrtConversion* conversion;
  const Paths* inner;  // what the busy call asks for
  int calls = 0;
  int16_t inner_code = -1;
};
Host* the_host = nullptr;

int16_t at_each_report(Host& h) {
  if (h.calls++ != 5) return 0;
  switch (h.c->cause) {
    case Cause::cancel:
      return -1;
    case Cause::stop:
      jqrt_stop(h.conversion);
      return 0;
    case Cause::busy:
      if (h.conversion != nullptr) {
        JqrtRequest r{};
        r.intermediate_path = h.inner->in.c_str();
        r.output_path = h.inner->out.c_str();
        r.extra_options = h.inner->options.c_str();
        h.inner_code = jqrt_convert(h.conversion, &r);
      } else {
        h.inner_code =
            JQRT(h.inner->in.c_str(), h.inner->out.c_str(), "", h.inner->options.c_str(), nullptr);
      }
      return 0;
    default:
      return 0;
  }
}
int16_t plain_report(int16_t) {
  return at_each_report(*the_host);
}
int16_t object_report(void* data, int16_t) {
  return at_each_report(*static_cast<Host*>(data));
}

class FilesLeftTest : public ::testing::TestWithParam<bool> {  // true: through an object
 protected:
  void TearDown() override {
    platform::fault_clear();
    EXPECT_TRUE(box.temp_files().empty());
  }

  // The document converted cleanly, for what a cut-short file must begin with.
  std::string whole_output(const std::string& document) {
    box.write("WHOLE.INT", document);
    const std::string in = box.path("WHOLE.INT"), out = box.path("WHOLE.DIF");
    EXPECT_GE(JQRT(in.c_str(), out.c_str(), "", "", nullptr), 0);
    return box.read("WHOLE.DIF");
  }

  // Runs the case and returns its result code; the files are left for the checks.
  int16_t run(const Case& c, JqrtConversion* conversion, const Paths& p, Host& host) {
    ConversionState& state = conversion != nullptr ? state_of(conversion) : library_state();
    if (c.cause == Cause::small_heap) platform::heap_set_capacity(state.heap, c.heap_bytes);
    if (c.cause == Cause::fault) platform::fault_arm(c.op, c.nth, c.kind);
    int16_t code;
    if (conversion != nullptr) {
      JqrtRequest r{};
      r.intermediate_path = p.in.c_str();
      r.output_path = p.out.c_str();
      r.extra_options = p.options.c_str();
      r.progress = object_report;
      r.progress_data = &host;
      code = jqrt_convert(conversion, &r);
    } else {
      the_host = &host;
      code = JQRT(p.in.c_str(), p.out.c_str(), "", p.options.c_str(), plain_report);
      the_host = nullptr;
    }
    platform::fault_clear();
    if (c.cause == Cause::small_heap)
      platform::heap_set_capacity(state.heap, platform::kArenaBytes);
    return code;
  }

  test::Sandbox box;
};

TEST_P(FilesLeftTest, EachResultLeavesWhatItsLineOfTheTableSays) {
  const bool through_object = GetParam();
  JqrtConversion* conversion = through_object ? jqrt_create() : nullptr;
  for (const Case& c : cases()) {
    if (c.cause == Cause::stop && !through_object) continue;  // a stop needs an object
    SCOPED_TRACE(c.name);
    std::remove(box.path("DOC.DIF").c_str());
    std::remove(box.path("LIST").c_str());
    Paths p{box.path("DOC.INT"), box.path("DOC.DIF"), box.path("LIST"), "/PE=" + box.path("LIST")};
    if (c.cause == Cause::output_dir) p.out = box.path("missing/DOC.DIF");
    if (c.cause == Cause::list_dir) p.options = "/PE=" + box.path("missing/LIST");
    // The busy call asks for the document; the conversion it interrupts is another one.
    const Paths busy_call = p;
    if (c.cause == Cause::busy) {
      p = {box.path("OTHER.INT"), box.path("OTHER.DIF"), box.path("OTHER.LST"), ""};
      box.write("OTHER.INT", long_text());
    }
    const std::string cut_at_escape =
        c.document.substr(0, c.document.find('\x1b' + std::string("X")));
    const std::string whole = whole_output(c.code == 5 ? cut_at_escape : c.document);
    std::remove(box.path("DOC.INT").c_str());
    if (c.cause != Cause::no_input) box.write("DOC.INT", c.document);

    Host host{&c, conversion, &busy_call};
    const int16_t outer = run(c, conversion, p, host);
    const int16_t code = c.cause == Cause::busy ? host.inner_code : outer;
    EXPECT_EQ(code, c.code);

    switch (c.input) {
      case Input::kept:
        EXPECT_EQ(box.read("DOC.INT"), c.document) << "the input is kept as it was";
        break;
      case Input::deleted:
        EXPECT_FALSE(box.exists("DOC.INT")) << "a completed run deletes its input";
        break;
      case Input::none:
        EXPECT_FALSE(box.exists("DOC.INT"));
        break;
    }
    const bool output_there = box.exists("DOC.DIF");
    const std::string output = output_there ? box.read("DOC.DIF") : "";
    switch (c.output) {
      case Output::whole:
        EXPECT_TRUE(output_there);
        EXPECT_TRUE(test::same_bytes(output, whole));
        break;
      case Output::partial:
        EXPECT_TRUE(output_there);
        EXPECT_LT(output.size(), whole.size()) << "the document is cut short";
        EXPECT_TRUE(whole.starts_with(output)) << "what is there is the document's beginning";
        break;
      case Output::empty:
        EXPECT_TRUE(output_there);
        EXPECT_EQ(output, "");
        break;
      case Output::none:
        EXPECT_FALSE(output_there);
        break;
    }
    const bool list_there = box.exists("LIST");
    switch (c.list) {
      case List::written:
        EXPECT_NE(box.read("LIST").find("<QQX>"), std::string::npos);
        break;
      case List::empty:
        EXPECT_TRUE(list_there) << "the list is opened, and so created, before the output";
        if (list_there) {
          EXPECT_EQ(box.read("LIST"), "");
        }
        break;
      case List::none:
        EXPECT_FALSE(list_there);
        break;
    }
    if (HasFailure()) break;
  }
  jqrt_free(conversion);
}

// An output path that is a link is written through: a symbolic link's target, or the file that
// a hard link shares with other names, receives the document, and the link stays.  A 13
// removes the path it was given, and the file that another name keeps is left empty, never
// holding the document (whole, after a cancel) or a part of it.
TEST_P(FilesLeftTest, AnOutputThatIsALinkIsWrittenThroughAndA13LeavesNoDocumentBehindIt) {
  namespace fs = std::filesystem;
  const bool through_object = GetParam();
  JqrtConversion* conversion = through_object ? jqrt_create() : nullptr;
  const std::string text = long_text();
  const Case rows[] = {
      {"0: converted", text, Cause::document, 0, Input::deleted, Output::whole, List::empty},
      {"13: cancelled", text, Cause::cancel, 13, Input::deleted, Output::empty, List::empty},
      {"13: stopped", text, Cause::stop, 13, Input::kept, Output::empty, List::empty},
      {"13: a write that stored nothing", text, Cause::fault, 13, Input::deleted, Output::empty,
       List::empty, FaultOp::write, 1, FaultKind::store_nothing},
  };
  const std::string whole = whole_output(text);
  for (const bool symbolic : {true, false}) {
    for (const Case& c : rows) {
      if (c.cause == Cause::stop && !through_object) continue;  // a stop needs an object
      SCOPED_TRACE(std::string(c.name) + (symbolic ? ", a symbolic link" : ", a hard link"));
      box.write("TARGET.DIF", "what the file held before");
      fs::remove(box.path("LINK.DIF"));
      if (symbolic) {
        fs::create_symlink(box.path("TARGET.DIF"), box.path("LINK.DIF"));
      } else {
        fs::create_hard_link(box.path("TARGET.DIF"), box.path("LINK.DIF"));
      }
      box.write("DOC.INT", c.document);
      const Paths p{box.path("DOC.INT"), box.path("LINK.DIF"), "", ""};
      Host host{&c, conversion, &p};
      EXPECT_EQ(run(c, conversion, p, host), c.code);
      EXPECT_EQ(fs::exists(fs::symlink_status(box.path("LINK.DIF"))), c.code != 13)
          << "a 13 removes the path it was given";
      ASSERT_TRUE(box.exists("TARGET.DIF")) << "the file's other name is not removed";
      if (c.output == Output::whole) {
        EXPECT_TRUE(test::same_bytes(box.read("TARGET.DIF"), whole));
      } else {
        EXPECT_EQ(box.read("TARGET.DIF").size(), 0u) << "no document, whole or cut short";
      }
      std::remove(box.path("DOC.INT").c_str());
    }
  }
  jqrt_free(conversion);
}

INSTANTIATE_TEST_SUITE_P(Doors, FilesLeftTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "object" : "jqrt"; });

}  // namespace
}  // namespace jqr
