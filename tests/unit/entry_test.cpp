// The entry point as a host meets it: the shared module loaded with dlopen, its one export,
// whole conversions through JQRT, and the argument vector JQRT builds for the driver.
#include "host/entry.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/heap.h"
#include "state/run_phase.h"
#include "support/notation.h"
#include "support/sandbox.h"

namespace jqr {
namespace {

using test::Bytes;
using test::framed;

using JqrtEntry = int16_t (*)(const char*, const char*, const char*, const char*, JqrtProgress);

std::vector<int16_t> every_second_percent() {
  std::vector<int16_t> p;
  for (int16_t v = 0; v <= 100; v = static_cast<int16_t>(v + 2)) p.push_back(v);
  return p;
}

// Number of entries in /proc/self/fd: a run must leave it as it found it.
size_t open_descriptors() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// The host side of the callback protocol.
struct Host {
  std::vector<int16_t> seen;
  int cancel_at = -1;                    // answer -1 at this call
  std::function<void()> during_call_10;  // something the host does from inside the callback
};
Host* host = nullptr;

int16_t host_progress(int16_t percent) {
  const int call = static_cast<int>(host->seen.size());
  host->seen.push_back(percent);
  if (call == 10 && host->during_call_10) host->during_call_10();
  return call == host->cancel_at ? int16_t{-1} : int16_t{0};
}

class SharedModuleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    module = dlopen(JQR_SHARED_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    jqrt = reinterpret_cast<JqrtEntry>(dlsym(module, "JQRT"));
    ASSERT_NE(jqrt, nullptr);
  }
  static void TearDownTestSuite() {
    if (module != nullptr) dlclose(module);
    module = nullptr;
  }
  void SetUp() override {
    host = &the_host;
    descriptors_before = open_descriptors();
  }
  void TearDown() override {
    host = nullptr;
    EXPECT_EQ(open_descriptors(), descriptors_before) << "a file handle was left open";
    EXPECT_TRUE(box.temp_files().empty()) << "a temporary spill file was left behind";
  }

  int16_t run(const std::string& input, const std::string& options = "",
              const std::string& version = "") {
    box.write("DOC.INT", input);
    the_host.seen.clear();
    return jqrt(in().c_str(), out().c_str(), version.c_str(), options.c_str(), host_progress);
  }
  std::string in() const { return box.path("DOC.INT"); }
  std::string out() const { return box.path("DOC.DIF"); }

  static void* module;
  static JqrtEntry jqrt;
  test::Sandbox box;
  Host the_host;
  size_t descriptors_before = 0;
};
void* SharedModuleTest::module = nullptr;
JqrtEntry SharedModuleTest::jqrt = nullptr;

TEST_F(SharedModuleTest, ExportsTheHeadersRoutinesAndNothingElse) {
  const std::string command = std::string("nm -D --defined-only ") + JQR_SHARED_LIBRARY_PATH;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> exported;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    const size_t last_space = text.rfind(' ');
    exported.insert(last_space == std::string::npos ? text : text.substr(last_space + 1));
  }
  ASSERT_EQ(pclose(pipe), 0) << command;
  EXPECT_EQ(exported, (std::set<std::string>{"JQRT", "jqrt_create", "jqrt_convert", "jqrt_cancel",
                                             "jqrt_stop", "jqrt_free", "jqrt_input_offset"}));
  // Internal routines, the fault injection among them, cannot be reached from a host.
  for (const char* internal : {"_ZN3jqr16convert_documentERNS_15ConversionStateEsPPc",
                               "_ZN3jqr8platform9fault_armENS0_7FaultOpElNS0_9FaultKindEb",
                               "_ZN3jqr8platform11local_allocERNS0_4HeapEj",
                               "_ZN3jqr13library_stateEv", "_ZN3jqr8state_ofEP14JqrtConversion"}) {
    EXPECT_EQ(dlsym(module, internal), nullptr) << internal;
  }
}

TEST_F(SharedModuleTest, ConvertsABToTheFramedDocumentWithFiftyOneReports) {
  EXPECT_EQ(run("AB"), JQRT_OK);
  EXPECT_EQ(Bytes{box.read("DOC.DIF")}, Bytes{"\x1b[1$KAB\x1b[0$K"});
  EXPECT_FALSE(box.exists("DOC.INT"));
  EXPECT_EQ(the_host.seen, every_second_percent());
}

