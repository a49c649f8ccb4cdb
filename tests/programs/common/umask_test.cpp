// The file-creation mask: read without being changed, so that the files other threads create
// meanwhile keep it, and given to every new output.
#include "common/umask.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "common/delivery.h"
#include "support/sandbox.h"

namespace jqr::cli {
namespace {

// Each test sets the mask it needs and leaves the one it found.
class UmaskTest : public ::testing::Test {
 protected:
  void SetUp() override { found_ = ::umask(022); }
  void TearDown() override { ::umask(found_); }

  jqr::test::Sandbox box;

 private:
  mode_t found_ = 022;
};

TEST_F(UmaskTest, OnlyAWellFormedUmaskLineOfTheStatusCounts) {
  const std::pair<std::string, std::optional<mode_t>> cases[] = {
      {"Name:\tjqr18t\nUmask:\t0022\nState:\tR (running)\n", 022},
      {"Name:\tjqr18t\nUmask:\t0077", 077},  // the last line, without its newline
      {"Umask:\t0000\n", 0},
      {"Umask:  0027\n", 027},
      {"Name:\tUmask:\t0022\n", std::nullopt},  // a process named so
      {"XUmask:\t0022\n", std::nullopt},
      {"Umask:\t0089\n", std::nullopt},
      {"Umask:\t\n", std::nullopt},
      {"Umask:\t01777\n", std::nullopt},
      {"Umask:\t00222\n", std::nullopt},
      {"Name:\tjqr18t\nState:\tR (running)\n", std::nullopt},  // a kernel without the line
      {"", std::nullopt},
  };
  for (const auto& [status, mask] : cases) {
    EXPECT_EQ(umask_in_status(status), mask) << status;
  }
}

TEST_F(UmaskTest, EveryWayOfReadingItGivesTheMaskInForceAndLeavesIt) {
  for (const mode_t mask : {0000, 0002, 0022, 0027, 0077, 0777}) {
    ::umask(mask);
    EXPECT_EQ(process_umask(), mask);
    EXPECT_EQ(umask_read_by_child(), mask);
    EXPECT_EQ(::umask(022), mask) << "left as it was";
  }
}

// While outputs are put in place, another thread keeps creating files: not one of them may be
// made while the mask is anything but the process's own.  Reading the mask by setting it and
// putting it back opens that gap between the two calls; a thread that creates files meets it
// within a few thousand, mostly within a few dozen.
TEST_F(UmaskTest, FilesOtherThreadsCreateWhileOutputsArePlacedKeepTheMask) {
  constexpr int kCreations = 10000;
  const mode_t mask = 027;
  const mode_t wanted = 0666 & ~mask;
  ::umask(mask);
  std::atomic<bool> started{false}, done{false};
  std::atomic<int> created{0}, unmasked{0};
  std::thread creator([&] {
    const std::string name = box.path("created");
    while (!done) {
      started = true;
      const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      ASSERT_GE(fd, 0);
      struct stat info {};
      ::fstat(fd, &info);
      if ((info.st_mode & 07777) != wanted) ++unmasked;
      ++created;
      ::close(fd);
      ::unlink(name.c_str());
    }
  });
  while (!started) std::this_thread::yield();
  std::string private_file = box.path("output-XXXXXX");
  const int fd = ::mkostemp(private_file.data(), O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string target = box.path("new.dif");  // never there: the mode is a new file's
  while (created < kCreations && unmasked == 0) {
    ASSERT_EQ(ready_to_replace(fd, target, false), 0);
    struct stat info {};
    ::fstat(fd, &info);
    ASSERT_EQ(info.st_mode & 07777, wanted) << "a new output's mode";
  }
  done = true;
  creator.join();
  ::close(fd);
  EXPECT_EQ(unmasked, 0) << "of " << created << " files created meanwhile";
}

}  // namespace
}  // namespace jqr::cli
