// Every failure the platform can report, met at every call site: for each document of a corpus
// that reaches every subsystem, the Nth heap allocation, open, read, write, seek and delete is
// made to fail (reads and writes also to store nothing), for N = 1, 2, ... until a run no longer
// meets the fault.  After every run the result must be the one given for that call site in the
// table below, nothing may be left behind, the files on disk must be what the result promises,
// and the next clean run on the same state must convert the document exactly as before.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fault_site.h"
#include "host/entry.h"
#include "input/pushback.h"
#include "input/reader.h"
#include "platform/faults.h"
#include "platform/files.h"
#include "platform/heap.h"
#include "state/run_phase.h"
#include "support/notation.h"
#include "support/sandbox.h"
#include "support/streams.h"

namespace jqr {
namespace {

using platform::FaultKind;
using platform::FaultOp;
using test::FaultSite;
using test::tok;
using test::tok_raw;

const std::string kUs{test::US};

// ---------------------------------------------------------------------------------------------
// The corpus.  Together the documents reach text and stray bytes, every command row, unknown and
// skip-listed tokens in all three reporting modes, headers and footers, tabs, extended
// characters, multi-column blocks whose columns spill to temporary files (with translated tokens
// inside, long enough to be read back from the output file), and output long enough to be
// written while the document is still being read.

struct Document {
  const char* name;
  std::string bytes;
  const char* options = "";  // "{LIST}" stands for the exception list path in the sandbox
};

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

std::string text_document() {
  return "Plain text with a # sign and a DEL \x7F, then dropped bytes: \t\x80\r\n and more.";
}

std::string letter_document() {
  std::string d = tok(4388, {"7"});                                 // the leading token, dropped
  d += tok(12499, {"0", "0", "66", "0"});                           // page length
  d += tok(13938, {"0", "0", "10", "65"});                          // margins
  d += tok(2702, {"80", "80", repeat("0" + kUs, 29) + "0", "03"});  // tab stops with kinds
  d += tok(29896, {"1", "2", "1", "2", "0", "3"}) + "Page # " + tok(14864) + tok(24776);
  d += tok(28872, {"1", "2", "4", "5", "2", "6"}) + "Footer" + tok(24776);
  d += "Dear reader," + tok(12744) + "a" + tok(2100) + "b" + tok(13711) + "c" + tok(2692);
  d += tok(13971, {"3"}) + "soft" + tok(12755) + "line" + tok(12755, {" x"}) + "end";
  d += tok(19573, {"82", "8A", "E3", "9C", "E1", "41"}) + tok(24744, {"14"}) + tok(24744, {"15"});
  d += tok(18625, {"4"}) + tok(17010, {"9"}) + tok(6675, {"10"}) + tok(9740) + tok(16467, {"6"});
  d += tok_raw(24311, "Q") + tok_raw(6436, "2;3 x" + kUs + "rest") + tok(16840) + "Yours.";
  return d;
}

// One token of every command row outside the multi-column block, each after a text byte.
std::string every_row_document() {
  static constexpr uint16_t kCodes[] = {
      12744, 13957, 24311, 12755, 18625, 20517, 2100,  13711, 13938, 17043, 16467,
      13971, 17000, 3336,  3347,  16840, 16773, 16851, 12499, 23792, 14867, 14863,
      17010, 29896, 24776, 28872, 2692,  25219, 20581, 10821, 2707,  2702,  10818,
      12965, 12962, 20546, 18530, 20549, 18533, 15973, 15970, 19539, 19525, 19987,
      19973, 19573, 24744, 4595,  4581,  9740,  6436,  14864, 6675};
  std::string d;
  for (uint16_t code : kCodes) d += "t" + tok(code, {"1", "2", "3", "4", "0", "6"});
  return d;
}

std::string unknown_tokens_document() {
  std::string d = "before " + tok("QQQ", {"1"}) + " between " + tok(4296, {"9"});
  d += tok("RRR", {"a", tok(12744), "b"}) + tok(16869) + " after " + tok("SSS");
  return d;
}

// Three columns; the first two spill their buffers to temporary files, tokens inside them are
// translated and moved into their column; a second block in the same layout ends by the token
// read again.
std::string columns_document() {
  std::string d =
      "Intro" + tok(19587, {"0", "3", "1", "40", "0", "41", "80", "0", "81", "120", "0"});
  d += tok(13410) + repeat("column one ", 110) + tok(12962) + "under" + tok(12744);
  d += tok(19573, {"82", "E3"}) + "hy" + tok(12552) + "phen" + tok(2152);
  d += repeat("column two ", 70) + tok(7269) + tok(7269) + "third" + tok(2163);
  d += "row two" + tok(12962) + tok(2152) + "c2" + tok(13413);
  d += "Between" + tok(13410) + "again" + tok(16840) + "x" + tok(17029) + "After";
  return d;
}

// A token inside a column whose output is longer than both output buffers: moving it into the
// column reads the older buffer back from the Navy DIF file, and reverses the bytes in a spill
// buffer of their own.
std::string long_column_token_document() {
  std::string d = "Intro" + tok(19587, {"1", "2", "1", "30"}) + tok(13410) + "a";
  d += tok_raw(6436, repeat("p", 17000) + kUs) + "b" + tok(2152) + "c" + tok(13413) + "Outro";
  return d;
}

// Output of several buffers, written while the input is still read, with soft line ends that
// take bytes back across the buffer boundaries.
std::string long_document() {
  std::string d;
  for (int line = 0; line < 600; ++line) d += repeat("word ", 14) + "end" + tok(12755);
  return d;
}

std::vector<Document> corpus() {
  return {
      {"text", text_document()},
      {"letter", letter_document()},
      {"every-row", every_row_document()},
      {"unknown-silent", unknown_tokens_document()},
      {"unknown-list", unknown_tokens_document(), "/PE={LIST}"},
      {"unknown-inline", unknown_tokens_document(), "/PC"},
      {"columns", columns_document()},
      {"columns-list", columns_document() + tok("ZZZ"), "/PE={LIST}"},
      {"long-column-token", long_column_token_document()},
      {"long", long_document()},
  };
}

// ---------------------------------------------------------------------------------------------
// What each call site gives when its platform call fails.  The first row whose operation and
// kind match and whose routines are the innermost ones on the stack decides.

enum class Expect {
  same,              // the run is not disturbed: same result, same bytes
  same_keeps_input,  // as `same`, but the failed delete leaves the intermediate file
  latched,           // the run goes on to its end and is reported as aborted (13), or as 12
                     // when it also dropped input; the Navy DIF file goes exactly with 13
  ends,              // the run ends at once with `code`
  read_error,        // `ends` with 2 when the read was made by read_input_bytes, `latched`
                     // when by next_input_byte; which of the two asked is not on every stack
  input_ended,       // the routine that read saw the end of the input: the run goes on as
                     // the input alone decides (0, 12, 5 or 2), without a hard error
};

// For `ends`: what the run leaves of the Navy DIF file.
enum class Left {
  nothing_new,   // no Navy DIF file
  empty_output,  // an empty one: the run ended while setting up its streams
  output,        // the document as far as written
};

struct SiteRule {
  FaultOp op;
  int kinds;  // bit 0: fail, bit 1: store nothing
  const char* routines;
  Expect expect;
  int16_t code;
  Left left;
  const char* reason;
};

constexpr int16_t kReadError = 2;
constexpr int kFail = 1;
constexpr int kNothing = 2;
constexpr int kEither = 3;

// clang-format off
const SiteRule kRules[] = {
  // Heap.  Stream and spill buffers are retried smaller; every other block ends the run with 8.
  {FaultOp::alloc, kFail, "stream_block<take_stream_buffers", Expect::same, 0, Left::output,
   "stream buffers are retried at the next smaller size"},
  {FaultOp::alloc, kFail, "stream_block<open_streams", Expect::ends, 8, Left::empty_output,
   "no pushback store: 8, an empty Navy DIF file"},
  {FaultOp::alloc, kFail, "spill_create", Expect::same, 0, Left::output,
   "a spill buffer is retried 128 bytes smaller"},
  {FaultOp::alloc, kFail, "column_table_of", Expect::ends, 8, Left::output,
   "no column table: 8"},
  {FaultOp::alloc, kFail, "header_footer_open", Expect::ends, 8, Left::output,
   "no sequence buffer for a header or footer: 8"},
  {FaultOp::alloc, kFail, "open_run", Expect::ends, 8, Left::nothing_new,
   "no work buffer: 8, nothing new on disk"},

  // Opening files.
  // The list is opened for appending first, then created; the appending open's own routine
  // tells the two apart whether or not the compiler made the second a tail call.
  {FaultOp::open, kFail, "open_file{open_for_append}<open_exception_list", Expect::same, 0,
   Left::output,
   "the append open of the list falls back to creating it"},
  {FaultOp::open, kFail, "open_exception_list", Expect::ends, 6, Left::nothing_new,
   "the exception list cannot be opened: 6, before the Navy DIF file is created"},
  {FaultOp::open, kFail, "open_run{output_path}", Expect::ends, 1, Left::nothing_new,
   "the Navy DIF file cannot be created: 1"},
  {FaultOp::open, kFail, "open_run{intermediate_path}", Expect::ends, 3, Left::empty_output,
   "the intermediate file cannot be opened: 3, an empty Navy DIF file"},
  {FaultOp::open, kFail, "create_file", Expect::same, 0, Left::output,
   "a temporary name that cannot be created is passed over for the next one"},
  // open_existing may tail-call the platform's open, so its callers' lines name the site.
  {FaultOp::open, kFail, "spill_upper_half{open_existing}", Expect::latched, 0, Left::output,
   "a spill file that cannot be opened again for a block's write loses the block: latched"},
  {FaultOp::open, kFail, "read_block{open_existing}", Expect::latched, 0, Left::output,
   "a spill file that cannot be opened again for a read loses a block: latched"},

  // Reading.  The intermediate file: the first read ends the set-up with 8; a read for the
  // driver, the dispatch or a handler through read_input_bytes ends the run with 2; a read
  // through next_input_byte (the field readers and skips) is latched.  A read that stores
  // nothing is the end of the file for that call; the next call reads on, so the document
  // converts as usual.
  {FaultOp::read, kFail, "refill<open_streams", Expect::ends, 8, Left::empty_output,
   "the first read fails: 8, an empty Navy DIF file"},
  {FaultOp::read, kFail, "refill<skip_token_rest", Expect::latched, 0, Left::output,
   "a read for a token skip goes through next_input_byte: latched as a read error"},
  {FaultOp::read, kFail, "refill<soft_line_end_command", Expect::ends, 2, Left::output,
   "the soft line end's read fails: 2"},
  {FaultOp::read, kFail, "refill<pass_through_command", Expect::ends, 2, Left::output,
   "the pass-through's read fails: 2"},
  {FaultOp::read, kFail, "refill", Expect::read_error, 2, Left::output,
   "any other read of the intermediate file: 2 through read_input_bytes, latched through "
   "next_input_byte"},
  {FaultOp::read, kNothing, "refill<open_streams", Expect::same, 0, Left::output,
   "a first read that stores nothing: the next read goes on from the start"},
  {FaultOp::read, kNothing, "refill", Expect::input_ended, 0, Left::output,
   "a read of the intermediate file that stores nothing is the end of the input for the "
   "routine that asked; the next read goes past it"},
  // The Navy DIF file, read back for a take-back past both buffers.
  {FaultOp::read, kEither, "read_back_current<take_back_output_byte<move_long_sequence",
   Expect::ends, 4, Left::output,
   "bytes that cannot be read back from the Navy DIF file are lost output: 4"},
  // Spill files.
  {FaultOp::read, kEither, "refill_lower_half", Expect::latched, 0, Left::output,
   "a spill block that cannot be read back in put order is latched"},
  {FaultOp::read, kEither, "reload_upper_half", Expect::latched, 0, Left::output,
   "a spill block that cannot be read back for a pop is latched"},

  // Writing.
  {FaultOp::write, kEither, "switch_buffers<pass_through_command<translate_in_column",
   Expect::ends, 4, Left::output,
   "the output of a token inside a column is lost before it can be moved: 4"},
  // Single bytes put by the page number mark and the inline marks latch their failures; their
  // callers do not look.  put_output_byte's own frame may be a tail call, so its callers name
  // the site.
  {FaultOp::write, kEither, "switch_buffers<page_number_mark", Expect::latched, 0, Left::output,
   "a page number mark that cannot be written is latched"},
  {FaultOp::write, kEither, "switch_buffers<open_report", Expect::latched, 0, Left::output,
   "an inline mark that cannot be written is latched"},
  {FaultOp::write, kEither, "switch_buffers<close_report", Expect::latched, 0, Left::output,
   "an inline mark that cannot be written is latched"},
  {FaultOp::write, kFail, "switch_buffers", Expect::ends, 4, Left::output,
   "a write of the Navy DIF file fails while converting: 4"},
  {FaultOp::write, kNothing, "switch_buffers", Expect::latched, 0,
   Left::output, "a write that stores nothing is latched (10)"},
  {FaultOp::write, kEither, "finish_output", Expect::latched, 0, Left::output,
   "the last buffers cannot be written: latched (4 or 10)"},
  {FaultOp::write, kFail, "write_list", Expect::ends, 7, Left::output,
   "a write of the exception list fails: 7"},
  {FaultOp::write, kNothing, "write_list", Expect::latched, 0, Left::output,
   "a write of the exception list that stores nothing is latched as 4"},
  {FaultOp::write, kEither, "write_upper_half", Expect::latched, 0, Left::output,
   "a spill block that cannot be written is latched"},

  // Moving the file position.
  {FaultOp::seek, kFail, "read_back_current<take_back_output_byte<move_long_sequence",
   Expect::ends, 4, Left::output,
   "the Navy DIF file cannot be positioned for a read-back: 4"},

  // Deleting files.
  {FaultOp::remove, kFail, "complete_run", Expect::same_keeps_input, 0,
   Left::output, "deleting the intermediate file: its result is not looked at"},
  {FaultOp::remove, kFail, "delete_file", Expect::latched, 0, Left::output,
   "a spill file that cannot be deleted is latched; releasing the buffer deletes it"},
};
// clang-format on

// Whether the routines of `pattern` ("a{code}<b<c") stand on the stack in that order, innermost
// first, other routines allowed between them; "{code}" asks that the routine's source line
// contain that text.  Leaving gaps open keeps the rules true whether or not the compiler inlined
// or tail-called the routines in between.
bool stack_matches(std::string_view pattern, const std::vector<FaultSite::Frame>& stack) {
  size_t next = 0;
  while (!pattern.empty()) {
    const size_t end = pattern.find('<');
    std::string_view step = pattern.substr(0, end);
    pattern = end == std::string_view::npos ? std::string_view{} : pattern.substr(end + 1);
    std::string_view code;
    if (const size_t brace = step.find('{'); brace != std::string_view::npos) {
      code = step.substr(brace + 1, step.size() - brace - 2);
      step = step.substr(0, brace);
    }
    while (next < stack.size() &&
           (stack[next].routine != step || stack[next].code.find(code) == std::string::npos)) {
      ++next;
    }
    if (next == stack.size()) return false;
    ++next;
  }
  return true;
}

const SiteRule* rule_for(FaultOp op, FaultKind kind, const std::vector<FaultSite::Frame>& stack) {
  const int bit = kind == FaultKind::fail ? kFail : kNothing;
  for (const SiteRule& rule : kRules) {
    if (rule.op == op && (rule.kinds & bit) != 0 && stack_matches(rule.routines, stack)) {
      return &rule;
    }
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------

struct FaultPlan {
  FaultOp op;
  FaultKind kind;
  const char* name;
};

constexpr FaultPlan kPlans[] = {
    {FaultOp::alloc, FaultKind::fail, "alloc"},
    {FaultOp::open, FaultKind::fail, "open"},
    {FaultOp::read, FaultKind::fail, "read"},
    {FaultOp::read, FaultKind::store_nothing, "read-nothing"},
    {FaultOp::write, FaultKind::fail, "write"},
    {FaultOp::write, FaultKind::store_nothing, "write-nothing"},
    {FaultOp::seek, FaultKind::fail, "seek"},
    {FaultOp::remove, FaultKind::fail, "remove"},
};

// Set JQR_SWEEP_EXPLORE to list every call site met and what the run gave, instead of checking.
bool exploring() {
  return std::getenv("JQR_SWEEP_EXPLORE") != nullptr;
}

constexpr int64_t kMaxCallsPerOp = 20000;  // a run that makes more calls than this is a fault

class FaultSweep : public test::ConversionTest {
 protected:
  void SetUp() override {
    ConversionTest::SetUp();
    FaultSite::watch();
  }
  void TearDown() override {
    FaultSite::unwatch();
    ConversionTest::TearDown();
  }

  std::string options_of(const Document& doc) const {
    std::string options = doc.options;
    const size_t at = options.find("{LIST}");
    if (at != std::string::npos) options.replace(at, 6, box.path("EXCEPT.LST"));
    return options;
  }

  struct Run {
    test::RunResult result;
    std::string list;
    bool list_exists = false;
  };

  // The document converted on the fixture's state, or through `conversion` when one is given.
  Run run(const Document& doc) { return run(nullptr, doc); }
  Run run(JqrtConversion* conversion, const Document& doc) {
    std::remove(box.path("OUT.DIF").c_str());
    std::remove(box.path("EXCEPT.LST").c_str());
    Run r;
    test::RunOptions options;
    options.extra_options = options_of(doc);
    r.result = conversion != nullptr ? test::convert(conversion, box, doc.bytes, options)
                                     : test::convert(*state, box, doc.bytes, options);
    r.list_exists = box.exists("EXCEPT.LST");
    if (r.list_exists) r.list = box.read("EXCEPT.LST");
    return r;
  }

  void expect_clean_after(const std::string& where) {
    EXPECT_EQ(platform::heap_live_blocks(state->heap), 0) << where << ": heap blocks left live";
    EXPECT_EQ(platform::open_file_count(state->files), 0) << where << ": file handles left open";
    EXPECT_TRUE(box.temp_files().empty()) << where << ": temporary files left";
    EXPECT_EQ(state->spills.live, 0) << where << ": spill buffers left live";
  }

  // A latched hard error turns a completed run into 13 and removes its Navy DIF file, also
  // when the run dropped input: the document is incomplete either way.
  void expect_latched(const test::RunResult& r, const std::string& where) const {
    EXPECT_EQ(r.code, 13) << where << ": a latched error ends the completed run as aborted";
    EXPECT_FALSE(r.output_exists) << where;
    EXPECT_FALSE(r.intermediate_exists) << where;
  }

  void check_outcome(const Run& normal, const Run& got, const SiteRule& rule,
                     const std::string& where) {
    const test::RunResult& r = got.result;
    switch (rule.expect) {
      case Expect::same:
      case Expect::same_keeps_input:
        EXPECT_EQ(r.code, normal.result.code) << where;
        EXPECT_EQ(test::Bytes{r.output}, test::Bytes{normal.result.output}) << where;
        EXPECT_EQ(r.intermediate_exists, rule.expect == Expect::same_keeps_input) << where;
        break;
      case Expect::latched:
        expect_latched(r, where);
        break;
      case Expect::read_error:
        if (r.code == kReadError) {
          EXPECT_TRUE(r.intermediate_exists && r.output_exists) << where;
        } else {
          expect_latched(r, where);
        }
        break;
      case Expect::input_ended:
        EXPECT_TRUE(r.code == 0 || r.code == 12 || r.code == 2 || r.code == 5)
            << where << ": got " << r.code;
        EXPECT_EQ(state->abort_flag, 0) << where;
        EXPECT_TRUE(r.output_exists) << where;
        EXPECT_EQ(r.intermediate_exists, r.code == 2 || r.code == 5) << where;
        break;
      case Expect::ends:
        EXPECT_EQ(r.code, rule.code) << where;
        EXPECT_TRUE(r.intermediate_exists) << where << ": an early end keeps the input";
        EXPECT_EQ(r.output_exists, rule.left != Left::nothing_new) << where;
        if (rule.left == Left::empty_output) {
          EXPECT_EQ(r.output, "") << where << ": the set-up wrote nothing";
        }
        // Outside a column block the file is the document as far as written; inside one it
        // may also hold translated bytes that the run would have moved into a column.
        if (r.output_exists && where.find("capture_columns") == std::string::npos) {
          EXPECT_TRUE(normal.result.output.starts_with(r.output))
              << where << ": the Navy DIF file holds what was written, in order";
        }
        break;
    }
  }

  // Runs the document once with the Nth call of `plan` failing and checks the run and the clean
  // run after it.  Returns whether the fault was met.
  bool inject(const Document& doc, const Run& normal, const FaultPlan& plan, int64_t n,
              const std::string& where, std::set<const SiteRule*>& used) {
    FaultSite::clear();
    platform::fault_arm(plan.op, n, plan.kind);
    const Run got = run(doc);
    const bool hit = platform::fault_fired();
    platform::fault_clear();
    expect_clean_after(where);
    if (!hit) {
      EXPECT_EQ(got.result.code, normal.result.code) << where << ": the run past every call";
      EXPECT_EQ(test::Bytes{got.result.output}, test::Bytes{normal.result.output}) << where;
      return false;
    }
    if (exploring()) {
      std::printf("%s | %s | %d out=%d in=%d same=%d\n", where.c_str(),
                  FaultSite::describe_with_code().c_str(), got.result.code,
                  got.result.output_exists, got.result.intermediate_exists,
                  got.result.output == normal.result.output);
      run(doc);
      return true;
    }
    if (FaultSite::library_frames().empty()) {
      ADD_FAILURE() << where << ": the failing call site has no name; the sweep needs "
                    << "llvm-symbolizer on the PATH and a build with debug information";
      return true;
    }
    const SiteRule* rule = rule_for(plan.op, plan.kind, FaultSite::library_frames());
    if (rule == nullptr) {
      ADD_FAILURE() << where << ": no expected result for the call site (got " << got.result.code
                    << ")" << FaultSite::describe_with_code();
    } else {
      used.insert(rule);
      check_outcome(normal, got, *rule, where + " at " + FaultSite::describe());
    }
    const Run again = run(doc);
    EXPECT_EQ(again.result.code, normal.result.code) << where << ": the next clean run";
    EXPECT_EQ(test::Bytes{again.result.output}, test::Bytes{normal.result.output})
        << where << ": the next clean run";
    EXPECT_EQ(again.list, normal.list) << where << ": the next clean run's exception list";
    expect_clean_after(where + ", then clean");
    return true;
  }

  void sweep_every_call(std::set<const SiteRule*>& used, int& injected);
  void sweep_every_boundary(std::set<const SiteRule*>& used, int& injected);

  // Runs the document with the Nth call of `plan` failing, for N = 1, 2, ... until a run no
  // longer reaches the fault.  Returns the number of faults that fired.
  int sweep(const Document& doc, const Run& normal, const FaultPlan& plan,
            std::set<const SiteRule*>& used) {
    int fired = 0;
    for (int64_t n = 1; n <= kMaxCallsPerOp; ++n) {
      const std::string where = std::string(doc.name) + " " + plan.name + " #" + std::to_string(n);
      if (!inject(doc, normal, plan, n, where, used)) return fired;
      ++fired;
      if (HasFailure() && !exploring()) return fired;  // one broken site is enough to look at
    }
    ADD_FAILURE() << doc.name << " " << plan.name << ": still meeting faults after "
                  << kMaxCallsPerOp << " calls";
    return fired;
  }
};

// Every call of every kind, N = 1, 2, ... for every document of the corpus.
void FaultSweep::sweep_every_call(std::set<const SiteRule*>& used, int& injected) {
  int documents = 0;
  for (const Document& doc : corpus()) {
    // Every run starts as a freshly loaded library's first, so the first run of a document is
    // the one every later run must repeat, the second one included.
    const Run normal = run(doc);
    ASSERT_TRUE(normal.result.code == 0 || normal.result.code == 12)
        << doc.name << " converts without faults: " << normal.result.code;
    ASSERT_TRUE(test::same_bytes(run(doc).result.output, normal.result.output)) << doc.name;
    ++documents;
    for (const FaultPlan& plan : kPlans) {
      injected += sweep(doc, normal, plan, used);
      if (HasFailure() && !exploring()) return;
    }
  }
  std::printf("fault sweep: %d documents\n", documents);
}

// The reader refills its buffer after every 8192 bytes and the writer writes a buffer after
// every 8192 bytes once both are full, so which routine meets a failing read or write depends on
// where those boundaries fall.  Plain text in front of a document moves them: with every length
// of it, the boundary falls once on every byte of the document, and the failing call is met by
// whichever routine reads or writes that byte.
constexpr int kStreamBuffer = 8192;
constexpr int kDocumentStartBytes = 5;
constexpr size_t kLongestShiftedDocument = 4000;

void FaultSweep::sweep_every_boundary(std::set<const SiteRule*>& used, int& injected) {
  for (const Document& doc : corpus()) {
    if (doc.bytes.size() > kLongestShiftedDocument) continue;
    run(doc);  // the tab kinds of this document, for every run that follows
    const Run plain = run(doc);
    // The refill after the 8192nd input byte is the second read; the write of the first full
    // buffer, when the 16384th output byte is put, is the first write (unless the exception
    // list is written before it, which the general sweep covers).
    const int input_length = static_cast<int>(doc.bytes.size());
    const int output_length = static_cast<int>(plain.result.output.size()) - kDocumentStartBytes;
    struct Shift {
      FaultPlan plan;
      int64_t call;
      int first_pad;
      int last_pad;
    };
    const Shift shifts[] = {
        {kPlans[2], 2, kStreamBuffer - input_length, kStreamBuffer},
        {kPlans[3], 2, kStreamBuffer - input_length, kStreamBuffer},
        {kPlans[4], 1, 2 * kStreamBuffer - kDocumentStartBytes - output_length,
         2 * kStreamBuffer - kDocumentStartBytes},
        {kPlans[5], 1, 2 * kStreamBuffer - kDocumentStartBytes - output_length,
         2 * kStreamBuffer - kDocumentStartBytes},
    };
    for (const Shift& shift : shifts) {
      for (int pad = std::max(shift.first_pad, 0); pad <= shift.last_pad; ++pad) {
        Document shifted = doc;
        shifted.bytes = std::string(static_cast<size_t>(pad), 'x') + doc.bytes;
        const Run normal = run(shifted);
        // Text in front changes nothing but where the buffers end.
        const std::string pad_text(static_cast<size_t>(pad), 'x');
        ASSERT_EQ(normal.result.code, plain.result.code) << doc.name << " after " << pad;
        ASSERT_EQ(test::Bytes{normal.result.output},
                  test::Bytes{plain.result.output.substr(0, kDocumentStartBytes) + pad_text +
                              plain.result.output.substr(kDocumentStartBytes)})
            << doc.name << " after " << pad << " bytes of text converts as without them";
        const std::string where = std::string(doc.name) + " " + shift.plan.name + " after " +
                                  std::to_string(pad) + " bytes of text";
        if (inject(shifted, normal, shift.plan, shift.call, where, used)) ++injected;
        if (HasFailure() && !exploring()) return;
      }
    }
  }
}

TEST_F(FaultSweep, EveryCallOfEveryDocumentFailsWithItsCallSitesResultAndLeavesNothing) {
  std::set<const SiteRule*> used;
  int injected = 0;
  sweep_every_call(used, injected);
  if (HasFailure() && !exploring()) return;
  sweep_every_boundary(used, injected);
  if (HasFailure() && !exploring()) return;
  std::printf("fault sweep: %d injected faults\n", injected);
  if (exploring()) return;  // the listing looks no rule up, so it checks none of them
  for (const SiteRule& rule : kRules) {
    EXPECT_TRUE(used.contains(&rule)) << "no document reaches the call site " << rule.routines;
  }
}

// The conversion object's entry meets the same faults.  A create whose memory cannot be had
// gives NULL and holds nothing; every fault met by a conversion through an object gives
// exactly what the same fault gives on the state underneath (result, bytes, files, progress),
// and the freed object leaves nothing behind.
TEST_F(FaultSweep, AConversionObjectMeetsEveryFaultAsTheStateUnderneathDoes) {
  // The temporary files' names come from the clock, and a name another buffer took a moment
  // earlier costs one open more: with the clock standing still, both runs make the same calls.
  const platform::DateTime still{2, 46, 12, 22, 17, 7, 45, 3};
  platform::set_clock_override(&still);
  struct ClockRestored {
    ~ClockRestored() { platform::set_clock_override(nullptr); }
  } restored;
  platform::fault_arm(FaultOp::create, 1, FaultKind::fail);
  EXPECT_EQ(jqrt_create(), nullptr);
  EXPECT_TRUE(platform::fault_fired());
  platform::fault_clear();
  JqrtConversion* next = jqrt_create();
  EXPECT_NE(next, nullptr) << "the next create has its memory";
  jqrt_free(next);

  int compared = 0;
  for (const Document& doc : corpus()) {
    for (const FaultPlan& plan : kPlans) {
      for (int64_t n = 1; n <= kMaxCallsPerOp; ++n) {
        const std::string where =
            std::string(doc.name) + " " + plan.name + " #" + std::to_string(n);
        platform::fault_arm(plan.op, n, plan.kind);
        const Run on_state = run(doc);
        const bool hit = platform::fault_fired();
        platform::fault_clear();

        JqrtConversion* conversion = jqrt_create();
        ASSERT_NE(conversion, nullptr) << where;
        platform::fault_arm(plan.op, n, plan.kind);
        const Run on_object = run(conversion, doc);
        EXPECT_EQ(platform::fault_fired(), hit) << where << ": the same call is the Nth";
        platform::fault_clear();
        const ConversionState& inside = state_of(conversion);
        EXPECT_EQ(platform::heap_live_blocks(inside.heap), 0) << where;
        EXPECT_EQ(platform::open_file_count(inside.files), 0) << where;
        jqrt_free(conversion);

        EXPECT_EQ(on_object.result.code, on_state.result.code) << where;
        EXPECT_EQ(test::Bytes{on_object.result.output}, test::Bytes{on_state.result.output})
            << where;
        EXPECT_EQ(on_object.result.output_exists, on_state.result.output_exists) << where;
        EXPECT_EQ(on_object.result.intermediate_exists, on_state.result.intermediate_exists)
            << where;
        EXPECT_EQ(on_object.result.progress, on_state.result.progress) << where;
        EXPECT_EQ(on_object.list_exists, on_state.list_exists) << where;
        EXPECT_EQ(on_object.list, on_state.list) << where;
        EXPECT_TRUE(box.temp_files().empty()) << where << ": temporary files left";
        if (HasFailure()) return;
        if (!hit) break;
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 0);
  std::printf("conversion object sweep: %d faults compared\n", compared);
}

// ---------------------------------------------------------------------------------------------
// A stop may land at any moment of a run.  The sweep lands one at every platform call of every
// kind in turn, N = 1, 2, ..., for every document: the moments between two calls hold nothing
// that a stop could meet differently.

// Where the sweep's stop lands, and what the run looked like when it did.
struct StopPoint {
  JqrtConversion* target = nullptr;
  FaultOp op = FaultOp::count_;  // none
  int64_t at = 0;
  bool landed = false;      // the Nth call was made
  bool reached = false;     // the run could still be stopped when it landed
  uint64_t input_read = 0;  // bytes read from the intermediate file by then
};
StopPoint stop_point;

uint64_t bytes_read_from_input(const ConversionState& s) {
  return s.reader.buffer_offset + static_cast<uint64_t>(s.reader.data_end);
}

void stop_at_call(FaultOp op, int64_t call) {
  if (op != stop_point.op || call != stop_point.at) return;
  ConversionState& s = state_of(stop_point.target);
  jqrt_stop(stop_point.target);
  stop_point.landed = true;
  stop_point.reached = stop_requested(s);
  stop_point.input_read = bytes_read_from_input(s);
}

// A stop that reaches the run ends it as 13 at its next read of the input, which reads nothing
// more of it (the read under way when the stop lands, if any, completes), with no Navy DIF file,
// the input as it was, the exception list as far as written, and nothing else left.  One that
// comes after the run's last chance, which is its delete of the input, changes nothing.  The
// next run on the object converts as if no stop had ever been.
TEST_F(FaultSweep, AStopAtEveryCallEndsTheRunAtItsNextReadAndKeepsOnlyTheInput) {
  struct Object {
    JqrtConversion* conversion = jqrt_create();
    ~Object() {
      platform::fault_set_call_watcher(nullptr);
      stop_point = {};
      jqrt_free(conversion);
    }
  } object;
  ASSERT_NE(object.conversion, nullptr);
  const ConversionState& inside = state_of(object.conversion);
  platform::fault_set_call_watcher(stop_at_call);
  constexpr FaultOp kMoments[] = {FaultOp::alloc, FaultOp::open, FaultOp::read,
                                  FaultOp::write, FaultOp::seek, FaultOp::remove};
  int reached = 0, too_late = 0;
  for (const Document& doc : corpus()) {
    run(object.conversion, doc);  // the tab kinds of this document, for every run that follows
    const Run normal = run(object.conversion, doc);
    for (const FaultOp op : kMoments) {
      for (int64_t n = 1; n <= kMaxCallsPerOp; ++n) {
        const std::string where = std::string(doc.name) + " stop at call " + std::to_string(n) +
                                  " of kind " + std::to_string(static_cast<int>(op));
        platform::fault_clear();
        stop_point = {.target = object.conversion, .op = op, .at = n};
        const Run got = run(object.conversion, doc);
        const StopPoint seen = stop_point;
        stop_point = {};
        const std::string input = got.result.intermediate_exists ? box.read("JQR99INT.TMP") : "";
        EXPECT_EQ(platform::heap_live_blocks(inside.heap), 0) << where;
        EXPECT_EQ(platform::open_file_count(inside.files), 0) << where;
        EXPECT_TRUE(box.temp_files().empty()) << where << ": temporary files left";
        EXPECT_EQ(inside.spills.live, 0) << where;
        if (!seen.landed) {
          EXPECT_EQ(got.result.code, normal.result.code) << where << ": past every call";
          break;
        }
        if (seen.reached) {
          ++reached;
          EXPECT_EQ(got.result.code, JQRT_ABORTED) << where;
          EXPECT_FALSE(got.result.output_exists) << where;
          EXPECT_TRUE(got.result.intermediate_exists) << where;
          EXPECT_EQ(test::Bytes{input}, test::Bytes{doc.bytes}) << where;
          EXPECT_TRUE(normal.list.starts_with(got.list)) << where;
          const uint64_t read_after = bytes_read_from_input(inside) - seen.input_read;
          EXPECT_LE(read_after, op == FaultOp::read ? uint64_t{kStreamBuffer} : 0)
              << where << ": the run read on after the stop";
        } else {
          ++too_late;
          EXPECT_EQ(op, FaultOp::remove) << where << ": only the last step is past a stop";
          EXPECT_EQ(got.result.code, normal.result.code) << where;
          EXPECT_EQ(test::Bytes{got.result.output}, test::Bytes{normal.result.output}) << where;
          EXPECT_FALSE(got.result.intermediate_exists) << where;
        }
        const Run again = run(object.conversion, doc);
        EXPECT_EQ(again.result.code, normal.result.code) << where << ": the next run";
        EXPECT_EQ(test::Bytes{again.result.output}, test::Bytes{normal.result.output}) << where;
        if (HasFailure()) return;
      }
    }
  }
  EXPECT_GT(reached, 0);
  EXPECT_GT(too_late, 0) << "the sweep reaches the run's last step";
  std::printf("stop sweep: %d stops reached a run, %d came too late\n", reached, too_late);
}

// Deep pushback: no document pushes back more than a few bytes, so the store's spill buffer is
// driven directly.  6000 bytes go back to the input (1024 in the store, the rest in a spill
// buffer that moves half of itself to a temporary file) and are read again, with every call of
// every kind failing in turn.  Each run either gives every byte back in order or has latched a
// hard error, and leaves nothing behind.
TEST_F(FaultSweep, DeepPushbackGivesEveryByteBackOrLatchesAnError) {
  constexpr int kPushed = 6000;
  const std::string rest = "the rest of the file";
  int injected = 0;
  for (const FaultPlan& plan : kPlans) {
    for (int64_t n = 1; n <= kMaxCallsPerOp; ++n) {
      const std::string where = std::string("pushback ") + plan.name + " #" + std::to_string(n);
      bool hit = false;
      {
        test::Streams streams(*state, box, rest);
        ASSERT_TRUE(streams.ready()) << where;
        platform::fault_arm(plan.op, n, plan.kind);
        for (int i = 0; i < kPushed; ++i) push_back_byte(*state, static_cast<int16_t>(i % 251));
        std::string delivered;
        for (int i = 0; i < kPushed + static_cast<int>(rest.size()); ++i) {
          delivered += static_cast<char>(next_input_byte(*state));
        }
        hit = platform::fault_fired();
        platform::fault_clear();
        std::string expected;
        for (int i = kPushed - 1; i >= 0; --i) expected += static_cast<char>(i % 251);
        expected += rest;
        if (state->abort_flag == 0) {
          EXPECT_EQ(test::Bytes{delivered}, test::Bytes{expected})
              << where << ": bytes lost without an error";
        }
        streams.finish();
      }
      expect_clean_after(where);
      if (!hit) break;
      ++injected;
      if (HasFailure()) return;
    }
  }
  EXPECT_GT(injected, 0);
  std::printf("pushback sweep: %d injected faults\n", injected);
}

// Two processes convert in the same directory at the same moment, with the same clock, so that
// every temporary name one of them tries is tried by the other too: exclusive creation must
// give each its own files, and each document must come out exactly as when converted alone.
std::string column_document_of(char letter) {
  const std::string text(1500, letter);
  return tok(19587, {"1", "2", "1", "30"}) + tok(13410) + text + tok(2152) + text + tok(2152) +
         text + tok(2152) + "x" + tok(13413) + std::string(3, letter);
}

int16_t convert_alone(ConversionState& s, const test::Sandbox& box, char letter) {
  const std::string name(1, letter);
  box.write(name + ".TMP", column_document_of(letter));
  const std::string in = box.path(name + ".TMP");
  const std::string out = box.path(name + ".DIF");
  return run_conversion(s, in.c_str(), out.c_str(), "", "", nullptr);
}

TEST_F(FaultSweep, TwoProcessesInOneDirectoryNeverShareATemporaryFile) {
  auto alone = test::fresh_state();
  ASSERT_EQ(convert_alone(*alone, box, 'A'), 0);
  ASSERT_EQ(convert_alone(*alone, box, 'B'), 0);
  const std::string expected_a = box.read("A.DIF");
  const std::string expected_b = box.read("B.DIF");
  ASSERT_NE(expected_a.find(std::string(1500, 'A')), std::string::npos);

  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    int start[2];
    ASSERT_EQ(pipe(start), 0);
    pid_t children[2];
    for (int child = 0; child < 2; ++child) {
      children[child] = fork();
      ASSERT_GE(children[child], 0);
      if (children[child] == 0) {
        close(start[1]);
        char go;
        const bool started = read(start[0], &go, 1) == 0;  // both wait for the pipe to close
        const platform::DateTime same_moment{2, 46, 12, 22, 17, 7, 45, 3};
        platform::set_clock_override(&same_moment);
        auto own = test::fresh_state();
        const char letter = child == 0 ? 'A' : 'B';
        const bool converted = started && convert_alone(*own, box, letter) == 0;
        _exit(converted ? 0 : 1);
      }
    }
    close(start[0]);
    close(start[1]);
    for (pid_t child : children) {
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
    }
    EXPECT_EQ(test::Bytes{box.read("A.DIF")}, test::Bytes{expected_a}) << "round " << round;
    EXPECT_EQ(test::Bytes{box.read("B.DIF")}, test::Bytes{expected_b}) << "round " << round;
    EXPECT_TRUE(box.temp_files().empty()) << "round " << round;
    if (HasFailure()) return;
  }
}

// A very large intermediate file converts in the same fixed memory as a small one.  The file is
// a random mix of everything a document holds: text, stray bytes, every command, unknown and
// skip-listed tokens and column blocks that spill.  JQR_LARGE_BYTES sets its size (1 GiB by
// default; 0 skips the test).
class LargeDocument {
 public:
  explicit LargeDocument(uint32_t seed) : random_(seed) {}

  // The next stretch of the document, a few hundred bytes at most.
  std::string next() {
    static constexpr uint16_t kCommands[] = {
        12744, 13957, 12755, 18625, 20517, 2100,  13711, 13938, 17043, 16467, 13971, 17000,
        3336,  3347,  16840, 12499, 23792, 14867, 14863, 17010, 29896, 24776, 28872, 2692,
        25219, 20581, 10821, 2707,  2702,  10818, 12965, 12962, 20546, 18530, 19539, 19525,
        19573, 24744, 4595,  4581,  9740,  6436,  14864, 6675,  4296,  20000, 21000};
    switch (pick(12)) {
      case 0:
        return tok(kCommands[pick(std::size(kCommands))],
                   {number(), number(), number(), number(), number(), number()});
      case 1:
        return std::string(1, static_cast<char>(pick(32)));  // a stray control byte, or ESC GS
      case 2:
        return columns();
      default:
        return text(1 + pick(200));
    }
  }

 private:
  size_t pick(size_t below) { return std::uniform_int_distribution<size_t>(0, below - 1)(random_); }
  std::string number() { return std::to_string(pick(100)); }
  std::string text(size_t length) {
    std::string t;
    for (size_t i = 0; i < length; ++i) t += static_cast<char>(0x20 + pick(0x60));
    return t;
  }
  std::string columns() {
    const std::string count = std::to_string(1 + pick(4));
    std::string block = tok(19587, {"1", count, "1", "20"}) + tok(13410);
    for (size_t i = 0, n = 1 + pick(6); i < n; ++i) block += text(1 + pick(700)) + tok(2152);
    return block + tok(13413);
  }

  std::mt19937 random_;
};

TEST_F(FaultSweep, AGigabyteDocumentConvertsInTheSameMemoryAsASmallOne) {
  const char* size_text = std::getenv("JQR_LARGE_BYTES");
  const uint64_t size = size_text != nullptr ? std::strtoull(size_text, nullptr, 10) : 1ull << 30;
  if (size == 0) GTEST_SKIP() << "JQR_LARGE_BYTES=0";
  auto write_document = [&](const std::string& name, uint64_t bytes) {
    std::ofstream out(box.path(name), std::ios::binary | std::ios::trunc);
    LargeDocument doc(7);
    for (uint64_t written = 0; written < bytes;) {
      const std::string piece = doc.next();
      // An ESC that the random pick gave alone would make the document malformed at once.
      if (piece == std::string(1, test::ESC)) continue;
      out << piece;
      written += piece.size();
    }
  };
  auto convert_file = [&](const std::string& name) {
    platform::heap_reset_high_water(state->heap);
    const std::string in = box.path(name);
    const std::string out = box.path(name + ".DIF");
    const int16_t code = run_conversion(*state, in.c_str(), out.c_str(), "", "", nullptr);
    return std::pair{code, platform::heap_high_water(state->heap)};
  };
  // Both files first, so that the process's peak size measures the conversion alone.
  write_document("SMALL.TMP", 1 << 20);
  write_document("BIG.TMP", size);
  const auto [small_code, small_heap] = convert_file("SMALL.TMP");
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const auto [large_code, large_heap] = convert_file("BIG.TMP");
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  EXPECT_EQ(small_code, 12) << "a small mix converts, with its stray bytes dropped";
  EXPECT_EQ(large_code, 12) << "a large mix converts, with its stray bytes dropped";
  EXPECT_LE(large_heap, small_heap) << "the heap's high-water mark does not grow with the size";
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 16 * 1024) << "kilobytes of the process";
  EXPECT_FALSE(box.exists("BIG.TMP"));
  EXPECT_TRUE(box.exists("BIG.TMP.DIF"));
}

// Reads that once went on past a failure, losing the byte the failed read had taken: the
// reads of a token's rest inside a column block and of the skip to the RS of a column command.
TEST_F(FaultSweep, AFailedReadInsideAColumnCommandOrAColumnTokenEndsTheRunWith2) {
  const std::string layout = tok(19587, {"1", "2", "1", "30"});
  const std::string block = tok(13410) + "ab" + tok(2152) + "cd" + tok(13413) + "after";
  struct Case {
    const char* name;
    std::string doc;
    size_t last_byte_of_buffer;  // the byte whose taking makes the failing refill
  };
  const Case cases[] = {
      {"the skip to the layout's RS", layout + block, layout.size() - 1},
      {"the skip to the capture's RS", layout + block, layout.size() + 5},
      {"the GS of a column break", layout + block, layout.size() + tok(13410).size() + 3},
      {"the characters of a column break", layout + block, layout.size() + tok(13410).size() + 4},
  };
  for (const Case& c : cases) {
    const std::string doc = std::string(kStreamBuffer - 1 - c.last_byte_of_buffer, 'x') + c.doc;
    platform::fault_arm(FaultOp::read, 2);
    const test::RunResult got = test::convert(*state, box, doc);
    EXPECT_TRUE(platform::fault_fired()) << c.name;
    platform::fault_clear();
    EXPECT_EQ(got.code, kReadError) << c.name;
    EXPECT_TRUE(got.intermediate_exists) << c.name;
    expect_clean_after(c.name);
  }
}

}  // namespace
}  // namespace jqr