// Whatever the size, and also when the size cannot be found (a hidden file), a completed run
// reports exactly 0, 2, ..., 100.
TEST_F(SharedModuleTest, EveryCompletedRunMakesFiftyOneReports) {
  struct Case {
    const char* name;
    size_t length;
  };
  for (const Case& c : {Case{"DOC.INT", 0}, Case{"DOC.INT", 1}, Case{"DOC.INT", 49},
                        Case{"DOC.INT", 100000}, Case{".HIDDEN.INT", 3000}}) {
    SCOPED_TRACE(testing::Message() << c.name << " of " << c.length);
    const std::string text(c.length, 'w');
    box.write(c.name, text);
    the_host.seen.clear();
    EXPECT_EQ(jqrt(box.path(c.name).c_str(), out().c_str(), "", "", host_progress), JQRT_OK);
    EXPECT_EQ(the_host.seen, every_second_percent());
    EXPECT_EQ(box.read("DOC.DIF").size(), c.length + 10);
    EXPECT_FALSE(box.exists(c.name));
  }
}

// The result codes a host sees, what each leaves on disk, and that the next run on the same
// loaded library is clean.
TEST_F(SharedModuleTest, ResultCodesAndWhatTheyLeaveOnDisk) {
  struct Case {
    const char* what;
    std::string input;
    int cancel_at;
    bool output_in_missing_dir;
    bool input_missing;
    int16_t code;
    bool output_exists;
    std::string output;
    bool intermediate_exists;
  };
  const Case cases[] = {
      {"cancel", "AB", 0, false, false, JQRT_ABORTED, false, "", false},
      {"cancel at 100", "AB", 50, false, false, JQRT_ABORTED, false, "", false},
      {"input dropped", "A\tB", -1, false, false, JQRT_CONVERTED_WARNINGS, true, framed("AB"),
       false},
      {"input dropped and cancelled",
       "A\x80"
       "B",
       3, false, false, JQRT_CONVERTED_WARNINGS, true, framed("AB"), false},
      {"output cannot be created", "AB", -1, true, false, JQRT_CANNOT_CREATE, false, "", true},
      {"input cannot be opened", "", -1, false, true, JQRT_CANNOT_OPEN, true, "", false},
      {"malformed escape", "A\x1bZ", -1, false, false, JQRT_MALFORMED_ESCAPE, true, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(out());
    box.write("DOC.INT", c.input);
    if (c.input_missing) std::filesystem::remove(in());
    const std::string output = c.output_in_missing_dir ? box.path("NO-DIR/DOC.DIF") : out();
    the_host.seen.clear();
    the_host.cancel_at = c.cancel_at;
    EXPECT_EQ(jqrt(in().c_str(), output.c_str(), "", "", host_progress), c.code);
    the_host.cancel_at = -1;
    EXPECT_EQ(box.exists("DOC.DIF"), c.output_exists);
    if (c.output_exists) {
      EXPECT_EQ(Bytes{box.read("DOC.DIF")}, Bytes{c.output});
    }
    EXPECT_EQ(box.exists("DOC.INT"), c.intermediate_exists);

    EXPECT_EQ(run("CD"), JQRT_OK) << "the next run";
    EXPECT_EQ(Bytes{box.read("DOC.DIF")}, Bytes{framed("CD")});
    EXPECT_EQ(the_host.seen, every_second_percent());
  }
}

// A call from inside the callback is turned away at once and touches nothing; the running
// conversion goes on undisturbed and the library takes calls again afterwards.
TEST_F(SharedModuleTest, ACallFromInsideTheCallbackIsBusy) {
  box.write("OTHER.INT", "XY");
  const std::string other_in = box.path("OTHER.INT");
  const std::string other_out = box.path("OTHER.DIF");
  int16_t inner = -1;
  the_host.during_call_10 = [&] {
    inner = jqrt(other_in.c_str(), other_out.c_str(), "9", "/PC", host_progress);
  };
  const std::string text(200, 'q');
  EXPECT_EQ(run(text), JQRT_OK);
  EXPECT_EQ(inner, JQRT_BUSY);
  EXPECT_EQ(Bytes{box.read("DOC.DIF")}, Bytes{framed(text)});
  EXPECT_EQ(the_host.seen, every_second_percent()) << "the busy call reported nothing";
  EXPECT_TRUE(box.exists("OTHER.INT"));
  EXPECT_FALSE(box.exists("OTHER.DIF"));
  the_host.during_call_10 = nullptr;
  the_host.seen.clear();
  EXPECT_EQ(jqrt(other_in.c_str(), other_out.c_str(), "", "", host_progress), JQRT_OK);
  EXPECT_EQ(Bytes{box.read("OTHER.DIF")}, Bytes{framed("XY")});
}

// Two threads of one host call at once: each call either converts its own document exactly or
// is turned away with 14 before it touches anything, and never disturbs the other's run.
thread_local int reports_of_this_thread = 0;
int16_t count_and_yield(int16_t) {
  ++reports_of_this_thread;
  std::this_thread::yield();  // widens the window in which the other thread calls
  return 0;
}

TEST_F(SharedModuleTest, CallsFromTwoThreadsEitherConvertOrAreBusy) {
  struct Job {
    std::string name, document, expected;
    int converted = 0, busy = 0;
  };
  Job jobs[2] = {{"ONE", std::string(20000, 'a') + test::tok("QQX", {"1"}) + "b", "", 0, 0},
                 {"TWO", test::tok(12744) + std::string(30000, 'c'), "", 0, 0}};
  for (Job& job : jobs) {
    box.write(job.name + ".INT", job.document);
    const std::string in = box.path(job.name + ".INT"), out = box.path(job.name + ".DIF");
    ASSERT_EQ(jqrt(in.c_str(), out.c_str(), "", "/PC", count_and_yield), JQRT_OK);
    job.expected = box.read(job.name + ".DIF");
  }
  // Each thread calls until it has converted a fixed number of times, however often it was
  // turned away: on a loaded machine one thread may find the library taken for a long while.
  constexpr int kConversionsPerThread = 100;
  auto call_in_a_loop = [this](Job& job) {
    const std::string in = box.path(job.name + ".INT"), out = box.path(job.name + ".DIF");
    for (int call = 0; job.converted < kConversionsPerThread; ++call) {
      box.write(job.name + ".INT", job.document);
      std::remove(out.c_str());
      reports_of_this_thread = 0;
      const int16_t result = jqrt(in.c_str(), out.c_str(), "", "/PC", count_and_yield);
      if (result == JQRT_BUSY) {
        ++job.busy;
        EXPECT_EQ(reports_of_this_thread, 0) << job.name << " call " << call;
        EXPECT_FALSE(box.exists(job.name + ".DIF")) << job.name << " call " << call;
        EXPECT_EQ(box.read(job.name + ".INT"), job.document) << job.name << " call " << call;
        continue;
      }
      ++job.converted;
      EXPECT_EQ(result, JQRT_OK) << job.name << " call " << call;
      EXPECT_EQ(reports_of_this_thread, 51) << job.name << " call " << call;
      EXPECT_TRUE(test::same_bytes(box.read(job.name + ".DIF"), job.expected))
          << job.name << " call " << call;
      EXPECT_FALSE(box.exists(job.name + ".INT")) << job.name << " call " << call;
    }
  };
  std::thread first(call_in_a_loop, std::ref(jobs[0]));
  std::thread second(call_in_a_loop, std::ref(jobs[1]));
  first.join();
  second.join();
  for (const Job& job : jobs) {
    std::printf("%s: %d converted, %d busy\n", job.name.c_str(), job.converted, job.busy);
  }
}

// The intermediate path of one call stays in force for a later call that passes none.
TEST_F(SharedModuleTest, TheIntermediatePathPersistsBetweenCalls) {
  EXPECT_EQ(run("first"), JQRT_OK);
  box.write("DOC.INT", "second");
  EXPECT_EQ(jqrt("", out().c_str(), "", "", host_progress), JQRT_OK);
  EXPECT_EQ(Bytes{box.read("DOC.DIF")}, Bytes{framed("second")});
  EXPECT_FALSE(box.exists("DOC.INT"));
}

// A path longer than the platform allows is refused, not cut: the cut path would name another
// file, which would then be converted and deleted, or overwritten.
TEST_F(SharedModuleTest, OverLongPathsAreRefusedNotCut) {
  std::string cut = box.dir();
  while (cut.size() < PATH_MAX - 250) {
    cut += "/" + std::string(200, 'd');
    std::filesystem::create_directory(cut);
  }
  cut += "/" + std::string(PATH_MAX - 1 - cut.size() - 1, 'f');
  ASSERT_EQ(cut.size(), static_cast<size_t>(PATH_MAX - 1));
  {
    std::FILE* f = std::fopen(cut.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("keep", f);
    std::fclose(f);
  }
  const std::string too_long = cut + "x";
  box.write("DOC.INT", "AB");

  EXPECT_EQ(jqrt(too_long.c_str(), out().c_str(), "", "", host_progress), JQRT_CANNOT_OPEN);
  EXPECT_TRUE(std::filesystem::exists(cut)) << "the cut path's file was not converted away";
  EXPECT_EQ(jqrt(in().c_str(), too_long.c_str(), "", "", host_progress), JQRT_CANNOT_CREATE);
  EXPECT_EQ(jqrt("", out().c_str(), "", ("/T=" + too_long).c_str(), host_progress),
            JQRT_CANNOT_OPEN);
  std::FILE* f = std::fopen(cut.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  char kept[8] = {};
  EXPECT_EQ(std::fread(kept, 1, sizeof kept, f), 4u);
  std::fclose(f);
  EXPECT_STREQ(kept, "keep");
  EXPECT_TRUE(box.exists("DOC.INT"));
  EXPECT_EQ(run("AB"), JQRT_OK) << "a path that fits is taken again";
}

// The argument vector and what the option reader makes of it, on the static library.
class ArgumentVectorTest : public test::ConversionTest {
 protected:
  int16_t call(const std::string& intermediate, const std::string& version,
               const std::string& extra) {
    box.write("DOC.INT", "AB");
    const std::string out = box.path("DOC.DIF");
    return run_conversion(*state, intermediate.c_str(), out.c_str(), version.c_str(), extra.c_str(),
                          nullptr);
  }
  std::vector<std::string> entries(size_t count) const {
    std::vector<std::string> got;
    for (size_t i = 0; i < count; ++i) got.emplace_back(state->entry.vector[i]);
    return got;
  }
};

TEST_F(ArgumentVectorTest, EntriesFollowWhichStringsAreGiven) {
  const std::string in = box.path("DOC.INT");
  const std::string out = box.path("DOC.DIF");
  struct Case {
    std::string intermediate, version, extra;
    std::vector<std::string> vector;
    int16_t flags;
  };
  const Case cases[] = {
      {in, "1.5", "/d", {"", out, "/V1.5", "/N", "/T=" + in, "/D"}, 0x195},
      {in, "", "", {"", out, "/V0", "/N", "/T=" + in}, 0x191},
      {"", "", "/o", {"", out, "/V0", "/N", "/O"}, 0x1C1},
      {"", "abcdefghij", "", {"", out, "/VAbcdefg", "/N"}, 0x181},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vector.back());
    std::strcpy(state->options.intermediate_path, in.c_str());  // as an earlier call left it
    EXPECT_EQ(call(c.intermediate, c.version, c.extra), 0);
    EXPECT_EQ(entries(c.vector.size()), c.vector);
    EXPECT_EQ(state->options.flags, c.flags);
    EXPECT_STREQ(state->options.version_text, c.vector[2].c_str() + 2);
    expect_no_leaks();
  }
}

TEST_F(ArgumentVectorTest, MissingStringsCountAsEmpty) {
  const std::string in = box.path("DOC.INT");
  box.write("DOC.INT", "AB");
  std::strcpy(state->options.intermediate_path, in.c_str());
  EXPECT_EQ(run_conversion(*state, nullptr, box.path("DOC.DIF").c_str(), nullptr, nullptr, nullptr),
            0);
  EXPECT_EQ(Bytes{box.read("DOC.DIF")}, Bytes{framed("AB")});
  box.write("DOC.INT", "AB");
  EXPECT_EQ(run_conversion(*state, in.c_str(), nullptr, "", "", nullptr), JQRT_CANNOT_CREATE);
}

// The entry's own areas take a whole path, and refuse the value of an option that is longer.
TEST_F(ArgumentVectorTest, AnOverLongOptionValueLeavesThePathEmpty) {
  const std::string in = box.path("DOC.INT");
  EXPECT_EQ(call(in, "", "/PE=" + std::string(PATH_MAX, 'e')), JQRT_LIST_CANNOT_OPEN);
  EXPECT_STREQ(state->options.exception_list_path, "");
  EXPECT_FALSE(box.exists("DOC.DIF"));
  EXPECT_EQ(call("", "", "/T=" + std::string(PATH_MAX, 't')), JQRT_CANNOT_OPEN);
  EXPECT_STREQ(state->options.intermediate_path, "");
  EXPECT_TRUE(box.exists("DOC.INT"));
  std::filesystem::remove(box.path("DOC.DIF"));
}

// A call while the state holds a running conversion changes nothing in it.
TEST_F(ArgumentVectorTest, ABusyStateIsLeftAlone) {
  const std::string in = box.path("DOC.INT");
  std::strcpy(state->options.intermediate_path, "kept");
  state->entry.phase = static_cast<int16_t>(RunPhase::running);
  state->abort_flag = 1;
  EXPECT_EQ(call(in, "7", "/PC"), JQRT_BUSY);
  EXPECT_STREQ(state->options.intermediate_path, "kept");
  EXPECT_EQ(state->abort_flag, 1);
  EXPECT_TRUE(box.exists("DOC.INT"));
  EXPECT_FALSE(box.exists("DOC.DIF"));
  state->entry.phase = static_cast<int16_t>(RunPhase::idle);
}

TEST_F(ArgumentVectorTest, OutOfMemoryThroughTheEntryPoint) {
  ASSERT_TRUE(platform::heap_set_capacity(state->heap, 504));
  const int16_t code = call(box.path("DOC.INT"), "", "");
  platform::heap_set_capacity(state->heap, platform::kArenaBytes);
  EXPECT_EQ(code, JQRT_OUT_OF_MEMORY);
  EXPECT_FALSE(box.exists("DOC.DIF"));
  EXPECT_TRUE(box.exists("DOC.INT"));
}

}  // namespace
}  // namespace jqr
