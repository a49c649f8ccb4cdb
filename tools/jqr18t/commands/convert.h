// One conversion as a person or a script runs it: the user's input kept, the output in place
// only when the conversion succeeded, a progress bar, and a message for every failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace jqr::cli {

struct ConvertRequest {
  std::string input;                     // a path, or "-" for standard input
  std::string output;                    // a path, "-" for standard output, empty for the default
  bool list_tokens = false;              // untranslated tokens to the exception list
  std::optional<std::string> list_path;  // its path; the filter's default name when unset
  bool mark_tokens = false;              // untranslated tokens marked inline
  std::string raw_option;                // an option text passed through as it stands
  std::string version_text;
  bool hand_over = false;  // the input, a regular file, goes once its output is in place
  bool sync = true;        // the output on the disk before it is renamed into place
  bool quiet = false;
  bool progress_bar = false;  // draw the bar on standard error
  int step_fd = -1;           // report progress steps to a supervising program
};

// Runs the conversion and returns the result code.  The line for a non-zero code goes to
// standard error, or into `message` when one is given.
int16_t run_convert(const ConvertRequest& request, std::string* message = nullptr);

}  // namespace jqr::cli
