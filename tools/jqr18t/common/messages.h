// The table of result codes: for each code of a conversion the exit status a command gives,
// the HTTP status and problem the service answers with, and the one line every door prints.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/delivery.h"
#include "common/exit_status.h"
#include "jqr18t.h"

namespace jqr::cli {

// A run that went to its end, after which the filter deletes its input (0, 12 or 13).
inline bool completed(int code) {
  return code == JQRT_OK || code == JQRT_CONVERTED_WARNINGS || code == JQRT_ABORTED;
}

// A run whose output is the converted document (0 or 12).
inline bool converted(int code) {
  return code == JQRT_OK || code == JQRT_CONVERTED_WARNINGS;
}

// One row of the table.  `detail` is the service's sentence for a problem, with the same
// placeholders as the line of the message table; empty for a code the service answers as it
// answers an unknown one.
struct ResultRow {
  int16_t code;
  int exit_status;
  unsigned http_status;
  std::string_view slug;  // the problem type's last part; empty for an answer (0, 12)
  std::string_view detail;
};

// The row of `code`, or nothing for a code the filter does not give.
const ResultRow* result_row(int16_t code);

// What the message of a result names and knows.
struct ResultContext {
  std::string input;       // the intermediate file as the user named it
  std::string output;      // the Navy DIF file as the user named it
  std::string list;        // the exception list, when one was asked for
  bool cancelled = false;  // the user interrupted the run
  int error = 0;           // errno behind the failure, 0 when not known
  // For a malformed escape: the ESC's offset in the input, and the bytes around it in the
  // readable notation on one line (empty when they could not be read).
  std::optional<uint64_t> escape_offset;
  std::string escape_window;
  std::optional<uint64_t> read_offset;    // for a failed read: how far the input was read
  Delivery delivery = Delivery::replace;  // how the output was to reach its path
  // The output or the list was named relative to a current folder that cannot be told (it was
  // removed, or lies out of reach).
  bool lost_folder = false;
  // The output's folder took no new file (its private folder), as /proc takes none.
  bool folder_refused = false;
  // A failed write came after the output took its name: its folder did not reach the disk.
  bool placed = false;
};

// One line without the program name or a line end; empty for result 0.
std::string describe_result(int16_t code, const ResultContext& context);

// The service's detail of a problem for `code`, from the same context.  {read} in a detail is
// how far the input was read.
std::string describe_problem(int16_t code, const ResultContext& context);

// The line for a private folder that cannot be made in `folder` (under TMPDIR).
std::string private_folder_failure(const std::string& folder, int error);

// `path` quoted for a message, as message_name() shows it; "-" reads as standard input or
// output.
std::string quoted_path(const std::string& path, bool is_output);

}  // namespace jqr::cli
