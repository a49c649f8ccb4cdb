// What the program says for each result code, and the names it gives outputs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "common/messages.h"
#include "common/paths.h"
#include "common/private_folder.h"

namespace jqr::cli {
namespace {

TEST(Messages, EveryFailureNamesItsFile) {
  ResultContext c;
  c.input = "in.int";
  c.output = "out.dif";
  c.list = "t.lst";
  const std::pair<int16_t, const char*> cases[] = {
      {1, "cannot create Navy DIF file 'out.dif'"},
      {2, "cannot read intermediate file 'in.int'"},
      {3, "cannot open intermediate file 'in.int'"},
      {4, "cannot write Navy DIF file 'out.dif'"},
      {5, "'in.int' is not a valid intermediate file"},
      {6, "cannot open exception list 't.lst'"},
      {7, "cannot write exception list 't.lst'"},
      {8, "ran out of working memory converting 'in.int'"},
      {12, "converted 'in.int' to 'out.dif' with warnings"},
      {13, "conversion of 'in.int' aborted by a failed write"},
      {14, "busy"},
      {9, "unknown result code 9"},
  };
  EXPECT_EQ(describe_result(0, c), "");
  for (const auto& [code, text] : cases) {
    const std::string message = describe_result(code, c);
    EXPECT_NE(message.find(text), std::string::npos) << code << ": " << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << "one line";
  }
  c.cancelled = true;
  EXPECT_EQ(describe_result(13, c),
            "conversion of 'in.int' cancelled; nothing was left at 'out.dif'");
  c.error = ENOENT;
  EXPECT_EQ(describe_result(3, c),
            "cannot open intermediate file 'in.int': No such file or directory");
  c.input = "-";
  c.output = "-";
  EXPECT_EQ(describe_result(2, c),
            "cannot read intermediate file standard input: No such file or directory");
}

TEST(Files, OutputNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"doc.int", "doc.dif"},
      {"dir.v2/doc", "dir.v2/doc.dif"},
      {"a/b.c.int", "a/b.c.dif"},
      {".hidden", ".hidden.dif"},
      {"/x/.profile.int", "/x/.profile.dif"},
  };
  for (const auto& [input, output] : cases) EXPECT_EQ(with_extension(input, ".dif"), output);
}

// Another process may add a file to a private folder as its owner removes it (a worker of a set
// recording a group in the set's journal): the folder goes all the same, or keeps its marker,
// so that the next run reclaims it; never an unmarked folder that nobody removes.
TEST(Files, APrivateFolderFilledAsItGoesIsGoneOrReclaimed) {
  std::string parent = std::filesystem::temp_directory_path() / "files-test-XXXXXX";
  ASSERT_NE(::mkdtemp(parent.data()), nullptr);
  for (int round = 0; round < 20; ++round) {
    WorkDir folder;
    ASSERT_FALSE(folder.create_in(parent, false));
    const std::string path = folder.path();
    std::atomic<bool> stop = false;
    std::thread writer([&] {
      for (int n = 0; !stop.load(); ++n) {
        const int fd = ::open((path + "/" + std::to_string(n % 64)).c_str(),
                              O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
      }
    });
    folder.remove();
    stop = true;
    writer.join();
    reclaim_private_folders(parent);
    EXPECT_FALSE(std::filesystem::exists(path)) << "round " << round;
  }
  std::filesystem::remove_all(parent);
}

}  // namespace
}  // namespace jqr::cli
