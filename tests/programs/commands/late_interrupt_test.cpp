// An interrupt that lands as the filter returns, too late for the run to see it: convert and
// batch answer it as a cancel whatever the run came to.  The test's own build wraps
// jqrt_convert (the linker's --wrap) to raise SIGINT the moment the real call has returned;
// each run is made in a child process, which alone keeps the interrupt.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <tuple>

#include "commands/batch.h"
#include "commands/convert.h"
#include "jqr18t.h"
#include "support/notation.h"
#include "support/sandbox.h"

namespace {

std::atomic<bool> interrupt_after_run{false};
std::atomic<int> filter_result{-1};

}  // namespace

extern "C" int16_t __real_jqrt_convert(JqrtConversion* conversion, const JqrtRequest* request);

extern "C" int16_t __wrap_jqrt_convert(JqrtConversion* conversion, const JqrtRequest* request) {
  const int16_t code = __real_jqrt_convert(conversion, request);
  filter_result = code;
  if (interrupt_after_run) ::raise(SIGINT);
  return code;
}

namespace jqr::cli {
namespace {

namespace fs = std::filesystem;
using jqr::test::tok;

struct LateCase {
  const char* name;
  std::string document;
  int filter;  // what the filter returns for it
};

const LateCase kCases[] = {
    {"clean", "A" + tok("HNL") + "B", JQRT_OK},
    {"with_warnings", "A\tB", JQRT_CONVERTED_WARNINGS},
    {"malformed_escape", "A\x1bX", JQRT_MALFORMED_ESCAPE},
    {"list_cannot_be_opened", "A" + tok("QQX", {"7"}) + "B", JQRT_LIST_CANNOT_OPEN},
};

enum class Door { convert, batch };

class LateInterrupt : public ::testing::TestWithParam<std::tuple<Door, LateCase>> {
 protected:
  void SetUp() override {
    fs::create_directories(box.path("out"));
    box.write("doc.int", document().document);
    box.write("out/doc.dif", "the earlier document");
    // The list goes where no file can be made: a missing folder, a folder of that name.
    if (lists()) fs::create_directories(box.path("out/doc.lst"));
  }

  const LateCase& document() const { return std::get<1>(GetParam()); }
  bool lists() const { return document().filter == JQRT_LIST_CANNOT_OPEN; }

  // Runs the door in this process, which is the death test's child, and tells what the filter
  // returned and the door's status on standard error before it exits with that status.
  [[noreturn]] void run_door() const {
    int status = 0;
    if (std::get<0>(GetParam()) == Door::convert) {
      ConvertRequest request;
      request.input = box.path("doc.int");
      request.output = box.path("out/doc.dif");
      request.list_tokens = lists();
      request.list_path = box.path("no/such/folder/doc.lst");
      request.quiet = true;
      status = run_convert(request);
    } else {
      BatchRequest request;
      request.files = {box.path("doc.int")};
      request.output_dir = box.path("out");
      request.list_tokens = lists();
      request.quiet = true;
      status = run_batch(request);
    }
    std::fprintf(stderr, "filter %d, status %d\n", filter_result.load(), status);
    std::exit(status);
  }

  // Nothing but the input and what was there before: no output, no private folder.
  void expect_untouched() const {
    EXPECT_EQ(box.read("doc.int"), document().document) << "the input is kept";
    EXPECT_EQ(box.read("out/doc.dif"), "the earlier document");
    for (const auto& entry : fs::recursive_directory_iterator(box.dir())) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "doc.int" || name == "out" || name == "doc.dif" || name == "doc.lst")
          << entry.path();
    }
  }

  jqr::test::Sandbox box;
};

TEST_P(LateInterrupt, IsACancelWhateverTheRunCameTo) {
  const int filter = document().filter;
  const std::string told = "filter " + std::to_string(filter) + ", status ";
  EXPECT_EXIT(
      {
        interrupt_after_run = true;
        run_door();
      },
      ::testing::ExitedWithCode(JQRT_ABORTED),
      "cancelled; nothing was left at .*" + told + std::to_string(JQRT_ABORTED));
  expect_untouched();
  // The same run without the interrupt comes to what the filter makes of the document.
  EXPECT_EXIT(run_door(), ::testing::ExitedWithCode(filter), told + std::to_string(filter));
}

INSTANTIATE_TEST_SUITE_P(Runs, LateInterrupt,
                         ::testing::Combine(::testing::Values(Door::convert, Door::batch),
                                            ::testing::ValuesIn(kCases)),
                         [](const auto& info) {
                           const bool convert = std::get<0>(info.param) == Door::convert;
                           return std::string(convert ? "convert_" : "batch_") +
                                  std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace jqr::cli
