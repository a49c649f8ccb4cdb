// A private directory per test, and the resource check every conversion test ends with:
// the heap arena empty, no file handle open, no temporary spill file left.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "state/conversion_state.h"

namespace jqr::test {

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& dir() const { return dir_; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void write(const std::string& name, const std::string& data) const;
  std::string read(const std::string& name) const;
  bool exists(const std::string& name) const;
  std::vector<std::string> temp_files() const;  // names of JQ*.TMP in the directory

 private:
  std::string dir_;
};

// A freshly loaded library state (paths at their defaults, empty spill registry).
std::unique_ptr<ConversionState> fresh_state();

// The resource check on a state of a test's own: its heap empty, no file of it open.
void expect_released(const ConversionState& s);

// Base fixture: a sandbox, faults cleared before and after, and the resource check after.
class ConversionTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Checks the heap, the open handles and the sandbox for temporary files.
  void expect_no_leaks() const;

  Sandbox box;
  std::unique_ptr<ConversionState> state = fresh_state();
};

struct RunResult {
  int16_t code = -1;
  std::string output;  // the Navy DIF file, empty when it does not exist
  bool output_exists = false;
  bool intermediate_exists = false;
  std::vector<int16_t> progress;  // every percentage the callback saw
};

struct RunOptions {
  std::string extra_options;  // the one extra option text
  std::string version;
  int16_t cancel_at_call = -1;  // the callback returns -1 at this call (0 = the first)
};

// Writes `intermediate` to the sandbox, converts it through the entry point's routine on
// `state`, and collects the result.
RunResult convert(ConversionState& state, const Sandbox& box, const std::string& intermediate,
                  const RunOptions& options = {});

// The same through a conversion object and its progress callback with data.
RunResult convert(JqrtConversion* conversion, const Sandbox& box, const std::string& intermediate,
                  const RunOptions& options = {});

}  // namespace jqr::test
