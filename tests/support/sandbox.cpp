// Sandbox directories, the resource check and the conversion runner for tests.
#include "support/sandbox.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/faults.h"
#include "platform/files.h"
#include "platform/heap.h"
#include "translate/dispatch.h"

namespace jqr::test {

Sandbox::Sandbox() {
  // mkdtemp replaces the six X characters in place, so the string has to be writable and holds the
  // real directory name afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "jqr18t-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  dir_ = pattern;
}

Sandbox::~Sandbox() {
  // Taking an error_code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void Sandbox::write(const std::string& name, const std::string& data) const {
  std::ofstream out(path(name), std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A file that cannot be opened reads as an empty string; exists() tells an absent file from an
// empty one.
std::string Sandbox::read(const std::string& name) const {
  std::ifstream in(path(name), std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool Sandbox::exists(const std::string& name) const {
  // symlink_status does not follow links, so a dangling link still counts as existing.
  return std::filesystem::exists(std::filesystem::symlink_status(path(name)));
}

std::vector<std::string> Sandbox::temp_files() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    const std::string name = entry.path().filename().string();
    // More than 6 characters means something stands between prefix and suffix: JQ1.TMP matches,
    // JQ.TMP does not. The intermediate file fits the pattern too and is excluded by name.
    if (name.size() > 6 && name.rfind("JQ", 0) == 0 && name.ends_with(".TMP") &&
        name != "JQR99INT.TMP") {
      names.push_back(name);
    }
  }
  return names;
}

std::unique_ptr<ConversionState> fresh_state() {
  auto s = std::make_unique<ConversionState>();
  init_conversion_state(*s);
  s->token_dispatch = dispatch_token;  // as the driver sets it for each run
  return s;
}

void ConversionTest::SetUp() {
  // Armed faults and the clock override live outside the state, so a fresh state alone would not
  // undo what an earlier test set.
  platform::fault_clear();
  platform::set_clock_override(nullptr);
}

// A derived fixture must release its streams before calling this, because their blocks and handles
// would count as leaks.
void ConversionTest::TearDown() {
  platform::fault_clear();
  platform::set_clock_override(nullptr);
  expect_no_leaks();
}

void expect_released(const ConversionState& s) {
  EXPECT_EQ(platform::heap_live_blocks(s.heap), 0) << "heap blocks left live";
  EXPECT_EQ(platform::open_file_count(s.files), 0) << "file handles left open";
}

void ConversionTest::expect_no_leaks() const {
  expect_released(*state);
  EXPECT_TRUE(box.temp_files().empty()) << "temporary spill files left behind";
}

}  // namespace jqr::test
