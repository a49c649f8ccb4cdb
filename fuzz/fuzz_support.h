// Shared pieces of the fuzz targets: a private directory per process, a loaded-library state,
// the resource check every input ends with, and a failure that names the broken invariant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "state/conversion_state.h"

namespace jqr::fuzz {

// A directory of this process's own, made on first use and removed at exit.
const std::string& work_dir();
std::string work_path(const std::string& name);

void write_file(const std::string& path, const uint8_t* data, size_t size);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);
void remove_file(const std::string& path);
// Names of spill files (JQ*.TMP other than the intermediate file) left in the work directory.
std::string leftover_temp_files();

// The static state a loaded library keeps, set back to its load-time values.
ConversionState& loaded_state();

// Stops the process with a message when `holds` is false: the fuzzer keeps the input.
void require(bool holds, const char* invariant, const std::string& detail = "");

// Heap arena empty, no file handle open, no temporary file left.
void require_no_leaks(const ConversionState& s, const char* where);

// Reads bytes off the front of a fuzz input; zeros once it is used up.
class InputCursor {
 public:
  InputCursor(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  size_t left() const { return size_ - pos_; }
  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t word() {
    const uint16_t low = byte();
    return static_cast<uint16_t>(low | (byte() << 8));
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace jqr::fuzz
