// Conversion objects: the same conversions as JQRT's, each object in its own memory, any
// number of them at once on different threads; the progress data, the cancel, the keep flag and
// the listed name that only they offer.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/entry.h"
#include "jqr18t.h"
#include "platform/files.h"
#include "platform/heap.h"
#include "support/notation.h"
#include "support/random_documents.h"
#include "support/sandbox.h"

namespace jqr {
namespace {

using test::Bytes;
using test::framed;
using test::tok;

// Ties one conversion to a scope, so a test that leaves early through an ASSERT still frees it. It
// owns the pointer and must not be copied: both copies would free the same conversion.
struct Object {
  JqrtConversion* conversion = jqrt_create();
  ~Object() { jqrt_free(conversion); }
  // Reaches behind the public handle, so that tests can check the heap and file counts of this
  // very object.
  ConversionState& state() const { return state_of(conversion); }
};

class ConversionObjectTest : public ::testing::Test {
 protected:
  // Runs while both members are still alive, so the state can still be read here. Whatever the
  // test did, its object must end up holding nothing.
  void TearDown() override {
    test::expect_released(object.state());
    EXPECT_TRUE(box.temp_files().empty()) << "temporary spill files left behind";
  }
  // Declared before the object and therefore destroyed after it: the conversion is freed while its
  // folder still exists.
  test::Sandbox box;
  Object object;
};

TEST_F(ConversionObjectTest, ConvertsWithTheCallersDataInEveryReport) {
  ASSERT_NE(object.conversion, nullptr);
  // The token makes both sequences of the expected output: the 1$J sequence goes out ahead of the
  // first token that is not a setup one, and ESC E follows for the token itself.
  const test::RunResult r = test::convert(object.conversion, box, "AB" + tok(12744) + "C");
  EXPECT_EQ(r.code, JQRT_OK);
  EXPECT_EQ(Bytes{r.output}, Bytes{framed("AB" + test::csi("1$J") + test::esc("E") + "C")});
  // ASSERT rather than EXPECT, because back() on an empty log is undefined. The count does not
  // follow the document's size: the 5000-byte run of the cancel test below also gives 51.
  ASSERT_EQ(r.progress.size(), 51u) << "each report reached the log the data pointed to";
  EXPECT_EQ(r.progress.back(), 100);
  EXPECT_FALSE(r.intermediate_exists);
}

TEST_F(ConversionObjectTest, MissingObjectOrRequestIsABadRequestAndFreeTakesNull) {
  JqrtRequest request{};
  EXPECT_EQ(jqrt_convert(nullptr, &request), JQRT_BAD_REQUEST);
  EXPECT_EQ(jqrt_convert(object.conversion, nullptr), JQRT_BAD_REQUEST);
  // Neither call returns anything to compare; coming back from them is the whole check.
  jqrt_free(nullptr);
  jqrt_cancel(nullptr);
}

// Puts the separator after the last field too: two fields of "0" give 0 US 0 US.
std::string fields(int count, const std::string& field) {
  std::string out;
  for (int i = 0; i < count; ++i) out += field + test::US;
  return out;
}

// Every conversion starts as on a new object: what a document left in the state (tab kinds,
// layout, a column table, an early end) never reaches the next one.
TEST_F(ConversionObjectTest, EachConversionStartsAsOnANewObject) {
  const std::string kinds_kept = tok(2707, {"0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0",
                                            "0", "0", "0", "0", "0", "0", "0", "0", "0", "FF"});
  // The third document ends inside an escape sequence, and the fourth is random text from seed 3,
  // so leftovers of both cut-off and ordinary runs are covered.
  const std::vector<std::string> earlier = {
      test::tok_raw(2702, "FF\x1f" + fields(31, "0") + fields(8, "33")),
      tok(13938, {"20", "30"}) + tok(19587, {"1", "3", "1", "20"}) + "text",
      std::string("cut off \x1b["), test::random_document(3, 5000)};
  // Gives the baseline from an object that has converted nothing before. The fixture's object is
  // reused for all four rounds, so by the last comparison it has seven earlier conversions behind
  // it.
  Object fresh;
  const test::RunResult expected = test::convert(fresh.conversion, box, kinds_kept);
  for (const std::string& doc : earlier) {
    // The result is ignored on purpose: some of these documents may end early, and only the
    // conversion after them is judged.
    test::convert(object.conversion, box, doc);
    const test::RunResult got = test::convert(object.conversion, box, kinds_kept);
    EXPECT_EQ(got.code, expected.code);
    EXPECT_EQ(Bytes{got.output}, Bytes{expected.output}) << test::readable(doc.substr(0, 40));
  }
  // TearDown looks only at the fixture's object, so this one is checked by hand.
  test::expect_released(fresh.state());
}

TEST_F(ConversionObjectTest, TheKeepFlagLeavesTheIntermediateOfACompletedRun) {
  const std::string in = box.path("DOC.INT"), out = box.path("DOC.DIF");
  JqrtRequest request{};
  request.intermediate_path = in.c_str();
  request.output_path = out.c_str();
  request.flags = JQRT_KEEP_INTERMEDIATE;
  struct Case {
    const char* name;
    std::string document;
    int16_t code;
  };
  // A tab (0x09) is below 0x20 and is not ESC, so the driver loop drops it and raises the warning
  // flag. An ESC followed by X instead of the token mark stops the run as malformed.
  const Case cases[] = {{"converted", "AB", JQRT_OK},
                        {"dropped input", "A\tB", JQRT_CONVERTED_WARNINGS},
                        {"an early end", "A\x1bX", JQRT_MALFORMED_ESCAPE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    box.write("DOC.INT", c.document);
    EXPECT_EQ(jqrt_convert(object.conversion, &request), c.code);
    EXPECT_EQ(box.read("DOC.INT"), c.document) << "kept as it was";
  }
  // Reusing the same object and request shows that the flag counts for one call and is not
  // remembered by the object.
  request.flags = 0;
  box.write("DOC.INT", "AB");
  EXPECT_EQ(jqrt_convert(object.conversion, &request), JQRT_OK);
  EXPECT_FALSE(box.exists("DOC.INT")) << "without the flag a completed run deletes it";
}

TEST_F(ConversionObjectTest, TheListNamesTheOutputByTheListedName) {
  // The output gets a file name that could not turn up in the list by chance, so the search for it
  // further down proves the real path stays out.
  const std::string in = box.path("DOC.INT"), out = box.path(".private-7"), list = box.path("L");
  const std::string option = "/PE=" + list;
  // The request holds bare pointers into the strings above, so these must outlive the call and
  // stay unchanged until it returns.
  JqrtRequest request{};
  request.intermediate_path = in.c_str();
  request.output_path = out.c_str();
  request.extra_options = option.c_str();
  request.listed_output_path = "letter.dif";
  box.write("DOC.INT", tok("QQX"));
  ASSERT_EQ(jqrt_convert(object.conversion, &request), JQRT_OK);
  const std::string listed = box.read("L");
  // The text holds a NUL before the name, so the length is passed explicitly; built from the bare
  // literal, the string would end at that NUL.
  EXPECT_NE(listed.find(std::string("For file ==> \0letter.dif\r\n", 25)), std::string::npos)
      << test::readable(listed);
  EXPECT_EQ(listed.find(".private-7"), std::string::npos);

  // Without a listed name, or with an empty one, the list names the output path.
  for (const char* none : {static_cast<const char*>(nullptr), ""}) {
    // Removes the previous list first, so that whatever is read below was written by this round.
    std::remove(list.c_str());
    request.listed_output_path = none;
    box.write("DOC.INT", tok("QQX"));
    ASSERT_EQ(jqrt_convert(object.conversion, &request), JQRT_OK);
    // 14 is the 13 characters up to and including the blank after the arrow, plus the NUL.
    EXPECT_NE(box.read("L").find(std::string("For file ==> \0", 14) + out + "\r\n"),
              std::string::npos)
        << (none == nullptr ? "NULL: " : "empty: ") << test::readable(box.read("L"));
  }
}

TEST_F(ConversionObjectTest, ACallFromItsOwnCallbackIsBusyAndTouchesNothing) {
  // Owns the paths of the inner call, so the pointers in the inner request stay valid while it is
  // made.
  struct Host {
    JqrtConversion* conversion;
    const std::string other_in, other_out;
    int16_t inner = -1;
  } host{object.conversion, box.path("OTHER.INT"), box.path("OTHER.DIF")};
  box.write("OTHER.INT", "XY");
  // Captures nothing, which lets the lambda convert to the plain function pointer the request
  // takes; all it needs comes through the data pointer.
  auto progress = [](void* data, int16_t percent) -> int16_t {
    auto* h = static_cast<Host*>(data);
    if (percent == 50) {
      JqrtRequest inner{};
      inner.intermediate_path = h->other_in.c_str();
      inner.output_path = h->other_out.c_str();
      h->inner = jqrt_convert(h->conversion, &inner);
    }
    return 0;
  };
  const std::string in = box.path("DOC.INT"), out = box.path("DOC.DIF");
  box.write("DOC.INT", std::string(300, 'q'));
  JqrtRequest request{};
  request.intermediate_path = in.c_str();
  request.output_path = out.c_str();
  request.progress = progress;
  request.progress_data = &host;
  EXPECT_EQ(jqrt_convert(object.conversion, &request), JQRT_OK);
  EXPECT_EQ(host.inner, JQRT_BUSY);
  EXPECT_EQ(Bytes{box.read("DOC.DIF")}, Bytes{framed(std::string(300, 'q'))});
  // A completed run without the keep flag deletes its intermediate, so finding this one still
  // there shows the refused call never consumed it.
  EXPECT_TRUE(box.exists("OTHER.INT"));
  EXPECT_FALSE(box.exists("OTHER.DIF"));
}

// The host's other thread cancels while the conversion waits in its callback at 10 percent.
TEST_F(ConversionObjectTest, ACancelFromAnotherThreadEndsTheRunAsCancelled) {
  // The mutex guards the two flags. The log is filled in the callback and read only after the
  // conversion has returned, so it needs no lock.
  struct Gate {
    std::mutex m;
    std::condition_variable changed;
    bool reached = false, cancelled = false;
    std::vector<int16_t> seen;
  } gate;
  auto progress = [](void* data, int16_t percent) -> int16_t {
    auto* g = static_cast<Gate*>(data);
    g->seen.push_back(percent);
    if (percent != 10) return 0;
    std::unique_lock lock(g->m);
    g->reached = true;
    g->changed.notify_all();
    // Waiting releases the mutex, which lets the canceller in. The flag in the predicate covers
    // spurious wake-ups.
    g->changed.wait(lock, [g] { return g->cancelled; });
    return 0;
  };
  const std::string in = box.path("DOC.INT"), out = box.path("DOC.DIF");
  box.write("DOC.INT", std::string(5000, 'c'));
  JqrtRequest request{};
  request.intermediate_path = in.c_str();
  request.output_path = out.c_str();
  request.progress = progress;
  request.progress_data = &gate;
  std::thread canceller([&] {
    std::unique_lock lock(gate.m);
    // If the conversion got to 10 percent before this thread started waiting, the flag is already
    // set and the wait returns at once, so no notification can be missed.
    gate.changed.wait(lock, [&] { return gate.reached; });
    // The conversion is parked in its callback here, so the cancel is certain to land in the
    // middle of a run.
    jqrt_cancel(object.conversion);
    gate.cancelled = true;
    gate.changed.notify_all();
  });
  const int16_t result = jqrt_convert(object.conversion, &request);
  // Must come before the gate goes out of scope; destroying a thread that is still joinable would
  // also end the process.
  canceller.join();
  EXPECT_EQ(result, JQRT_ABORTED);
  // The callback returned 0 every time, so the aborted result comes from the cancel alone.
  EXPECT_EQ(gate.seen.size(), 51u) << "a cancel lets the run go to its end";
  EXPECT_FALSE(box.exists("DOC.DIF"));
  EXPECT_FALSE(box.exists("DOC.INT"));

  box.write("DOC.INT", "AB");
  request.progress = nullptr;
  EXPECT_EQ(jqrt_convert(object.conversion, &request), JQRT_OK) << "the cancel was used up";
}

// jqrt_free while a run holds the object, from its callback and from another thread, does
// nothing: the run goes on in memory that is still its own (here some other memory of the
// process is taken and scribbled over meanwhile, as it would be after a free), converts as
// usual, and the object converts again afterwards.
TEST_F(ConversionObjectTest, AFreeWhileARunHoldsTheObjectDoesNothing) {
  struct Host {
    JqrtConversion* conversion;
    int16_t free_at;
    // Keeps the scribbled blocks allocated until the round ends, so they cannot be handed back and
    // reused while the run goes on.
    std::vector<std::vector<char>> scribbles;
  };
  auto progress = [](void* data, int16_t percent) -> int16_t {
    auto* h = static_cast<Host*>(data);
    if (percent == h->free_at) {
      jqrt_free(h->conversion);
      // Joined at once, so this free has returned before the run continues.
      std::thread([h] { jqrt_free(h->conversion); }).join();
      // Blocks of the state's own size are the likeliest to land in memory just given up; had the
      // object been freed, the fill would overwrite the state the run is using.
      for (int i = 0; i < 4; ++i) h->scribbles.emplace_back(sizeof(ConversionState), '\xA5');
    }
    return 0;
  };
  const std::string in = box.path("DOC.INT"), out = box.path("DOC.DIF");
  const std::string document = std::string(20000, 'f') + tok(12744) + "end";
  for (const int16_t at : {0, 50, 100}) {
    SCOPED_TRACE(at);
    Host host{object.conversion, at, {}};
    box.write("DOC.INT", document);
    JqrtRequest request{};
    request.intermediate_path = in.c_str();
    request.output_path = out.c_str();
    request.progress = progress;
    request.progress_data = &host;
    EXPECT_EQ(jqrt_convert(object.conversion, &request), JQRT_OK);
    EXPECT_TRUE(test::same_bytes(
        box.read("DOC.DIF"),
        framed(std::string(20000, 'f') + test::csi("1$J") + test::esc("E") + "end")));
    // Four blocks mean the callback met the chosen percentage exactly once; none would mean that
    // no free was tried.
    EXPECT_EQ(host.scribbles.size(), 4u);
  }
  EXPECT_EQ(test::convert(object.conversion, box, "AB").code, JQRT_OK) << "the object lives on";
}

TEST_F(ConversionObjectTest, ACancelWhileIdleIsTakenByTheNextConversionOnly) {
  jqrt_cancel(object.conversion);
  const test::RunResult cancelled = test::convert(object.conversion, box, "AB");
  EXPECT_EQ(cancelled.code, JQRT_ABORTED);
  EXPECT_FALSE(cancelled.output_exists);
  EXPECT_EQ(test::convert(object.conversion, box, "AB").code, JQRT_OK);
  Object other;
  // This object is freed with its cancel still pending, and that cancel must not reach the
  // fixture's object.
  jqrt_cancel(other.conversion);
  EXPECT_EQ(test::convert(object.conversion, box, "AB").code, JQRT_OK) << "objects are separate";
}

// ---- many at once -----------------------------------------------------------------------------

struct Outcome {
  int16_t code = -1;
  std::string output, list;
  // A missing file and an empty one both read as an empty string; these flags tell them apart.
  bool output_exists = false, intermediate_exists = false, list_exists = false;
  std::vector<int16_t> progress;
  bool operator==(const Outcome&) const = default;
};

struct Job {
  std::string document, options_with_list;  // "{LIST}" stands for the job's own list path
};

// The index is the seed, so each run of the test builds the same jobs. Generator, option and size
// repeat every 3, 4 and 17 jobs, which share no factor, so 204 jobs go through every combination.
// Job 20, for example, is a plain random document of size 100 + 3 * 1500 = 4600 with no options.
std::vector<Job> random_jobs(int count) {
  static const char* kOptions[] = {"", "/PC", "/PE={LIST}", "/pe={LIST} "};
  std::vector<Job> jobs;
  for (int i = 0; i < count; ++i) {
    const auto seed = static_cast<uint32_t>(i);
    const size_t size = 100 + static_cast<size_t>(i % 17) * 1500;
    jobs.push_back(
        {i % 3 == 0 ? test::random_dense_document(seed, size) : test::random_document(seed, size),
         kOptions[i % 4]});
  }
  return jobs;
}

std::string with_list(const Job& job, const std::string& list) {
  std::string options = job.options_with_list;
  const size_t at = options.find("{LIST}");
  // 6 is the length of the placeholder; options without one come back unchanged.
  if (at != std::string::npos) options.replace(at, 6, list);
  return options;
}

// JQRT's callback has no data pointer, so its log has to be found through this global. That allows
// only one such run at a time.
std::vector<int16_t>* sequential_log = nullptr;
int16_t log_sequential(int16_t percent) {
  sequential_log->push_back(percent);
  return 0;
}
int16_t log_into(void* data, int16_t percent) {
  static_cast<std::vector<int16_t>*>(data)->push_back(percent);
  return 0;
}

// The files one run left in its folder.
Outcome collect(const std::string& dir, Outcome o) {
  const auto read = [&](const char* name, bool* exists) {
    *exists = std::filesystem::exists(dir + "/" + name);
    // A file that is not there fails to open, and the read then yields an empty string rather than
    // an error.
    std::ifstream in(dir + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  o.output = read("OUT.DIF", &o.output_exists);
  o.list = read("LIST.LST", &o.list_exists);
  o.intermediate_exists = std::filesystem::exists(dir + "/DOC.INT");
  return o;
}

void write_document(const std::string& dir, const std::string& document) {
  std::filesystem::create_directories(dir);
  // The temporary stream closes at the end of the statement, so the document is completely on disk
  // before a conversion opens it.
  std::ofstream(dir + "/DOC.INT", std::ios::binary) << document;
}

Outcome through_jqrt(const std::string& dir, const Job& job) {
  write_document(dir, job.document);
  const std::string in = dir + "/DOC.INT", out = dir + "/OUT.DIF";
  const std::string options = with_list(job, dir + "/LIST.LST");
  Outcome o;
  sequential_log = &o.progress;
  o.code = JQRT(in.c_str(), out.c_str(), "", options.c_str(), log_sequential);
  // Cleared before the outcome is moved away, since the pointer leads into that local.
  sequential_log = nullptr;
  return collect(dir, std::move(o));
}

Outcome through_object(JqrtConversion* conversion, const std::string& dir, const Job& job) {
  write_document(dir, job.document);
  const std::string in = dir + "/DOC.INT", out = dir + "/OUT.DIF";
  const std::string options = with_list(job, dir + "/LIST.LST");
  Outcome o;
  JqrtRequest request{};
  request.intermediate_path = in.c_str();
  request.output_path = out.c_str();
  request.extra_options = options.c_str();
  request.progress = log_into;
  // The log lives in the local outcome, which stays in place until the call has returned and is
  // moved only afterwards.
  request.progress_data = &o.progress;
  o.code = jqrt_convert(conversion, &request);
  return collect(dir, std::move(o));
}

// A few hundred random documents, eight threads each converting its share through its own
// object, against one JQRT run after the other.  Each job has a folder of its own: the list
// file names the output path, which then reads the same in both runs once the folder prefix
// is taken off.
TEST(ConversionObjects, OnEightThreadsEveryDocumentConvertsExactlyAsThroughJqrt) {
  test::Sandbox box;
  const std::vector<Job> jobs = random_jobs(320);
  std::vector<Outcome> expected;
  // All JQRT runs finish before any thread starts, as they share the one global log.
  for (size_t i = 0; i < jobs.size(); ++i) {
    expected.push_back(through_jqrt(box.path("s" + std::to_string(i)), jobs[i]));
  }
  constexpr int kThreads = 8;
  // Sized in advance, so each thread writes to its own element and nothing is reallocated; no lock
  // is needed.
  std::vector<Outcome> got(jobs.size());
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  std::atomic<int> leaks{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // One object serves all jobs its thread takes, so reuse after many different documents is
      // tested as well.
      Object object;
      // The atomic increment gives each index to exactly one thread. Each thread stops on its
      // first index past the end.
      for (size_t i = next++; i < jobs.size(); i = next++) {
        got[i] = through_object(object.conversion, box.path("p" + std::to_string(i)), jobs[i]);
        // Looked at after each run, before the next conversion on this object can change the
        // counts.
        if (platform::heap_live_blocks(object.state().heap) != 0 ||
            platform::open_file_count(object.state().files) != 0) {
          ++leaks;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(leaks.load(), 0) << "a run left a block or a file of its object";
  int codes_seen[16] = {};
  for (size_t i = 0; i < jobs.size(); ++i) {
    SCOPED_TRACE("document " + std::to_string(i));
    Outcome want = expected[i];
    const std::string s_dir = box.path("s" + std::to_string(i)),
                      p_dir = box.path("p" + std::to_string(i));
    // The two folder names differ in one letter, s7 against p7, so a replaced spot is not found
    // again and the search ends.
    for (size_t at = want.list.find(s_dir); at != std::string::npos; at = want.list.find(s_dir)) {
      want.list.replace(at, s_dir.size(), p_dir);
    }
    EXPECT_EQ(got[i].code, want.code);
    EXPECT_TRUE(test::same_bytes(got[i].output, want.output));
    EXPECT_TRUE(test::same_bytes(got[i].list, want.list));
    EXPECT_EQ(got[i].progress, want.progress);
    EXPECT_EQ(got[i].output_exists, want.output_exists);
    EXPECT_EQ(got[i].intermediate_exists, want.intermediate_exists);
    EXPECT_EQ(got[i].list_exists, want.list_exists);
    // Stops at the first document that differs instead of reporting hundreds. A leak recorded
    // above also ends the loop here after one document.
    if (HasFailure()) break;
    // The mask keeps the index within the 16 slots whatever the code, negative ones included: -1
    // lands in slot 15.
    ++codes_seen[want.code & 15];
  }
  // Watches over the random mix: if nearly all documents failed early, matching results would
  // prove little about converted text.
  EXPECT_GT(codes_seen[0] + codes_seen[12], 200) << "most documents convert";
  EXPECT_GT(codes_seen[5] + codes_seen[2], 0) << "some end early";
  // Searches the folders of both kinds of run, so a spill file left by either one fails the test.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(box.dir())) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.starts_with("JQ") && name.ends_with(".TMP")) << entry.path();
  }
}

}  // namespace
}  // namespace jqr
