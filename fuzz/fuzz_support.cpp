// A private directory, file helpers and invariant checks for the fuzz targets.
#include "fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/faults.h"
#include "platform/files.h"
#include "platform/heap.h"
#include "translate/dispatch.h"

namespace jqr::fuzz {
namespace {

// The directory named by JQR_FUZZ_DIR must already exist, since mkdtemp creates only the last part
// of the path. It replaces the X characters in place, so the pattern then holds the real name.
std::string make_work_dir() {
  const char* base = std::getenv("JQR_FUZZ_DIR");
  std::string pattern =
      (base != nullptr ? std::string(base) : std::filesystem::temp_directory_path().string()) +
      "/jqr18t-fuzz-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  return pattern;
}

// Declared early because dir_once registers it and it calls dir_once in turn.
void remove_work_dir();

// Never destroyed: the exit handler that removes the directory still needs its name.
const std::string& dir_once() {
  // The initialiser runs once, on first use, so the directory and its exit handler are made
  // together. Exit handlers do not run on abort, so a broken invariant leaves the directory
  // behind.
  static const std::string* const dir = [] {
    auto* made = new std::string(make_work_dir());
    std::atexit(remove_work_dir);
    return made;
  }();
  return *dir;
}

void remove_work_dir() {
  // The error code form keeps a failed removal from throwing inside an exit handler.
  std::error_code ignored;
  std::filesystem::remove_all(dir_once(), ignored);
}

}  // namespace

const std::string& work_dir() {
  return dir_once();
}

std::string work_path(const std::string& name) {
  return work_dir() + "/" + name;
}

// An existing file is replaced. A size of 0 makes an empty file.
void write_file(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  require(out.good(), "the fuzz input can be written to a file", path);
}

// A file that cannot be opened reads as an empty string, just like an empty one.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Looks at the name itself without following links, so a dangling link counts as existing.
bool file_exists(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

// A missing file is no error, so callers need not check first.
void remove_file(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

std::string leftover_temp_files() {
  std::string names;
  for (const auto& entry : std::filesystem::directory_iterator(work_dir())) {
    const std::string name = entry.path().filename().string();
    // "JQ.TMP" has exactly six characters, so at least one more is needed between prefix and
    // suffix: "JQ1.TMP" is listed.
    if (name.size() > 6 && name.rfind("JQ", 0) == 0 && name.ends_with(".TMP") &&
        name != "JQR99INT.TMP") {
      names += name + " ";
    }
  }
  return names;
}

// Each call resets and returns the same object, so a reference from an earlier call sees the reset
// too.
ConversionState& loaded_state() {
  static const auto state = std::make_unique<ConversionState>();
  init_conversion_state(*state);
  state->token_dispatch = dispatch_token;  // as the driver sets it for each run
  return *state;
}

void require(bool holds, const char* invariant, const std::string& detail) {
  if (holds) return;
  std::fprintf(stderr, "\n*** invariant broken: %s %s\n", invariant, detail.c_str());
  std::abort();
}

// Call it only after the run has released its blocks and closed its handles, as it checks and
// frees nothing.
void require_no_leaks(const ConversionState& s, const char* where) {
  require(platform::heap_live_blocks(s.heap) == 0, "heap arena empty", where);
  require(platform::open_file_count(s.files) == 0, "no file handle open", where);
  const std::string left = leftover_temp_files();
  require(left.empty(), "no temporary file left", std::string(where) + ": " + left);
}

}  // namespace jqr::fuzz
