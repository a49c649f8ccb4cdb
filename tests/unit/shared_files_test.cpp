// Many conversions at once that share files: one exception list that all of them append to, and
// one folder in which all of them make their temporary files.  Each object runs on a thread of
// its own, as a host that converts in parallel runs them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "jqr18t.h"
#include "platform/files.h"
#include "support/notation.h"
#include "support/sandbox.h"

namespace jqr {
namespace {

using test::tok;

constexpr int kThreads = 8;

struct Job {
  std::string in, out;
  int16_t code = -1;
};

int16_t convert_keeping(JqrtConversion* conversion, const Job& run, const std::string& options) {
  JqrtRequest request{};
  request.intermediate_path = run.in.c_str();
  request.output_path = run.out.c_str();
  request.extra_options = options.c_str();
  request.flags = JQRT_KEEP_INTERMEDIATE;
  return jqrt_convert(conversion, &request);
}

// Runs `runs_per_thread` conversions on each of kThreads objects at once; `prepare(thread, k)`
// names the files of each and writes its input.
template <typename Prepare>
std::vector<Job> convert_on_threads(int runs_per_thread, const std::string& options,
                                    Prepare prepare) {
  std::vector<Job> runs(static_cast<size_t>(kThreads * runs_per_thread));
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < runs_per_thread; ++k) {
      runs[static_cast<size_t>(t * runs_per_thread + k)] = prepare(t, k);
    }
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      JqrtConversion* conversion = jqrt_create();
      for (int k = 0; k < runs_per_thread; ++k) {
        Job& run = runs[static_cast<size_t>(t * runs_per_thread + k)];
        run.code = convert_keeping(conversion, run, options);
      }
      jqrt_free(conversion);
    });
  }
  for (std::thread& thread : threads) thread.join();
  return runs;
}

// Every run that lists tokens holds the list while it converts, and the others wait their turn:
// none of them fails to open it (6), none truncates it, and the list ends up with every run's
// header and entries, each run's together.
TEST(SharedFiles, ConversionsAppendingToOneListAtOnceLoseNoEntry) {
  test::Sandbox box;
  constexpr int kRunsPerThread = 30;
  box.write("LIST.LST", "earlier entries\r\n");
  const std::string document = "a" + tok("QQQ") + "b" + tok("RRR") + "c";
  const std::vector<Job> runs =
      convert_on_threads(kRunsPerThread, "/PE=" + box.path("LIST.LST"), [&](int t, int k) {
        const std::string name = std::to_string(t) + "-" + std::to_string(k);
        box.write(name + ".INT", document);
        return Job{box.path(name + ".INT"), box.path(name + ".DIF")};
      });
  const std::string list = box.read("LIST.LST");
  EXPECT_TRUE(list.starts_with("earlier entries\r\n")) << "what was there stays";
  size_t listed_bytes = std::string("earlier entries\r\n").size();
  for (const Job& run : runs) {
    EXPECT_EQ(run.code, JQRT_OK) << run.out;
    EXPECT_EQ(test::Bytes{box.read(std::filesystem::path(run.out).filename())},
              test::Bytes{test::framed("abc")});
    const std::string block =
        std::string("JQRTRANSLATOR Exception List \0\r\nFor file ==> \0", 46) + run.out +
        "\r\n\r\n<QQQ>\r\n<RRR>\r\n";
    const size_t at = list.find(block);
    EXPECT_NE(at, std::string::npos) << run.out << " is listed with both its entries";
    if (at != std::string::npos) {
      EXPECT_EQ(list.find(block, at + 1), std::string::npos) << run.out << " is listed once";
    }
    listed_bytes += block.size();
  }
  EXPECT_EQ(list.size(), listed_bytes) << "nothing but the runs' blocks";
}

// With the clock standing still every buffer of every run tries the same hundred names, and
// here each of them is taken already: every conversion goes on to names of its own, each
// document converts as it does alone, and the files that held the names are left as they were.
TEST(SharedFiles, ConversionsSharingAFolderNeverRunOutOfTemporaryNames) {
  test::Sandbox box;
  const std::string columns =
      tok(19587, {"0", "3", "1", "20", "0", "25", "44", "0", "49", "68", "0"});
  std::string document = "Title" + columns + tok(13410);
  for (int c = 0; c < 3; ++c) {
    document += std::string(3000, static_cast<char>('a' + c)) + tok(c < 2 ? 2152 : 13413);
  }
  document += "end";
  box.write("ALONE.INT", document);
  const Job alone{box.path("ALONE.INT"), box.path("ALONE.DIF")};
  JqrtConversion* first = jqrt_create();
  ASSERT_EQ(convert_keeping(first, alone, ""), JQRT_OK);
  jqrt_free(first);
  const std::string expected = box.read("ALONE.DIF");

  const platform::DateTime still{2, 46, 12, 22, 17, 7, 45, 3};
  platform::set_clock_override(&still);
  struct ClockRestored {
    ~ClockRestored() { platform::set_clock_override(nullptr); }
  } restored;
  std::vector<std::string> taken;
  for (int h = 0; h < 100; ++h) {
    taken.push_back("JQ745" + std::to_string(h) + ".TMP");
    box.write(taken.back(), "held by someone else");
  }
  const std::vector<Job> runs = convert_on_threads(4, "", [&](int t, int k) {
    const std::string name = std::to_string(t) + "-" + std::to_string(k);
    box.write(name + ".INT", document);
    return Job{box.path(name + ".INT"), box.path(name + ".DIF")};
  });
  for (const Job& run : runs) {
    EXPECT_EQ(run.code, JQRT_OK) << run.out;
    EXPECT_TRUE(test::same_bytes(box.read(std::filesystem::path(run.out).filename()), expected))
        << run.out;
  }
  EXPECT_EQ(box.temp_files().size(), taken.size()) << "each run deleted its own files";
  for (const std::string& name : taken) {
    EXPECT_EQ(box.read(name), "held by someone else") << name;
    std::filesystem::remove(box.path(name));
  }
}

}  // namespace
}  // namespace jqr
