// A working directory and a TMPDIR for runs of the program, checked after every test: no
// private directory and no half-written output may be left behind.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "program_runner.h"
#include "support/sandbox.h"

namespace jqr::test {

// ThreadSanitizer's runtime makes tsan.rodata.PID in TMPDIR as the program starts and
// removes it a moment later: a test that kills the program at a random moment may catch it
// in between.  The file is the runtime's, not the program's.
inline bool sanitizer_runtime_file([[maybe_unused]] const std::string& name) {
#ifdef JQR_TESTS_UNDER_THREAD_SANITIZER
  constexpr std::string_view prefix = "tsan.rodata.";
  return name.starts_with(prefix) && name.size() > prefix.size() &&
         name.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
#else
  return false;
#endif
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(work());
    std::filesystem::create_directory(tmp());
  }

  void TearDown() override {
    for (const auto& entry : std::filesystem::directory_iterator(tmp())) {
      if (!sanitizer_runtime_file(entry.path().filename().string())) {
        ADD_FAILURE() << "left in TMPDIR: " << entry.path();
      }
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(work())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".jqr18t-"))
          << "private output left: " << entry.path();
    }
  }

  std::string work() const { return box.path("work"); }
  std::string tmp() const { return box.path("tmp"); }
  std::string at(const std::string& name) const { return work() + "/" + name; }

  void write(const std::string& name, const std::string& data) const {
    std::filesystem::create_directories(std::filesystem::path(at(name)).parent_path());
    std::ofstream(at(name), std::ios::binary) << data;
  }
  std::string read(const std::string& name) const {
    // A file that cannot be opened reads as an empty string, so exists() is needed to tell a
    // missing file from an empty one.
    std::ifstream in(at(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Asks about the link itself, so a dangling symlink counts as existing.
  bool exists(const std::string& name) const {
    return std::filesystem::exists(std::filesystem::symlink_status(at(name)));
  }

  ProgramSpec spec(std::vector<std::string> args, std::string input = {}) const {
    ProgramSpec s;
    s.args = std::move(args);
    s.cwd = work();
    s.tmpdir = tmp();
    s.input = std::move(input);
    return s;
  }
  ProgramRun run(std::vector<std::string> args, std::string input = {}) const {
    return run_program(spec(std::move(args), std::move(input)));
  }

  Sandbox box;
};

}  // namespace jqr::test
